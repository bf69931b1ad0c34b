// The listing merge, details and images arriving, superseded requests and the visible rebuild.
#include <gtest/gtest.h>

#include "browser/events.h"
#include "browser/screen.h"

namespace qm {
namespace {

// Ids count up from 1 in the order pictures become textures, and each id given back is noted. A
// test can therefore tell which picture became which texture, and which textures the state let go.
struct FakeTextures : TextureHost {
    uint64_t next = 1;
    std::vector<uint64_t> released;
    BrowserTexture create(const picture::Image& img) override { return {next++, img.width, img.height}; }
    void release(const BrowserTexture& t) override { released.push_back(t.id); }
};

// Builds a record for a photo in /f. No such file has to exist: the fixture starts no workers, so
// only the recorded size, times and sidecar matter.
PhotoFile pf(const std::string& name, uint64_t size, uint64_t mod = 1, std::optional<SidecarFile> sc = {}) {
    return {fs::path("/f") / name, name, std::move(sc), size, mod};
}

picture::Image tiny() {
    picture::Image i;
    i.width = i.height = 1;
    i.pixels = {1, 2, 3, 4};
    return i;
}

struct Fixture {
    std::shared_ptr<FakeTextures> tex = std::make_shared<FakeTextures>();
    std::unique_ptr<BrowserState> s;
    // Without workers the queued jobs stay where they are, and the test plays the worker by
    // passing results to apply_event itself. The request is set to 5 so that a listing carrying 5
    // counts as current and one carrying 4 as superseded.
    Fixture() {
        BrowserDeps d;
        d.start_workers = false;
        d.save = false;
        d.textures = tex;
        s = new_browser(d, Settings{}, false);
        s->request = 5;
    }
    bool listing(std::vector<PhotoFile> photos, uint64_t request = 5) {
        return apply_event(*s, ev::Listing{request, FolderListing{{{"sub", "/f/sub"}}, std::move(photos)}});
    }
    // The job record a worker would have been given for the item as it is now.
    PhotoFile job(const std::string& name) {
        // Takes the item's size, time and sidecar at the moment of the call. Called before a
        // second listing it gives the job of the older version, called after it the job of the new
        // one. at() throws for a name that the current listing does not hold.
        const BrowserItem& it = s->items.at(s->by_path.at(path_key(fs::path("/f") / name)));
        return {it.path, it.name, it.sidecar, it.size, it.modified};
    }
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        // The queue is read, not drained, so an expectation made after a second listing also
        // proves that no leftover of the first one is still waiting.
        for (auto& p : s->jobs->info_queue) out.push_back(p.name);
        return out;
    }
};

TEST(Merge, KeepsUnchangedPhotosAndRereadsChangedOnes) {
    Fixture f;
    SidecarFile sc{"/f/b.xmp", 10, 1};
    ASSERT_TRUE(f.listing({pf("a.jpg", 1), pf("b.jpg", 2, 1, sc), pf("c.jpg", 3), pf("gone.jpg", 4)}));
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg", "gone.jpg"}));
    // The loop order fixes the texture ids: a gets 1, b gets 2, c gets 3 and gone gets 4. The
    // check of the released ids further down relies on this.
    for (const char* n : {"a.jpg", "b.jpg", "c.jpg", "gone.jpg"}) {
        apply_event(*f.s, ev::Info{f.job(n), PhotoInfo{}});
        apply_event(*f.s, ev::Thumbnail{f.job(n), tiny()});
    }
    // The selection is set by hand to show that a merge carries the state of an unchanged item
    // over.
    f.s->items[0].selected = true;
    // a unchanged, b's sidecar changed, c's file changed, gone removed, d new.
    SidecarFile sc2 = sc;
    // Only the sidecar's time moves from 1 to 2. The photo's own size and time stay, so b needs
    // new details but can keep its thumbnail.
    sc2.modified = 2;
    ASSERT_TRUE(f.listing({pf("a.jpg", 1), pf("b.jpg", 2, 1, sc2), pf("c.jpg", 33), pf("d.jpg", 5)}));
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"b.jpg", "c.jpg", "d.jpg"}));
    auto& items = f.s->items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].selected);
    EXPECT_TRUE(std::holds_alternative<thumb::Ready>(items[0].texture));
    EXPECT_TRUE(std::holds_alternative<infostate::Read>(items[1].info));  // old details until new ones come
    EXPECT_TRUE(std::holds_alternative<thumb::Ready>(items[1].texture));
    EXPECT_TRUE(std::holds_alternative<infostate::NotRead>(items[2].info));
    EXPECT_TRUE(std::holds_alternative<thumb::NotRequested>(items[2].texture));
    EXPECT_EQ(items[2].size, 33u);
    // c's texture (3) and gone's texture (4) were released.
    std::sort(f.tex->released.begin(), f.tex->released.end());
    // The ids are sorted first, so the order in which a merge releases textures is left open.
    EXPECT_EQ(f.tex->released, (std::vector<uint64_t>{3, 4}));
    // Index 3 belonged to gone.jpg before the merge, so the path index has to follow the new list.
    EXPECT_EQ(f.s->by_path.at("/f/d.jpg"), 3u);
    // Both listings carry the same folder "sub". One entry after two merges shows that folders are
    // replaced, not added up.
    EXPECT_EQ(f.s->folders.size(), 1u);
    // visible holds indices into items, which a merge can shift. It is emptied here, and dirty
    // asks for a rebuild.
    EXPECT_TRUE(f.s->visible.empty());
    EXPECT_TRUE(f.s->dirty);
}

