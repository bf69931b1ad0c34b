// The photo strip's menus, tiles, header and clicks, and the top bar's decisions.
#include "workspace/photos.h"
#include "workspace/strip_and_top_bar.h"
#include "workspace/workspace_fakes.h"
#include "model/tree.h"

namespace qm::testing {
namespace {

// Checks the photo strip and the top bar without drawing anything: each test sets up photos in a
// workspace on fake ports, then asks plain functions what would be shown. Menu items carry an
// action made of a code and photo indexes, and applying such an action or a tile click changes the
// same workspace that the menus, tiles and header are built from. The price function here stands
// in for the service, so token totals can be worked out by hand.
uint32_t cost(std::size_t n) { return static_cast<uint32_t>(n + n / 4); }

struct Strip : WorkspaceFixture {
    // Photo i is named i.jpg, so a menu title shows which index was used. With maps false,
    // maps.bin is left out and the photos count as needing maps. Photo 0 ends up current and
    // selected.
    void open(int n, bool maps = true) {
        std::vector<fs::path> ps;
        for (int i = 0; i < n; ++i) ps.push_back(make_photo(tmp.path, std::to_string(i) + ".jpg", true, maps));
        open_photos(s, ps);
        ensure_current(s);
    }
    std::vector<std::string> labels(const StripMenu& m) {
        std::vector<std::string> out;
        // Separators become "--", so one comparison covers wording, order and grouping.
        for (const StripMenuItem& i : m.items) out.push_back(i.separator ? "--" : i.label);
        return out;
    }
    // The result points into the menu passed in, so that menu must outlive it; do not pass a
    // temporary.
    const StripMenuItem& item(const StripMenu& m, const std::string& label) {
        for (const StripMenuItem& i : m.items)
            if (i.label == label) return i;
        // Static, so the returned reference stays valid after the failure is recorded and the test
        // can carry on.
        static StripMenuItem none;
        ADD_FAILURE() << "no item " << label;
        return none;
    }
};

TEST_F(Strip, MenuOfOnePhoto) {
    open(2);
    add_lights(s.photos[1].edit, {light_at(0.5f, 2)}, {});
    StripMenu m = strip_menu(s, 1, cost);  // photo 1 is not selected: it alone
    EXPECT_EQ(m.title, "1.jpg");
    EXPECT_EQ(labels(m), (std::vector<std::string>{"Export relit photo", "--", "Copy lights", "Paste lights",
                                                   "Remove all lights", "--", "Show in folder", "Close"}));
    EXPECT_TRUE(item(m, "Export relit photo").enabled);
    EXPECT_EQ(item(m, "Export relit photo").action, (StripAction{StripCode::Export, {1}}));
    EXPECT_TRUE(item(m, "Copy lights").enabled);
    // Nothing has been copied yet, so the clipboard holds no lights.
    EXPECT_FALSE(item(m, "Paste lights").enabled);
    EXPECT_EQ(item(m, "Remove all lights").tooltip, "Ctrl+Z brings them back.");
    EXPECT_EQ(item(m, "Close").tooltip, "Photos and their lights stay on your disk.");
    // Photo 0 has no lights, so there is nothing to copy or remove.
    StripMenu empty = strip_menu(s, 0, cost);
    EXPECT_FALSE(item(empty, "Copy lights").enabled);
    EXPECT_FALSE(item(empty, "Remove all lights").enabled);
}

TEST_F(Strip, MenuOfThreeSelected) {
    open(3);
    add_lights(s.photos[0].edit, {light_at(0.5f, 2)}, {});
    add_lights(s.photos[2].edit, {light_at(0.5f, 2)}, {});
    for (PhotoEntry& p : s.photos) p.selected = true;
    s.clipboard_lights = {light_at(0.5f, 2)};
    // Photo 1 is part of the selection, so the menu acts on all three although it was opened on
    // one.
    StripMenu m = strip_menu(s, 1, cost);
    EXPECT_EQ(m.title, "3 photos selected");
    EXPECT_EQ(labels(m), (std::vector<std::string>{"Export 2 relit photos", "--", "Paste lights onto 3 photos",
                                                   "Remove all lights from 3 photos", "--", "Close 3 photos"}));
    // Photo 1 has no lights and is left out of the export, while paste, remove and close still
    // count three.
    EXPECT_EQ(item(m, "Export 2 relit photos").action, (StripAction{StripCode::Export, {0, 2}}));
    EXPECT_TRUE(item(m, "Paste lights onto 3 photos").enabled);
    EXPECT_EQ(item(m, "Close 3 photos").action, (StripAction{StripCode::Close, {0, 1, 2}}));
}

TEST_F(Strip, MenuOffersMapsWithPriceAndDenoise) {
    open(3, false);
    s.photos[0].selected = true;
    s.photos[1].selected = true;
    // Noise on one of the two selected photos is what gives "on for 1 of 2" in the tooltip.
    s.photos[1].noise = 3.0f;
    s.photos[0].maps.depth = true;  // three missing: 3 tokens
    StripMenu m = strip_menu(s, 0, cost);
    const StripMenuItem& mk = m.items.front();
    // Each photo is priced on its own: three missing maps cost 3 + 0 = 3, four cost 4 + 1 = 5,
    // together 8.
    EXPECT_EQ(mk.label, "Make maps for 2 photos (8 tokens)");
    EXPECT_EQ(mk.tooltip, std::string(kMakeMapsTip) + "\nDenoise: on for 1 of 2.");
    EXPECT_EQ(mk.action, (StripAction{StripCode::MakeMaps, {0, 1}}));
    EXPECT_FALSE(item(m, "Export 0 relit photos").enabled);
    // Selection plays no part here: photo 2 is unselected and still listed.
    EXPECT_EQ(photos_needing_maps(s.photos), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(make_maps_label(3, 13), "Make maps for 3 photos\n13 tokens");
    // A photo with a job in flight is not offered.
    s.photos[2].jobs = 1;
    EXPECT_EQ(photos_needing_maps(s.photos), (std::vector<std::size_t>{0, 1}));
    // Prices from the service that add up past the top stop there instead of wrapping round.
    const MapsCost dear = [](std::size_t) { return UINT32_MAX / 2 + 1; };
    EXPECT_EQ(maps_price(s.photos, {0}, dear), UINT32_MAX / 2 + 1);
    // Two prices of 2147483648 add up to 2^32, which would wrap to 0 in 32 bits; the sum is held
    // at 4294967295.
    EXPECT_EQ(maps_price(s.photos, {0, 1}, dear), UINT32_MAX);
    EXPECT_EQ(maps_price(s.photos, {0, 1, 2}, dear), UINT32_MAX);
}

TEST_F(Strip, HeaderAndTileStates) {
    open(5);
    EXPECT_EQ(strip_header(s.photos), "5 photos");  // only the current one is selected
    s.photos[3].selected = true;
    EXPECT_EQ(strip_header(s.photos), "5 photos, 2 selected");
    EXPECT_EQ(strip_header({}), "");

    PhotoEntry& p = s.photos[0];
    EXPECT_EQ(tile_state(p).text, "0 lights");
    p.jobs = 1;
    p.status = "Exporting";
    EXPECT_EQ(tile_state(p).text, "Exporting");
    EXPECT_EQ(tile_state(p).color, kAccent);
    // A message outranks the status of a running job, so the job count is left at 1 here.
    p.message = "Could not export: x";
    EXPECT_EQ(tile_state(p).text, "Problem");  // even while a job runs
    EXPECT_EQ(tile_state(p).color, kProblem);
    std::string before = tile_state(s.photos[1]).text;
    // The file goes but the entry's remembered file list does not, so the tile text must stay the
    // same until that list is read again.
    fs::remove(s.photos[1].paths.work / "maps.bin");
    EXPECT_EQ(tile_state(s.photos[1]).text, before) << "drawing reads no disk";
    s.photos[1].files = work_files(s.photos[1].paths);  // as when a job of the photo ends
    EXPECT_EQ(tile_state(s.photos[1]).text, "No maps yet");
}

TEST_F(Strip, ShiftAndCommandClicks) {
    open(7);
    // The closed photo sits at the end of the strip so that a later range click runs over it.
    s.photos[6].closed = true;
    // The two flags are shift and command. A plain click sets both the current photo and the
    // anchor that later ranges start from.
    apply_tile_click(s, 2, false, false);
    EXPECT_EQ(s.current, 2u);
    EXPECT_EQ(s.strip_anchor, 2u);
    s.photos[0].selected = true;
    // Shift alone replaces the selection, so photo 0 drops out again. The anchor stays at 2, which
    // lets the next shift click start from the same place.
    apply_tile_click(s, 5, true, false);  // exactly 2..5
    for (int i = 0; i < 7; ++i) EXPECT_EQ(s.photos[i].selected, i >= 2 && i <= 5) << i;
    EXPECT_EQ(s.strip_anchor, 2u);
    s.photos[0].selected = true;
    apply_tile_click(s, 6, true, true);  // adds 2..6 (closed 6 stays unselected), keeps 0
    EXPECT_TRUE(s.photos[0].selected);
    EXPECT_FALSE(s.photos[6].selected);
    // Photo 4 was selected by the range before, so the toggle turns it off.
    apply_tile_click(s, 4, false, true);  // toggles and moves the anchor
    EXPECT_FALSE(s.photos[4].selected);
    EXPECT_EQ(s.strip_anchor, 4u);
    EXPECT_EQ(s.current, 2u);
}

TEST_F(Strip, ActionsDoWhatTheMenuSaid) {
    open(3);
    add_lights(s.photos[1].edit, {light_at(0.5f, 2)}, {});
    // Right-click on an unselected photo: it alone is selected, the current photo stays.
    apply_strip_action(s, {StripCode::SelectOnly, {1}}, nullptr);
    EXPECT_TRUE(s.photos[1].selected);
    EXPECT_FALSE(s.photos[0].selected);
    EXPECT_EQ(s.current, 0u);
    // Copy lights of a photo still loading waits for it.
    apply_strip_action(s, {StripCode::CopyLights, {1}}, nullptr);
    EXPECT_EQ(s.current, 1u);
    // The fake ports record a load but never finish one, so the copy stays pending.
    EXPECT_TRUE(s.copy_pending);
    apply_strip_action(s, {StripCode::RemoveLights, {1}}, nullptr);
    EXPECT_TRUE(s.photos[1].edit.lights.empty());
    // Lights and their tree nodes must go together, or the tree would name lights that no longer
    // exist.
    EXPECT_TRUE(s.photos[1].edit.tree.empty());
    std::vector<std::size_t> asked;
    // Making maps is handed to the callback with the photo indexes; the other actions in this test
    // get by with a null one.
    apply_strip_action(s, {StripCode::MakeMaps, {0, 2}}, [&](const std::vector<std::size_t>& l) { asked = l; });
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 2}));
    apply_strip_action(s, {StripCode::ShowInFolder, {2}}, nullptr);
    EXPECT_EQ(ports.calls.back().what, "show");
    apply_strip_action(s, {StripCode::Close, {0, 1}}, nullptr);
    EXPECT_EQ(s.status, "Closed 2 photos. Ctrl+Z to undo.");
    // The current photo was among those closed, so the one still open takes its place.
    EXPECT_EQ(s.current, 2u);
}

