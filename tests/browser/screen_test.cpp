// Thumbnail queueing and the texture budget, choosing photos, places rows and settings changes.
#include <gtest/gtest.h>

#include "browser/screen.h"

namespace qm {
namespace {

// Counts releases so that a test can tell how many textures were given back; each created texture
// is the same 1 by 1 dummy.
struct CountingTextures : TextureHost {
    size_t released = 0;
    BrowserTexture create(const picture::Image&) override { return {1, 1, 1}; }
    void release(const BrowserTexture&) override { ++released; }
};

// Builds a browser whose items, by_path and visible agree: visible holds indexes into items, and
// by_path maps each path's key to the same index. Each fifth file, such as p4 and p9, is a .nef,
// so tests can count files without a preview.
std::unique_ptr<BrowserState> with_items(size_t n, std::shared_ptr<TextureHost> tex = nullptr) {
    BrowserDeps d;
    // With no workers running, queued jobs stay where they are until the test looks at them.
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
    // With 4 columns, two more rows on each side widen 40..47 to 32..55, which is 24 cells. The
    // NEF files among them are 34, 39, 44, 49 and 54, leaving 19 jobs.
    queue_thumbnails(*s, {40, 48}, 4);
    ASSERT_EQ(s->jobs->thumb_queue.size(), 19u);  // 24 wanted, of which 5 are NEF files
    // The cells on screen come before the margin, so the queue starts at 40 and not at 32.
    EXPECT_EQ(s->jobs->thumb_queue.front().name, "p40.jpg");
    EXPECT_TRUE(std::holds_alternative<thumb::NoPreview>(s->items[44].texture));  // p44.nef
    EXPECT_TRUE(std::holds_alternative<thumb::Queued>(s->items[32].texture));
    // Scrolling away takes the waiting jobs back and queues the new view instead.
    queue_thumbnails(*s, {0, 8}, 4);
    // The state must go back along with the job; an item left as Queued would wait for a job that
    // is no longer there.
    EXPECT_TRUE(std::holds_alternative<thumb::NotRequested>(s->items[40].texture));
    EXPECT_EQ(s->jobs->thumb_queue.front().name, "p0.jpg");
    // Positions 0 to 15 are wanted now, so more than 16 jobs would mean that old ones were left
    // behind.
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
    // 1200 thumbnails less the 216 kept makes 984 releases.
    EXPECT_EQ(tex->released, 1200u - 216u);
    // At 900 or fewer nothing is released.
    auto t = with_items(900, tex);
    for (auto& it : t->items) it.texture = thumb::Ready{{1, 1, 1}};
    queue_thumbnails(*t, {0, 8}, 4);
    // Both browsers share one texture host, so an unchanged total shows that the second released
    // nothing.
    EXPECT_EQ(tex->released, 1200u - 216u);
}

TEST(Choose, SelectedShownPhotosAndTheRecentList) {
    auto s = with_items(6);
    s->settings.folder = "/f";
    // Nine entries, one of them the current folder under another spelling, test both the duplicate
    // check and the length limit.
    s->settings.recent = {"/a", "/f/", "/b", "/c", "/d", "/e", "/g", "/h", "/i"};
    EXPECT_FALSE(choose_photos(*s));  // nothing selected: the browser stays
    EXPECT_EQ(s->settings.recent.size(), 9u);
    s->shown = true;
    s->items[4].selected = s->items[1].selected = s->items[2].selected = true;
    // The result follows this shown order, so p4 comes before p1. Photo 3 is shown but not
    // selected and is left out.
    s->visible = {4, 3, 1};  // 2 is hidden by a filter
    // Choosing empties the queue, so a waiting item must return to NotRequested or it could not be
    // asked for again.
    s->items[0].texture = thumb::Queued{};
    s->jobs->thumb_queue.push_back(PhotoFile{});
    auto chosen = choose_photos(*s);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (std::vector<fs::path>{"/f/p4.nef", "/f/p1.jpg"}));
    // The folder moves to the front and its old entry "/f/" goes. That leaves nine, and the limit
    // of eight drops "/i".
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
    // The current folder has a trailing slash and the Pictures row has none, so the row is marked
    // by comparing paths, not text. Drives follow the user folders, which puts "/" at index 2.
    auto secs = place_sections(*s, {{"Pictures", "/home/me/Pictures"}, {"Desktop", "/home/me/Desktop"}});
    ASSERT_EQ(secs.size(), 3u);  // no Recent section when the list is empty
    EXPECT_EQ(secs[0].header, "Pinned");
    EXPECT_EQ(secs[0].rows[0].label, "\\\\NAS\\Photos");
    EXPECT_EQ(secs[0].rows[1].label, "2024");
    EXPECT_EQ(secs[1].header, "This computer");
    EXPECT_TRUE(secs[1].rows[0].current);
    EXPECT_EQ(secs[1].rows[2].label, "/");
    EXPECT_FALSE(secs[2].rows[0].current);
    // A server's row is current for a folder anywhere below that server, and "nas" matches "NAS"
    // without case.
    s->settings.folder = "\\\\nas\\Photos\\2024";
    secs = place_sections(*s, {});
    EXPECT_TRUE(secs[2].rows[0].current);
    EXPECT_EQ(secs[2].rows[0].path, fs::path("\\\\NAS"));
    EXPECT_FALSE(network_note(*s));
    s->settings.servers.clear();
    EXPECT_EQ(network_note(*s), "Nothing found. You can type an address at the top, like \\\\NAS\\Photos.");
    // While the search runs, its note replaces the "Nothing found" one, even though the list is
    // still empty.
    s->discovering = true;
    EXPECT_EQ(network_note(*s), "Looking for NAS devices\xE2\x80\xA6");
}

TEST(Pin, Toggle) {
    auto s = with_items(0);
    s->settings.folder = "/p/x";
    // Two spellings of the same folder are pinned. Unpinning must remove both, or the folder would
    // still count as pinned.
    s->settings.pinned = {"/p/x/", "/q", "/p/x"};
    EXPECT_TRUE(current_is_pinned(*s));
    toggle_pin(*s);
    EXPECT_EQ(s->settings.pinned, (std::vector<std::string>{"/q"}));
    // Pinning again appends the folder at the end, in the spelling of the current folder.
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
    // NaN is unequal even to itself, so two NaN sizes count as a change.
    b.size = NAN;
    a.size = NAN;
    EXPECT_TRUE(settings_changed(a, b));
    // The sizes are made equal again so that the last check depends on the servers alone.
    b.size = a.size = 200;
    b.servers = {"nas"};
    a.servers = {"NAS"};
    EXPECT_TRUE(settings_changed(a, b));  // servers compare as text
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST(Select, ClickShiftAndCommand) {
    auto s = with_items(10);
    // The shown order is reversed so that positions and item indexes differ: select_item takes a
    // position, and position 1 is item 8.
    s->visible = {9, 8, 7, 6, 5};
    select_item(*s, 1, {});
    EXPECT_TRUE(s->items[8].selected);
    EXPECT_EQ(s->anchor, 1u);
    EXPECT_EQ(s->focused, fs::path("/f/p8.jpg"));
    EXPECT_EQ(s->jobs->large_view, fs::path("/f/p8.jpg"));
    s->items[0].selected = true;  // hidden and selected
    // Shift selects positions 1 to 3, items 8, 7 and 6, and clears the rest, including the hidden
    // item 0. The anchor stays at 1, so another shift click would start from the same place.
    select_item(*s, 3, {true, false});
    std::vector<bool> sel;
    for (auto& it : s->items) sel.push_back(it.selected);
    EXPECT_EQ(sel, (std::vector<bool>{false, false, false, false, false, false, true, true, true, false}));
    EXPECT_EQ(s->anchor, 1u);
    // Command toggles one photo and moves the anchor to it, so the later shift click covers
    // positions 4 down to 0.
    select_item(*s, 4, {false, true});
    EXPECT_TRUE(s->items[5].selected);
    select_item(*s, 4, {false, true});
    EXPECT_FALSE(s->items[5].selected);
    EXPECT_EQ(s->anchor, 4u);
    select_item(*s, 0, {true, true});  // shift with command keeps the rest
    EXPECT_TRUE(s->items[9].selected && s->items[6].selected);
}

TEST(Keys, ArrowsEnterSpaceAndFolders) {
    auto s = with_items(10);
    using K = BrowserKey;
    handle_keys(*s, {K::Right}, false, true, 4, 1);  // nothing focused: goes to 0
    EXPECT_EQ(s->focused, fs::path("/f/p0.jpg"));
    // With 4 columns the focus goes from 0 to 4 to 8, and the third step to 12 is cut to 9.
    handle_keys(*s, {K::Down, K::Down, K::Down}, false, true, 4, 1);
    EXPECT_EQ(s->focused, fs::path("/f/p9.nef"));  // cut to the last photo
    EXPECT_TRUE(s->scroll_to_focus);
    // Up goes from 9 to 5, and with the anchor at 9 the photos 5 to 9 are selected.
    handle_keys(*s, {K::Up}, true, true, 4, 1);  // shift extends from the anchor
    EXPECT_TRUE(s->items[5].selected && s->items[9].selected);
    s->shown = true;
    // The true result only reports that Enter asked to open the selection. handle_keys does not
    // hide the browser itself; choose_photos does that.
    EXPECT_TRUE(handle_keys(*s, {K::Enter, K::Escape}, false, true, 4, 1));
    EXPECT_TRUE(s->shown);  // keys after Enter are dropped
    handle_keys(*s, {K::Space}, false, true, 4, 1);
    EXPECT_TRUE(s->large_open);
    handle_keys(*s, {K::Right}, false, true, 4, 1);  // one column while the large view is open
    EXPECT_EQ(s->focused, fs::path("/f/p6.jpg"));
    s->shown = true;
    // Escape closes the large view first and leaves the browser shown, although a photo is open to
    // go back to.
    handle_keys(*s, {K::Escape}, false, true, 4, 1);
    EXPECT_FALSE(s->large_open);
    EXPECT_TRUE(s->shown);
    handle_keys(*s, {K::Escape}, false, false, 4, 1);  // no photos open: the browser stays
    EXPECT_TRUE(s->shown);
    handle_keys(*s, {K::SelectAll}, false, true, 4, 1);
    for (size_t i : s->visible) EXPECT_TRUE(s->items[i].selected);
    // Folder mode: no shown photos.
    auto f = with_items(0);
    f->folders = {{"a", "/a"}, {"b", "/b"}, {"c", "/c"}};
    // Home leaves the folder focus empty, so the Down after it starts at the first folder.
    handle_keys(*f, {K::Home}, false, true, 4, 2);
    EXPECT_FALSE(f->focused_folder);
    handle_keys(*f, {K::Down}, false, true, 4, 2);
    EXPECT_EQ(f->focused_folder, fs::path("/a"));
    // Folders use their own column count, the last argument: from index 0, two columns down is
    // index 2, "/c".
    handle_keys(*f, {K::Down}, false, true, 4, 2);
    EXPECT_EQ(f->focused_folder, fs::path("/c"));
    // Enter on a folder goes into it and returns false, because no photos were chosen.
    EXPECT_FALSE(handle_keys(*f, {K::Enter}, false, true, 4, 2));
    EXPECT_EQ(f->settings.folder, "/c");
}

}  // namespace
}  // namespace qm