TEST(Merge, SupersededAndFailedListings) {
    Fixture f;
    // Set by hand, so that the dropped listing can be seen to leave it alone while the current,
    // failed one below clears it.
    f.s->loading = true;
    EXPECT_FALSE(f.listing({pf("old.jpg", 1)}, 4));  // an older request is dropped unread
    EXPECT_TRUE(f.s->items.empty());
    EXPECT_TRUE(f.s->loading);
    apply_event(*f.s, ev::Status{4, {{"/f/old.jpg", true, 3}}});
    EXPECT_FALSE(f.s->dirty);
    ASSERT_TRUE(f.listing({pf("x.jpg", 1)}));
    // A listing event carries either a folder listing or an error. Permission denied counts as a
    // network error here.
    apply_event(*f.s, ev::Listing{5, os_error(EACCES)});
    ASSERT_TRUE(f.s->error);
    EXPECT_TRUE(f.s->error->network);
    EXPECT_EQ(f.s->items.size(), 1u);  // the error leaves the items as they are
    EXPECT_FALSE(f.s->loading);
}

TEST(Events, DetailsStatusAndImages) {
    Fixture f;
    f.listing({pf("a.jpg", 1)});
    // The listing has set dirty. Clearing it lets the next check measure the details event alone.
    f.s->dirty = false;
    apply_event(*f.s, ev::Info{pf("other.jpg", 1), PhotoInfo{}});
    EXPECT_FALSE(f.s->dirty);  // unknown path: dropped
    // Text in place of a PhotoInfo is the worker's error message, and it puts the item in the
    // Failed state.
    apply_event(*f.s, ev::Info{f.job("a.jpg"), std::string("boom")});
    EXPECT_TRUE(std::holds_alternative<infostate::Failed>(f.s->items[0].info));
    // One event can cover several photos. The unknown path is passed over without stopping the
    // known one from being updated.
    apply_event(*f.s, ev::Status{5, {{"/f/a.jpg", true, 2}, {"/f/nope.jpg", true, 1}}});
    EXPECT_TRUE(f.s->items[0].has_maps);
    EXPECT_EQ(f.s->items[0].lights, 2u);
    // An empty result means the file was read and has no picture to show, which is kept apart from
    // NotRequested.
    apply_event(*f.s, ev::Thumbnail{f.job("a.jpg"), std::nullopt});
    EXPECT_TRUE(std::holds_alternative<thumb::NoPreview>(f.s->items[0].texture));
    apply_event(*f.s, ev::LargeView{"/f/a.jpg", tiny()});
    EXPECT_FALSE(f.s->large_image);  // not asked for
    // A path with an empty texture marks the large view as asked for but not yet there. Only in
    // this state does the arriving picture below become a texture.
    f.s->large_image = std::make_pair(fs::path("/f/a.jpg"), std::optional<BrowserTexture>{});
    apply_event(*f.s, ev::LargeView{"/f/a.jpg", std::nullopt});
    EXPECT_FALSE(f.s->large_image->second);
    apply_event(*f.s, ev::LargeView{"/f/a.jpg", tiny()});
    EXPECT_TRUE(f.s->large_image->second);
    apply_event(*f.s, ev::NetworkHost{"NAS"});
    // Host names are compared without regard to case, and the spelling that came first stays in
    // the list.
    apply_event(*f.s, ev::NetworkHost{"nas"});
    EXPECT_EQ(f.s->settings.servers, (std::vector<std::string>{"NAS"}));
    f.s->discovering = true;
    apply_event(*f.s, ev::NetworkDone{});
    EXPECT_FALSE(f.s->discovering);
}

PhotoInfo camera(const std::string& name) {
    PhotoInfo i;
    i.camera = name;
    return i;
}

std::string camera_of(const BrowserItem& it) {
    // An item without read details gives an empty string, so a check against a real name fails
    // cleanly instead of throwing.
    auto* r = std::get_if<infostate::Read>(&it.info);
    return r ? r->info.camera : "";
}

