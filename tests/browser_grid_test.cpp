// Thumbnail queueing and the texture budget, choosing photos, places rows and settings changes.
#include <gtest/gtest.h>

#include "browser_grid.h"

namespace qm {
namespace {

// Counts releases so a test can compare them with the number of thumbnails that should have gone.
// Every create returns the same texture value, whatever picture it is given.
struct CountingTextures : TextureHost {
    size_t released = 0;
    BrowserTexture create(const picture::Image&) override { return {1, 1, 1}; }
    void release(const BrowserTexture&) override { ++released; }
};

// Builds a browser of n photos in which item index, by_path entry and position in visible agree,
// so a position in a test is also an item number. Indices 4, 9, 14 and so on become .nef files,
// which get no thumbnail job.
std::unique_ptr<BrowserState> with_items(size_t n, std::shared_ptr<TextureHost> tex = nullptr) {
    BrowserDeps d;
    // With no workers, queued jobs stay where they are, so the tests can read thumb_queue straight
    // after a call.
    d.start_workers = false;
    d.save = false;
    d.textures = std::move(tex);
    auto s = new_browser(d, Settings{}, false);
    for (size_t i = 0; i < n; ++i) {
        BrowserItem it;
        it.name = "p" + std::to_string(i) + (i % 5 == 4 ? ".nef" : ".jpg");
        it.path = "/f/" + it.name;
        s->by_path[path_key(it.path)] = i;
        s->items.push_back(it);
        s->visible.push_back(i);
    }
    return s;
}

TEST(Queue, WantedCellsFirstAndOldJobsTakenBack) {
    auto s = with_items(100);
    // Eight cells are in view, and eight more on either side are wanted too: positions 32 to 55,
    // or 24 items. Of these 34, 39, 44, 49 and 54 are .nef, leaving 19 jobs, with the first cell
    // in view at the front.
    queue_thumbnails(*s, {40, 48}, 4);
    ASSERT_EQ(s->jobs->thumb_queue.size(), 19u);  // 24 wanted, of which 5 are NEF files
    EXPECT_EQ(s->jobs->thumb_queue.front().name, "p40.jpg");
    EXPECT_TRUE(std::holds_alternative<thumb::NoPreview>(s->items[44].texture));  // p44.nef
    EXPECT_TRUE(std::holds_alternative<thumb::Queued>(s->items[32].texture));
    // Scrolling away takes the waiting jobs back and queues the new view instead.
    queue_thumbnails(*s, {0, 8}, 4);
    EXPECT_TRUE(std::holds_alternative<thumb::NotRequested>(s->items[40].texture));
    EXPECT_EQ(s->jobs->thumb_queue.front().name, "p0.jpg");
    // The range cannot reach below 0, so at most 8 + 8 cells are wanted. If the 19 earlier jobs
    // were still waiting, this bound would fail.
    EXPECT_LE(s->jobs->thumb_queue.size(), 16u);
    // A range past the shown list is cut.
    queue_thumbnails(*s, {500, 900}, 4);
}

TEST(Queue, TextureBudgetReleasesFarAwayThumbnails) {
    auto tex = std::make_shared<CountingTextures>();
    auto s = with_items(1200, tex);
    for (auto& it : s->items) it.texture = thumb::Ready{{1, 1, 1}};
    queue_thumbnails(*s, {0, 8}, 4);
    // Kept: positions 0 .. 8 + 8 + 200 - 1.
    EXPECT_TRUE(std::holds_alternative<thumb::Ready>(s->items[215].texture));
    EXPECT_TRUE(std::holds_alternative<thumb::NotRequested>(s->items[216].texture));
    // Items 216 to 1199 give back their textures, 984 releases.
    EXPECT_EQ(tex->released, 1200u - 216u);
    // At 900 or fewer nothing is released.
    auto t = with_items(900, tex);
    for (auto& it : t->items) it.texture = thumb::Ready{{1, 1, 1}};
    queue_thumbnails(*t, {0, 8}, 4);
    EXPECT_EQ(tex->released, 1200u - 216u);
}

TEST(Choose, SelectedShownPhotosAndTheRecentList) {
    auto s = with_items(6);
    s->settings.folder = "/f";
    s->settings.recent = {"/a", "/f/", "/b", "/c", "/d", "/e", "/g", "/h", "/i"};
    EXPECT_FALSE(choose_photos(*s));  // nothing selected: the browser stays
    EXPECT_EQ(s->settings.recent.size(), 9u);
    s->shown = true;
    s->items[4].selected = s->items[1].selected = s->items[2].selected = true;
    // The order here is deliberately not the item order: the chosen paths must follow visible, so
    // p4 comes before p1. Item 3 is shown but not selected and stays out.
    s->visible = {4, 3, 1};  // 2 is hidden by a filter
    s->items[0].texture = thumb::Queued{};
    s->jobs->thumb_queue.push_back(PhotoFile{});
    auto chosen = choose_photos(*s);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (std::vector<fs::path>{"/f/p4.nef", "/f/p1.jpg"}));
    // The current folder moves to the front and the old "/f/" goes, being the same path. That
    // makes nine entries, and the list is cut to eight, which drops "/i".
    EXPECT_EQ(s->settings.recent, (std::vector<std::string>{"/f", "/a", "/b", "/c", "/d", "/e", "/g", "/h"}));
    EXPECT_FALSE(s->shown);
    EXPECT_TRUE(s->jobs->thumb_queue.empty());
    EXPECT_TRUE(std::holds_alternative<thumb::NotRequested>(s->items[0].texture));
}

TEST(Places, SectionsAndCurrentRows) {
    auto s = with_items(0);
    s->settings.folder = "/home/me/Pictures/";
    s->settings.pinned = {"\\\\NAS\\Photos", "/p/2024"};
    s->drives = {{"/", "/"}};
    s->settings.servers = {"NAS"};
    auto secs = place_sections(*s, {{"Pictures", "/home/me/Pictures"}, {"Desktop", "/home/me/Desktop"}});
    ASSERT_EQ(secs.size(), 3u);  // no Recent section when the list is empty
    EXPECT_EQ(secs[0].header, "Pinned");
    // A network path keeps its full text as the label, while "/p/2024" is shortened to its last
    // part.
    EXPECT_EQ(secs[0].rows[0].label, "\\\\NAS\\Photos");
    EXPECT_EQ(secs[0].rows[1].label, "2024");
    EXPECT_EQ(secs[1].header, "This computer");
    EXPECT_TRUE(secs[1].rows[0].current);
    EXPECT_EQ(secs[1].rows[2].label, "/");
    EXPECT_FALSE(secs[2].rows[0].current);
    // The server row must count as current for a folder below it, and the match must ignore case:
    // "nas" here, "NAS" in the settings.
    s->settings.folder = "\\\\nas\\Photos\\2024";
    secs = place_sections(*s, {});
    EXPECT_TRUE(secs[2].rows[0].current);
    EXPECT_EQ(secs[2].rows[0].path, fs::path("\\\\NAS"));
    EXPECT_FALSE(network_note(*s));
    s->settings.servers.clear();
    EXPECT_EQ(network_note(*s), "Nothing found. You can type an address at the top, like \\\\NAS\\Photos.");
    s->discovering = true;
    EXPECT_EQ(network_note(*s), "Looking for NAS devices\xE2\x80\xA6");
}

TEST(Pin, Toggle) {
    auto s = with_items(0);
    s->settings.folder = "/p/x";
    // The same folder is pinned twice in two spellings. One toggle must remove both, and the next
    // adds it back once, at the end.
    s->settings.pinned = {"/p/x/", "/q", "/p/x"};
    EXPECT_TRUE(current_is_pinned(*s));
    toggle_pin(*s);
    EXPECT_EQ(s->settings.pinned, (std::vector<std::string>{"/q"}));
    toggle_pin(*s);
    EXPECT_EQ(s->settings.pinned, (std::vector<std::string>{"/q", "/p/x"}));
}

TEST(Settings, ChangesThatNeedSaving) {
    Settings a;
    a.folder = "/p";
    Settings b = a;
    EXPECT_FALSE(settings_changed(a, b));
    b.folder = a.folder + "/";
    EXPECT_FALSE(settings_changed(a, b));  // the same folder as a path
    b.recent = {"/x/"};
    a.recent = {"/x"};
    EXPECT_FALSE(settings_changed(a, b));
    // NaN is not equal to itself, so two NaN sizes count as a change. Both are set to 200
    // afterwards, or the servers check would pass for the wrong reason.
    b.size = NAN;
    a.size = NAN;
    EXPECT_TRUE(settings_changed(a, b));
    b.size = a.size = 200;
    b.servers = {"nas"};
    a.servers = {"NAS"};
    EXPECT_TRUE(settings_changed(a, b));  // servers compare as text
}

}  // namespace
}  // namespace qm