TEST_F(Strip, TopBarDecisions) {
    EXPECT_FALSE(top_bar_one_row(1499));
    EXPECT_TRUE(top_bar_one_row(1500));
    open(1);
    // Mode 7 needs translucency data, and no photo is shown yet, so settling falls back to mode 0.
    s.view_mode = 7;
    settle_view_mode(s);
    EXPECT_EQ(s.view_mode, 0u);
    std::vector<ViewModeButton> none = view_mode_buttons(s);
    ASSERT_EQ(none.size(), 7u);
    for (const ViewModeButton& b : none) EXPECT_EQ(b.enabled, b.mode == 1) << b.label;
    EXPECT_FALSE(export_enabled(s));
    EXPECT_STREQ(export_label(s), "Export relit RAW");
    WorkingCopy wc = flat_copy(3.0f);
    // Five floats for each pixel of the 2 by 2 map, 20 in all. A filled glow is what adds the
    // eighth button and lets mode 7 stand.
    wc.glow.assign(2 * 2 * 5, 0.0f);
    wc.meta.finished = true;
    show(0, wc);
    std::vector<ViewModeButton> all = view_mode_buttons(s);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_STREQ(all[7].label, "Translucency");
    EXPECT_TRUE(all[7].enabled);
    s.view_mode = 7;
    settle_view_mode(s);
    EXPECT_EQ(s.view_mode, 7u);
    EXPECT_TRUE(export_enabled(s));
    EXPECT_STREQ(export_label(s), "Export relit photo");
}

}  // namespace
}  // namespace qm::testing