TEST(Events, ResultsForAnOlderVersionOfTheFileAreDroppedAndAskedForAgain) {
    Fixture f;
    f.listing({pf("a.jpg", 1)});
    PhotoFile old = f.job("a.jpg");
    // The file changes while its jobs are out; the new listing resets the item.
    f.listing({pf("a.jpg", 2, 7)});
    // This is the id the next texture will get. It must be unchanged after the stale thumbnail,
    // and the accepted one must then receive it.
    uint64_t textures_made = f.tex->next;
    apply_event(*f.s, ev::Thumbnail{old, tiny()});
    apply_event(*f.s, ev::Info{old, camera("Old")});
    // The reference is taken after the second listing, because a merge may rebuild the items. No
    // listing follows it in this test.
    const BrowserItem& a = f.s->items[0];
    EXPECT_TRUE(std::holds_alternative<thumb::NotRequested>(a.texture));
    EXPECT_TRUE(std::holds_alternative<infostate::NotRead>(a.info));
    EXPECT_EQ(f.tex->next, textures_made);  // no texture made of the old picture
    // The grid asks for the new version; its results are used, and a late old one changes nothing.
    rebuild_visible(*f.s, 1.0, true);
    // The thumbnails are queued through the visible list, which a merge leaves empty, so the
    // rebuild has to come first. The range {0, 1} is the single cell, in a grid of one column.
    queue_thumbnails(*f.s, {0, 1}, 1);
    ASSERT_EQ(f.s->jobs->thumb_queue.size(), 1u);
    PhotoFile now = f.s->jobs->thumb_queue.front();
    EXPECT_EQ(now.size, 2u);
    EXPECT_EQ(now.modified, 7u);
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"a.jpg"}));
    apply_event(*f.s, ev::Thumbnail{now, tiny()});
    apply_event(*f.s, ev::Info{now, camera("New")});
    // Had this stale result been accepted, Ready would have turned into NoPreview, so the check
    // below would notice it.
    apply_event(*f.s, ev::Thumbnail{old, std::nullopt});
    apply_event(*f.s, ev::Info{old, camera("Old")});
    ASSERT_TRUE(std::holds_alternative<thumb::Ready>(a.texture));
    EXPECT_EQ(std::get<thumb::Ready>(a.texture).texture.id, textures_made);
    EXPECT_EQ(camera_of(a), "New");
}

TEST(Events, DetailsReadWithAnOlderSidecarAreDropped) {
    Fixture f;
    SidecarFile sc{"/f/b.xmp", 10, 1};
    f.listing({pf("b.jpg", 2, 1, sc)});
    PhotoFile old = f.job("b.jpg");
    apply_event(*f.s, ev::Info{old, camera("First")});
    SidecarFile sc2 = sc;
    // Only the sidecar's size differs, 10 against 11, while its time stays the same. The size
    // alone must be enough to ask for the details again.
    sc2.size = 11;
    f.listing({pf("b.jpg", 2, 1, sc2)});
    EXPECT_EQ(f.queued(), (std::vector<std::string>{"b.jpg"}));
    apply_event(*f.s, ev::Info{old, camera("Stale")});
    EXPECT_EQ(camera_of(f.s->items[0]), "First");  // kept until the new read arrives
    apply_event(*f.s, ev::Info{f.job("b.jpg"), camera("Second")});
    EXPECT_EQ(camera_of(f.s->items[0]), "Second");
}

TEST(Rebuild, AtOnceAfterAMergeThenEveryHalfSecond) {
    Fixture f;
    f.listing({pf("b.jpg", 1), pf("a.jpg", 1)});
    EXPECT_EQ(rebuild_visible(*f.s, 10.0, true), std::nullopt);
    // The listing gave b first and a second, so the order {1, 0} shows that visible is sorted by
    // name and points into the unsorted items.
    EXPECT_EQ(f.s->visible, (std::vector<size_t>{1, 0}));
    apply_event(*f.s, ev::Info{f.job("a.jpg"), PhotoInfo{}});
    // The last rebuild was at 10.0, only 0.2 seconds ago, so this one is put off and dirty stays
    // set. The answer is the full half second, not the 0.3 that remain.
    EXPECT_EQ(rebuild_visible(*f.s, 10.2, false), 0.5);  // b's details still missing
    EXPECT_TRUE(f.s->dirty);
    // Now 0.6 seconds have passed, so the list is rebuilt even though b's details are still
    // missing.
    EXPECT_EQ(rebuild_visible(*f.s, 10.6, false), std::nullopt);
    EXPECT_FALSE(f.s->dirty);
    apply_event(*f.s, ev::Info{f.job("b.jpg"), PhotoInfo{}});
    // Only 0.01 seconds have passed, but no item waits for details any more, so there is no reason
    // to hold the rebuild back.
    EXPECT_EQ(rebuild_visible(*f.s, 10.61, false), std::nullopt);  // nothing missing: at once
}

TEST(Focus, RegainingRefreshesWhenIdle) {
    Fixture f;
    uint64_t r = f.s->request;
    focus_step(*f.s, true);  // had_focus starts true: no refresh
    EXPECT_EQ(f.s->request, r);
    focus_step(*f.s, false);
    focus_step(*f.s, true);
    EXPECT_EQ(f.s->request, r + 1);
    // Set explicitly, so that the last check holds whatever the refresh above did to the flag.
    // While a listing is running, regained focus must not start another one.
    f.s->loading = true;
    focus_step(*f.s, false);
    focus_step(*f.s, true);
    EXPECT_EQ(f.s->request, r + 1);
}

}  // namespace
}  // namespace qm
