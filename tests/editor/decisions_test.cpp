// The editor's pure parts: drop targets, list actions, view geometry, slider scales, kinds, aim.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "editor/light_list.h"
#include "model/tree.h"
#include "editor/aim.h"
#include "editor/view.h"
#include "editor/sliders.h"
#include "editor/side_panel.h"
#include "workspace/workspace_fakes.h"

using namespace qm;

namespace {

Light named(uint32_t id, const char* name) {
    Light l = default_light();
    l.id = id;
    l.name = name;
    return l;
}

// A (1) at the top, then group G (10) holding B (2) and C (3).
Edit sample_edit() {
    // Lights sit in a flat array while the tree refers to them by id, so B has index 1 but id 2.
    // Keep the two apart: selected_light is an index, whereas nodes, drops and most list actions
    // use ids.
    Edit e;
    e.lights = {named(1, "A"), named(2, "B"), named(3, "C")};
    Group g;
    g.id = 10;
    g.name = "G";
    g.items = {Node::light(2), Node::light(3)};
    e.tree = {Node::light(1), Node::group(g)};
    return e;
}

// Row k covers y from 25k to 25k + 24, leaving a gap of one unit before the next row.
std::vector<Area> rects_for(std::size_t n) {
    std::vector<Area> r;
    for (std::size_t i = 0; i < n; ++i) r.push_back(Area{0, i * 25.0f, 300, i * 25.0f + 24});
    return r;
}

// Owns the selection state that list actions change. refs() lends it out by reference, so the
// tests see the changes in the Sel itself, which must outlive the ListSelection.
struct Sel {
    std::size_t selected_light = 0;
    std::optional<GroupKey> selected_group;
    std::set<GroupKey> collapsed;
    Renaming renaming;
    std::optional<std::vector<std::array<float, 2>>> drawing;
    ListSelection refs() { return ListSelection{selected_light, selected_group, collapsed, renaming, drawing}; }
};

std::vector<uint32_t> top_ids(const Edit& e) {
    std::vector<uint32_t> ids;
    for (const Node& n : e.tree) ids.push_back(n.id());
    return ids;
}

}  // namespace

TEST(LightList, RowsFollowTheTreeAndTheSwitches) {
    Edit e = sample_edit();
    // Switching off the group leaves the lights' own switches on; B must still count as dark
    // because a light shines only if its group is on too.
    e.tree[1].as_group()->on = false;
    auto rows = build_list_rows(e, 0, {});
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1].light_count, 2u);
    // "last" is judged among siblings, not in the whole list: G is the last top-level node
    // although B and C follow it, and C is the last inside G.
    EXPECT_FALSE(rows[0].last);
    EXPECT_TRUE(rows[1].last);
    EXPECT_EQ(rows[2].parent, 10u);
    EXPECT_EQ(rows[2].level, 1u);
    EXPECT_TRUE(rows[3].last);
    EXPECT_TRUE(rows[0].shining);
    EXPECT_FALSE(rows[2].shining);  // its group is off
    EXPECT_EQ(rows[2].color[0], 90);

    // A group key pairs the photo's index with the group's id. Collapsing hides the two child
    // rows, but the count in the label stays.
    auto closed = build_list_rows(e, 0, {{0, 10}});
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(row_label(closed[1]), "G (2 lights)");
    closed[1].light_count = 1;
    EXPECT_EQ(row_label(closed[1]), "G (1 light)");

    // The edit's own switch overrides the rest, so even A, which is outside the group, goes dark.
    e.off = true;
    for (const auto& r : build_list_rows(e, 0, {})) EXPECT_FALSE(r.shining);
    // A reference to a missing light has no row.
    e.tree.push_back(Node::light(99));
    EXPECT_EQ(build_list_rows(e, 0, {}).size(), 4u);
}

TEST(LightList, DropTargets) {
    Edit e = sample_edit();
    auto rows = build_list_rows(e, 0, {});
    auto rects = rects_for(rows.size());
    // The rows are A at 0 to 24, G at 25 to 49, B at 50 to 74 and C at 75 to 99. The place depends
    // on how far down the row the pointer is: 6.7 / 24 is about 0.279, still Before, while 20 / 24
    // is about 0.83, After. Outside the list a drop still works up to 60 above or to either side,
    // and up to 80 below the last row, so 99 + 80 = 179 is the last y that gives End.
    struct Case {
        float x, y;
        // Empty where no drop is possible; target and level are then not compared.
        std::optional<DropPlace> place;
        uint32_t target;
        unsigned level;
    } cases[] = {
        {100, 5, DropPlace::Before, 1, 0},
        {100, 6.7f, DropPlace::Before, 1, 0},
        {100, 6.72f, DropPlace::Into, 1, 0},  // 0.28 itself is the middle zone
        {100, 12, DropPlace::Into, 1, 0},
        {100, 20, DropPlace::After, 1, 0},
        {100, 24.5f, DropPlace::After, 1, 0},  // the gap below a row belongs to it
        {100, 45, DropPlace::Before, 2, 1},    // bottom of an open group: its first place
        {100, 95, DropPlace::After, 3, 1},
        {10, 95, DropPlace::After, 10, 0},     // left of the indentation climbs out
        {100, 103, DropPlace::End, 0, 0},
        {100, 179, DropPlace::End, 0, 0},
        {100, 179.5f, std::nullopt, 0, 0},
        {100, -60, DropPlace::Before, 1, 0},
        {100, -61, std::nullopt, 0, 0},
        {361, 50, std::nullopt, 0, 0},
        {-61, 50, std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        auto t = drop_target(c.x, c.y, rows, rects);
        // This has to stop the test on a mismatch, because c.place is dereferenced below.
        ASSERT_EQ(t.has_value(), c.place.has_value()) << c.x << "," << c.y;
        if (!t) continue;
        EXPECT_EQ(t->place, *c.place) << c.x << "," << c.y;
        EXPECT_EQ(t->target, c.target) << c.x << "," << c.y;
        EXPECT_EQ(t->level, c.level) << c.x << "," << c.y;
    }
    EXPECT_FALSE(drop_target(0, 0, {}, {}).has_value());
}

TEST(LightList, OnlyTheVisibleRowsAreDrawn) {
    // Rows 24 tall, 25 apart from y = 100; the band the panel shows, and which rows reach into it.
    struct Case {
        float clip_top, clip_bottom;
        // last is one past the final row to draw, so equal values mean an empty span.
        std::size_t count, first, last;
    } cases[] = {
        {100, 200, 1000, 0, 5},    // rows 0..3 whole, row 4 starts at 200
        {0, 99, 1000, 0, 0},       // above the list
        {0, 100, 1000, 0, 1},      // touching the first row's top edge
        {124, 150, 1000, 0, 3},    // row 0's bottom edge, row 1, row 2's top at 150
        {124.5f, 149.9f, 1000, 1, 2},
        {10100, 10400, 1000, 400, 413},
        {25000, 26000, 1000, 996, 1000},  // past the end: clamped
        {30000, 31000, 1000, 1000, 1000},
        {100, 200, 0, 0, 0},
        {200, 100, 1000, 0, 0},  // an empty band
    };
    for (const Case& c : cases) {
        // Row k starts at 100 + 25k, and touching the band's edge counts as reaching it. For 10100
        // to 10400, row 399 ends at 10199 - 100 = 10099 and is out, row 400 starts at 10100, and
        // row 412 starts at 10400, which gives 400 to 413.
        RowSpan span = visible_rows(100, 24, 25, c.count, c.clip_top, c.clip_bottom);
        EXPECT_EQ(span.first, c.first) << c.clip_top << ".." << c.clip_bottom;
        EXPECT_EQ(span.last, c.last) << c.clip_top << ".." << c.clip_bottom;
        // Exactly the rows whose area meets the band.
        for (std::size_t k = (span.first > 2 ? span.first - 2 : 0); k < std::min(c.count, span.last + 2); ++k) {
            const Area a = row_area(0, 100, 300, 25, k);
            const bool meets = a.y2 >= c.clip_top && a.y1 <= c.clip_bottom;
            EXPECT_EQ(meets, k >= span.first && k < span.last) << k;
        }
    }
}

TEST(LightList, RefusedDrops) {
    Edit e = sample_edit();
    DropTarget onto_b{DropPlace::Into, 2, {}, 1};
    EXPECT_TRUE(drop_refused(e, 10, onto_b));  // a group onto its own item
    EXPECT_TRUE(drop_refused(e, 2, onto_b));   // onto itself
    EXPECT_TRUE(drop_refused(e, 77, onto_b));  // not in the tree
    EXPECT_FALSE(drop_refused(e, 1, onto_b));
    // End names no target row, so an id missing from the tree is not refused here, unlike the same
    // id dropped onto B.
    EXPECT_FALSE(drop_refused(e, 77, DropTarget{DropPlace::End, 0, {}, 0}));
}

TEST(LightList, DropIntoALightMakesAGroupAndKeepsTheSelection) {
    Edit e = sample_edit();
    Sel s;
    // The selection is an index, and a drop may move lights about, so the test later checks the id
    // found at that index rather than the number itself.
    s.selected_light = 2;  // C
    s.collapsed = {{0, 10}};
    apply_drop(e, 0, 1, DropTarget{DropPlace::Into, 2, {}, 1}, s.refs());
    EXPECT_EQ(s.renaming.state, RenameState::Starting);
    // The new group goes straight into renaming, and the renaming state is how the test learns its
    // id. The light dropped on comes first in it, then the dragged one.
    const Group* made = find_group(e.tree, s.renaming.id);
    ASSERT_NE(made, nullptr);
    ASSERT_EQ(made->items.size(), 2u);
    EXPECT_EQ(made->items[0].id(), 2u);
    EXPECT_EQ(made->items[1].id(), 1u);
    EXPECT_EQ(e.lights[s.selected_light].id, 3u);
    apply_drop(e, 0, 3, DropTarget{DropPlace::Into, 10, {}, 0}, s.refs());
    EXPECT_EQ(s.collapsed.count({0, 10}), 0u);  // the target group opens
}

TEST(LightList, Actions) {
    {
        // Removing another light keeps the same light selected at its new index.
        Edit e = sample_edit();
        Sel s;
        s.selected_light = 2;
        // In a list action the last field is the id and the one before it the index. Removing id 1
        // shifts C from index 2 to 1, and the selection has to follow it.
        apply_list_action(e, 0, ListAction{ListCode::RemoveItem, false, 0, 1}, s.refs());
        EXPECT_EQ(e.lights[s.selected_light].id, 3u);
        // Removing the selected (last) light selects the new last light.
        apply_list_action(e, 0, ListAction{ListCode::RemoveItem, false, 0, 3}, s.refs());
        // Only B is left, so the old index 1 would point past the end and drops to 0.
        EXPECT_EQ(s.selected_light, 0u);
        EXPECT_EQ(e.lights[0].id, 2u);
    }
    {
        // Removing or ungrouping forgets the group's remembered state.
        Edit e = sample_edit();
        Sel s;
        // Group 10 of photo 1 shares the id but not the photo, so its collapsed state must survive
        // the ungrouping in photo 0.
        s.collapsed = {{0, 10}, {1, 10}};
        s.selected_group = GroupKey{0, 10};
        apply_list_action(e, 0, ListAction{ListCode::UngroupItem, false, 0, 10}, s.refs());
        // The group's items take its place in the tree, in their old order.
        EXPECT_EQ(top_ids(e), (std::vector<uint32_t>{1, 2, 3}));
        EXPECT_EQ(s.collapsed, (std::set<GroupKey>{{1, 10}}));
        EXPECT_FALSE(s.selected_group.has_value());
    }
    {
        Edit e = sample_edit();
        Sel s;
        apply_list_action(e, 0, ListAction{ListCode::PutInNewGroup, false, 0, 2}, s.refs());
        auto g = group_of(e.tree, 2);
        // The id of the new group is not known beforehand, so it is looked up as B's parent. It
        // must differ from 10, be nested in G, and be both selected and up for renaming.
        ASSERT_TRUE(g.has_value());
        EXPECT_NE(*g, 10u);
        EXPECT_EQ(group_of(e.tree, *g), 10u);  // made at the light's place inside its group
        EXPECT_EQ(s.selected_group, (GroupKey{0, *g}));
        EXPECT_EQ(s.renaming.id, *g);
        apply_list_action(e, 0, ListAction{ListCode::MoveOut, false, 0, 3}, s.refs());
        // C lands right after the group it left, not at the front of the list.
        EXPECT_EQ(top_ids(e), (std::vector<uint32_t>{1, 10, 3}));
    }
    {
        Edit e = sample_edit();
        Sel s;
        // A line is half drawn and a group is selected; choosing another light has to drop both,
        // or further points would go to the wrong light.
        s.drawing = std::vector<std::array<float, 2>>{{0.1f, 0.1f}};
        s.selected_group = GroupKey{0, 10};
        apply_list_action(e, 0, ListAction{ListCode::SelectLight, false, 1, 2}, s.refs());
        EXPECT_EQ(s.selected_light, 1u);
        EXPECT_FALSE(s.drawing.has_value());
        EXPECT_FALSE(s.selected_group.has_value());
        // For SetOn the second field is the new switch state. It reaches the group alone, so B's
        // own switch stays on and its state returns with the group.
        apply_list_action(e, 0, ListAction{ListCode::SetOn, false, 0, 10}, s.refs());
        EXPECT_FALSE(e.tree[1].as_group()->on);
        EXPECT_TRUE(e.lights[1].on);
        apply_list_action(e, 0, ListAction{ListCode::DuplicateItem, false, 0, 1}, s.refs());
        // The copy becomes the selected light and gets a number to tell it apart from "A".
        EXPECT_EQ(e.lights[s.selected_light].name, "A 2");
        apply_list_action(e, 0, ListAction{ListCode::ToggleOpen, false, 0, 10}, s.refs());
        apply_list_action(e, 0, ListAction{ListCode::ToggleOpen, false, 0, 10}, s.refs());
        EXPECT_TRUE(s.collapsed.empty());
    }
}

TEST(LightList, ShownGroup) {
    Edit e = sample_edit();
    // With no group selected, the selected light decides: index 1 is B, whose group is G, whereas
    // A at index 0 has none.
    EXPECT_EQ(shown_group(e, 0, 1, std::nullopt), 10u);
    EXPECT_EQ(shown_group(e, 0, 0, std::nullopt), std::nullopt);
    EXPECT_EQ(shown_group(e, 0, 0, GroupKey{0, 10}), 10u);
    EXPECT_EQ(shown_group(e, 0, 0, GroupKey{0, 1}), std::nullopt);  // a light id does not count
    EXPECT_EQ(shown_group(e, 0, 9, GroupKey{1, 10}), std::nullopt);  // another photo, bad index
    // The name is put in the middle of a sentence, so its capital is lowered.
    EXPECT_EQ(add_light_label(true, "Street light"), "Click where the street light goes\xE2\x80\xA6");
}

TEST(PhotoView, ZoomAboutThePointer) {
    // The picture point under the pointer stays there.
    float zoom = 1;
    Vec2 pan{10, -5};
    Vec2 centre{400, 300}, pointer{500, 200};
    // Turns the pointer into a fraction of the picture for a given zoom and pan. The placement is
    // used unchecked, which holds because an 800 by 600 area is large enough to give one.
    auto fraction_under = [&](float z, Vec2 p) {
        auto pl = place_picture({0, 0}, {800, 600}, 400, 300, z, p);
        return pl->to_fraction(pointer);
    };
    Vec2 before = fraction_under(zoom, pan);
    // The zoom grows exponentially with the scroll amount: 120 * 0.003 = 0.36, a factor of about
    // 1.43. The pan is changed along with it to hold the picture point in place.
    zoom_about(zoom, pan, pointer, centre, 120);
    Vec2 after = fraction_under(zoom, pan);
    EXPECT_NEAR(zoom, std::exp(0.36f), 1e-5);
    EXPECT_NEAR(before.x, after.x, 1e-5);
    EXPECT_NEAR(before.y, after.y, 1e-5);
    // Clamps at both ends.
    zoom_about(zoom, pan, pointer, centre, 5000);
    EXPECT_EQ(zoom, kZoomMax);
    zoom_about(zoom, pan, pointer, centre, -100000);
    EXPECT_EQ(zoom, kZoomMin);
    float z = 2;
    Vec2 p{};
    // No scrolling must leave the zoom exactly as it was, without rounding drift.
    zoom_about(z, p, pointer, centre, 0);
    EXPECT_EQ(z, 2);
}

TEST(PhotoView, PlacementAndLimits) {
    // The area is given as origin and size. A margin of 10 on each side leaves 800 by 400, so the
    // scale is 1 and the picture starts at 100 + 10 and 50 + 10.
    auto pl = place_picture({100, 50}, {820, 420}, 800, 400, 1, {0, 0});
    ASSERT_TRUE(pl);
    EXPECT_FLOAT_EQ(pl->S.x, 800);  // fit = min(800/800, 400/400)
    EXPECT_FLOAT_EQ(pl->K.x, 110);
    EXPECT_FLOAT_EQ(pl->K.y, 60);
    // A width of 15 is less than the two margins together, so no placement is given; a picture
    // without width gets none either.
    EXPECT_FALSE(place_picture({0, 0}, {15, 400}, 800, 400, 1, {0, 0}));  // too small to fit
    EXPECT_FALSE(place_picture({0, 0}, {800, 400}, 0, 400, 1, {0, 0}));
    // Positions may lie outside the photo, but within -2 to 3 on both axes. NaN has no nearest
    // limit and becomes the middle, 0.5.
    Vec2 c = clamp_light_position({-7, 9});
    EXPECT_EQ(c.x, -2);
    EXPECT_EQ(c.y, 3);
    EXPECT_EQ(clamp_light_position({std::nanf(""), 0.2f}).x, 0.5f);
}

TEST(PhotoView, DepthSlider) {
    // The range reaches past the depths given: 0.2 is a quarter of 0.8, and 22 is 1.1 times 20.
    DepthScale s = depth_scale(0.8f, 20.0f);
    EXPECT_FLOAT_EQ(s.lo, 0.2f);
    EXPECT_FLOAT_EQ(s.hi, 22.0f);
    EXPECT_EQ(s.t_of(0.05f), 0.0f);  // below the range sits at the bottom
    EXPECT_EQ(s.t_of(0.0f), 0.0f);
    EXPECT_EQ(s.t_of(-1.0f), 0.0f);
    EXPECT_EQ(s.t_of(std::nanf("")), 0.0f);
    EXPECT_EQ(s.t_of(100.0f), 1.0f);
    EXPECT_NEAR(s.value_at(s.t_of(3.0f)), 3.0f, 1e-4);
    DepthScale small = depth_scale(0.1f, 0.5f);  // a curve starting below 1 m
    EXPECT_FLOAT_EQ(small.hi, 1.1f);
    EXPECT_FLOAT_EQ(small.lo, 0.1f);

    // The slider sits 30 to the right of the point, so cx is 100 + 30. Near the right edge it
    // switches to the left, 450 - 30 = 420, and at the bottom it stops at 600 - 77 = 523.
    auto right = depth_slider_layout({100, 10}, 500, 0, 600);
    EXPECT_TRUE(right.right);
    EXPECT_EQ(right.cx, 130);
    EXPECT_EQ(right.cy, 77);  // stays 77 points inside at the top
    auto left = depth_slider_layout({450, 590}, 500, 0, 600);
    EXPECT_FALSE(left.right);
    EXPECT_EQ(left.cx, 420);
    EXPECT_EQ(left.cy, 523);
    EXPECT_EQ(left.t_from_pointer(left.cy - 65), 1.0f);  // up is further away
    EXPECT_EQ(left.t_from_pointer(left.cy + 100), 0.0f);
    // 77 at both ends would need a height of 154, so the two limits cross in an area of 100. The
    // top one wins.
    auto tiny = depth_slider_layout({50, 50}, 500, 0, 100);  // area lower than the slider
    EXPECT_EQ(tiny.cy, 77);
}

TEST(PhotoView, PlacingAndDrawing) {
    Edit e;
    // Starts switched off to show that placing a light turns the edit on again; otherwise the new
    // light would not be seen.
    e.off = true;
    const Preset& candle = presets()[1];
    // y is clamped to 3, and the light goes in front of the surface by the preset's offset, but no
    // nearer than 0.1. The depth of 0 in the second placement checks that floor.
    std::size_t i = place_light(e, candle, {0.25f, 5.0f}, 3.0f);
    ASSERT_EQ(i, 0u);
    EXPECT_FALSE(e.off);
    EXPECT_EQ(e.lights[0].name, candle.light.name);
    EXPECT_EQ(e.lights[0].y, 3.0f);
    EXPECT_FLOAT_EQ(e.lights[0].z, std::max(3.0f - candle.offset, 0.1f));
    EXPECT_NE(e.lights[0].id, 0u);
    ASSERT_EQ(e.tree.size(), 1u);
    std::size_t j = place_light(e, candle, {0.5f, 0.5f}, 0.0f);
    EXPECT_EQ(e.lights[j].name, candle.light.name + " 2");
    EXPECT_FLOAT_EQ(e.lights[j].z, 0.1f);

    Light before = e.lights[0];
    // A refused line has to leave the light untouched, which is why a copy is compared. An index
    // without a light is refused as well.
    EXPECT_FALSE(finish_line(e, 0, {{0.2f, 0.2f}}, 1.5f, nullptr));  // too few points
    EXPECT_TRUE(light_eq(e.lights[0], before));
    EXPECT_FALSE(finish_line(e, 9, {{0.1f, 0.1f}, {0.5f, 0.5f}}, 1.5f, nullptr));
    std::function<float(float, float)> dist = [](float, float) { return 2.0f; };
    ASSERT_TRUE(finish_line(e, 0, {{0.1f, 0.1f}, {0.5f, 0.1f}}, 1.5f, &dist));
    EXPECT_GE(e.lights[0].path.size(), 2u);
    // The distance function gives 2.0 everywhere, and the line is put 0.1 in front of that; the
    // 1.5 passed in plays no part here.
    EXPECT_FLOAT_EQ(e.lights[0].z, 1.9f);
}

TEST(PhotoView, AimArrow) {
    Light l = default_light();
    EXPECT_FALSE(aim_arrow({0, 0}, l));  // shines every way
    l.open = 50;
    l.aim = {0, 0, 1};
    EXPECT_FALSE(aim_arrow({0, 0}, l));  // points straight into the photo
    l.aim = {1, 0, 0};
    auto a = aim_arrow({100, 100}, l);
    ASSERT_TRUE(a);
    // The arrow starts 13 from the light and is 34 long, so it ends at 147. Its head strokes are
    // 8.5 long at 36 degrees to the shaft, whose cosine and sine are the factors below, and mirror
    // each other about y = 100.
    EXPECT_FLOAT_EQ(a->from.x, 113);
    EXPECT_FLOAT_EQ(a->tip.x, 147);
    EXPECT_NEAR(a->head1.x, 147 - 8.5f * 0.809017f, 1e-4);
    EXPECT_NEAR(std::fabs(a->head1.y - 100), 8.5f * 0.58778524f, 1e-4);
    EXPECT_NEAR(a->head1.y + a->head2.y, 200, 1e-4);
}

TEST(Sliders, Scales) {
    SliderRange lin{0, 100, Scale::Linear, 1e-6f, 0};
    SliderRange log{0.05f, 10, Scale::Log, 1e-6f, 2};
    // This range begins at 0, which has no logarithm. The curve therefore starts at the smallest
    // positive value, 0.05, and the bottom of the slider stands for 0 itself.
    SliderRange zero{0, 10, Scale::Log, 0.05f, 2};
    // Halfway on a logarithmic slider is the geometric mean of its ends: the square root of 0.05 *
    // 10, about 0.707. Values outside the range go to the nearest end.
    struct Case {
        const SliderRange* s;
        float value, fraction;
    } cases[] = {
        {&lin, 25, 0.25f},
        {&lin, -5, 0},
        {&lin, 150, 1},
        {&log, 0.05f, 0},
        {&log, 10, 1},
        {&log, std::sqrt(0.5f), 0.5f},
        {&zero, 0, 0},
        {&zero, 0.05f, 0},
        {&zero, 0.01f, 0},  // below the smallest positive value
        {&zero, std::sqrt(0.5f), 0.5f},
        {&zero, 10, 1},
    };
    for (const auto& c : cases) EXPECT_NEAR(slider_fraction(*c.s, c.value), c.fraction, 1e-5) << c.value;
    EXPECT_EQ(slider_fraction(lin, std::nanf("")), 0.0f);
    EXPECT_NEAR(slider_value(zero, 0.5f), std::sqrt(0.5f), 1e-5);
    EXPECT_EQ(slider_value(zero, 0.0f), 0.0f);
    EXPECT_NEAR(slider_value(zero, 1e-6f), 0.05f, 1e-4);  // the first step off zero
    // 200 is 10 / 0.05, so a quarter of the way is 0.05 times the fourth root of 200, about 0.188.
    EXPECT_NEAR(slider_value(log, 0.25f), std::pow(10.0f, std::log10(0.05f) + 0.25f * std::log10(200.0f)), 1e-5);
    // A typed value that is not finite is dropped and the previous 3.0 kept.
    EXPECT_EQ(accept_typed(std::numeric_limits<float>::infinity(), 3.0f), 3.0f);
    EXPECT_EQ(accept_typed(std::nanf(""), 3.0f), 3.0f);
    EXPECT_EQ(stops_from_slider(0.0f), std::nullopt);
    EXPECT_EQ(stops_from_slider(-0.0f), std::nullopt);
}

TEST(Sliders, RangeCoupling) {
    Adjust a{20, 60, 1};
    EXPECT_EQ(range_percent(-30, 0, 200), 0);
    // The pointer is at 101 of a width of 200, which is 50.5 percent.
    EXPECT_EQ(range_percent(101, 0, 200), 51);  // 50.5 rounds up
    EXPECT_EQ(range_percent(500, 0, 200), 100);
    // The ends may not meet or cross: dragging the minimum to 80 stops it 1 below the maximum, at
    // 59. The maximum then stops at 60 for the same reason.
    drag_range_min(a, 80);
    EXPECT_EQ(a.min, 59);
    drag_range_max(a, 10);
    EXPECT_EQ(a.max, 60);
    // The string is split because a hex escape takes in as many hex digits as follow, so "100"
    // would otherwise become part of \x93.
    EXPECT_EQ(range_label(Adjust{0, 100, 1}), "0\xE2\x80\x93" "100");
    EXPECT_EQ(range_label(Adjust{12.5f, 60, 1}), "12.5\xE2\x80\x93" "60");
}

TEST(LightSettings, KindChanges) {
    const Preset* candle = nullptr;
    const Preset* street = nullptr;
    for (const Preset& p : presets()) {
        if (p.light.kind == "Candle") candle = &p;
        if (p.light.kind == "Street light") street = &p;
    }
    ASSERT_TRUE(candle && street);
    // A name made from the kind or from "Light" plus a number is replaced, while one the user
    // chose stays. "Lighthouse" shows that merely starting with "Light" is not enough.
    struct Case {
        const char* name;
        const char* kind;
        const char* after;
    } cases[] = {
        {"Candle 2", "Candle", "Street light"},
        {"Light 4", "Plain light", "Street light"},
        {"Desk", "Candle", "Desk"},
        {"Lighthouse", "Plain light", "Lighthouse"},
    };
    for (const auto& c : cases) {
        Light l = default_light();
        l.name = c.name;
        l.kind = c.kind;
        l.x = 0.3f;
        l.path = {{0, 0}, {0.1f, 0}};
        l.shadows = false;
        // The kind, colour temperature and default name come from the new preset; position, drawn
        // line and shadow choice belong to this light and must survive.
        change_kind(l, street->light);
        EXPECT_EQ(l.name, c.after) << c.name;
        EXPECT_EQ(l.kind, "Street light");
        EXPECT_EQ(l.kelvin, street->light.kelvin);
        EXPECT_EQ(l.x, 0.3f);
        EXPECT_EQ(l.path.size(), 2u);  // a drawn line stays drawn
        EXPECT_FALSE(l.shadows);
    }
    Light l = default_light();
    l.open = 50;
    EXPECT_NE(light_slider_hover(LightField::Open, l, false).find("Now 180\xC2\xB0 wide."), std::string::npos);
    // Equal depths fall on the "behind" side, with a distance of zero.
    EXPECT_EQ(surface_text(2.0f, 2.0f), "0.00 m behind what's there");
    EXPECT_EQ(surface_text(2.5f, 2.0f), "0.50 m in front of what's there");
    EXPECT_STREQ(light_slider(LightField::Size, 1, true).label, "Thickness (m)");
    EXPECT_EQ(light_slider(LightField::Spread, 4, false).range.smallest_positive, 0.05f);
}

// Every number of an atmosphere but the dust focus has one slider; its double-click gives the
// record's default, which lies in its range.
TEST(AirSettings, OneSliderPerNumberWithTheRecordsDefault) {
    Air a;
    std::set<const float*> numbers;
    auto& [seed, mist, smoke, dust, rays] = a;
    (void)seed;
    for (float* f : {&mist.amount, &mist.patchy, &mist.size, &mist.low, &smoke.amount, &smoke.patchy, &smoke.size,
                     &smoke.wisps, &dust.amount, &dust.size, &dust.bright, &dust.blur, &dust.warmth, &rays.amount,
                     &rays.count, &rays.contrast})
        numbers.insert(f);
    std::set<const float*> moved;
    const Air d;
    for (const AirControl& c : air_controls()) {
        SCOPED_TRACE(c.label);
        EXPECT_TRUE(moved.insert(&c.field(a)).second) << "two sliders move one field";
        Air copy = d;
        EXPECT_EQ(air_default(c), c.field(copy));
        EXPECT_GE(air_default(c), c.range.min);
        EXPECT_LE(air_default(c), c.range.max);
    }
    EXPECT_EQ(moved, numbers);
    EXPECT_STREQ(air_controls()[1].label, "Patchiness");
    EXPECT_EQ(air_default(air_controls()[1]), 60.0f);
    EXPECT_EQ(air_controls()[11].range.min, -100.0f);
}

TEST(Aim, DragAndWords) {
    Vec3 aim{0, 0, 1};
    float open = 100;
    // An opening of 100 shines every way, so aiming would show no effect; the drag therefore
    // narrows it to 50 first. The direction must keep length 1.
    aim_drag(aim, open, aim_roll_sign(aim), 10, 0);
    EXPECT_EQ(open, 50);
    EXPECT_GT(aim[0], 0);  // a drag to the right turns it right
    EXPECT_NEAR(aim[0] * aim[0] + aim[1] * aim[1] + aim[2] * aim[2], 1.0f, 1e-5);
    Vec3 back{0, 0, -1};
    aim_drag(back, open, aim_roll_sign(back), 10, 0);
    EXPECT_GT(back[0], 0);  // toward the viewer the opening also follows the pointer
    Vec3 still{0.6f, 0, 0.8f};
    // A movement this small leaves the aim exactly as it was, hence the comparison without a
    // tolerance.
    aim_drag(still, open, 1, 1e-5f, 0);
    EXPECT_EQ(still, (Vec3{0.6f, 0, 0.8f}));

    // A direction is named once its part is large enough: 0.3 is too little, 0.4 is enough.
    // Positive y is down, and the words come in the order vertical, horizontal, depth.
    EXPECT_EQ(aim_words({0.5f, 0.6f, 0.62f}), "Down, Right, Into the photo");
    EXPECT_EQ(aim_words({0.2f, -0.25f, 0.95f}), "Into the photo");
    EXPECT_EQ(aim_words({0.3f, 0, 0}), "");
    EXPECT_EQ(aim_words({-0.9f, -0.4f, -0.1f}), "Up, Left");

    Vec3 a{0, 0, 1};
    float o = 100;
    aim_button(a, o, {0, 0, -1});
    EXPECT_EQ(o, 50);
    // An opening that is already narrow is kept; the button lowers just the full one to 50.
    o = 30;
    aim_button(a, o, {0, 1, 0});
    EXPECT_EQ(o, 30);
}

TEST(Aim, BallPicture) {
    auto px = aim_ball_picture({0, 0, 1}, 30, {255, 0, 0});
    ASSERT_EQ(px.size(), 260u * 260 * 4);
    // Reads channel k at column c and row r; the picture is 260 wide, row by row, with four bytes
    // a pixel.
    auto at = [&](const std::vector<uint8_t>& p, int c, int r, int k) { return p[(r * 260 + c) * 4 + k]; };
    // A corner is the plain background.
    EXPECT_EQ(at(px, 0, 0, 0), 21);
    EXPECT_EQ(at(px, 0, 0, 3), 255);
    // Pointing into the photo, the centre shows the ball's grey with the opening faint behind it.
    EXPECT_EQ(at(px, 130, 130, 0), 123);
    EXPECT_EQ(at(px, 130, 130, 1), 100);
    // Pointing at the viewer, the centre is the lit opening.
    auto toward = aim_ball_picture({0, 0, -1}, 30, {255, 0, 0});
    EXPECT_EQ(at(toward, 130, 130, 0), 255);
    EXPECT_EQ(at(toward, 130, 130, 1), 0);
    // A NaN opening neither crashes nor leaves garbage.
    auto odd = aim_ball_picture({0, 0, 1}, std::nanf(""), {90, 90, 90});
    EXPECT_EQ(at(odd, 0, 0, 0), 21);
}

TEST(EditorDecisions, NameBoxStandInsRoundTripEveryCharacter) {
    const std::string fire = "\xF0\x9F\x94\xA5";  // U+1F525
    const std::string smile = "\xF0\x9F\x98\x80";  // U+1F600
    const std::string pua = "\xEE\x80\x80";  // U+E000, held by the name itself
    const std::string names[] = {"", "Fire", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", fire, "a" + fire + "b" + smile + fire,
                                 pua + fire, "Lamp " + smile};
    for (const std::string& name : names) {
        // The name box gets three-byte private-use characters in place of four-byte ones, and
        // marks remembers which stands for which. from_box needs the same marks to restore the
        // name.
        WideMarks marks;
        std::string box = to_box(name, marks);
        // The lead byte of a four-byte UTF-8 sequence has the form 11110xxx, which is what the
        // mask picks out.
        for (unsigned char c : box) EXPECT_NE(c & 0xF8, 0xF0) << name << ": a 4-byte sequence reached the box";
        EXPECT_EQ(from_box(box, marks), name);
        // Runs again with the marks already filled: they must be reused, or the text in the box
        // would change while it is being edited.
        EXPECT_EQ(to_box(name, marks), box) << name << ": the same stand-ins every frame";
    }
    // A stand-in never takes a private-use character the name already holds.
    WideMarks marks;
    std::string box = to_box(pua + fire, marks);
    ASSERT_EQ(marks.size(), 1u);
    // U+E000 is already in the name, so using it for the fire sign too would turn both into fire
    // on the way back.
    EXPECT_NE(marks[0].first, 0xE000u);
    // Deleting one stand-in in the box leaves the others meaning what they did.
    WideMarks m2;
    std::string b2 = to_box(fire + smile, m2);
    EXPECT_EQ(from_box(b2.substr(3), m2), smile);
}

// The column's requests, carried out after drawing: the engine's jobs go out through the ports,
// the buy window opens with the shortfall, and paid jobs take their price off the shown balance.
TEST(EditorSideRequests, PaymentRefusalsAndAppliedRequests) {
    // Short of tokens: the exact shortfall; covered but signed out: the window without one.
    EXPECT_EQ(pay_refusal(1, true, 4), (side_request::OpenBuy{3}));
    EXPECT_EQ(pay_refusal(1, false, 4), (side_request::OpenBuy{3}));
    EXPECT_EQ(pay_refusal(4, false, 4), (side_request::OpenBuy{0}));
    EXPECT_EQ(pay_refusal(4, true, 4), std::nullopt);
    EXPECT_EQ(pay_refusal(0, true, 0), std::nullopt);

    qm::testing::FakePorts ports;
    Workspace s;
    s.ports = &ports;
    for (const char* name : {"/photos/a.jpg", "/photos/b.jpg"}) {
        PhotoEntry p;
        p.paths.path = name;
        s.photos.push_back(p);
    }
    uint32_t balance = 10, free_left = 1;
    auto apply = [&](const SideRequest& r) {
        apply_side_request(s, r, SideAccount{balance, free_left, true, [](std::size_t n) { return uint32_t(n * 2); }});
    };

    apply(std::monostate{});
    EXPECT_TRUE(ports.calls.empty());
    EXPECT_FALSE(s.buy_open);

    s.photos[0].message = "Couldn't read this photo.";
    apply(side_request::Prepare{0});
    EXPECT_EQ(ports.names(), (std::vector<std::string>{"prepare"}));
    EXPECT_EQ(ports.calls[0].photo, fs::path("/photos/a.jpg"));
    EXPECT_EQ(s.photos[0].jobs, 1u);
    EXPECT_TRUE(s.photos[0].message.empty());

    apply(side_request::OpenBuy{3});
    EXPECT_TRUE(s.buy_open);
    EXPECT_EQ(s.tokens_short, 3u);

    ports.calls.clear();
    apply(side_request::Reserve{1, 2, {"depth", "material"}, "flat cutout"});
    ASSERT_EQ(ports.names(), (std::vector<std::string>{"maps"}));
    EXPECT_EQ(ports.calls[0].only, (std::vector<std::string>{"depth", "material"}));
    EXPECT_EQ(balance, 6u);
    EXPECT_EQ(s.photos[1].charge, (std::pair<std::size_t, std::size_t>{2, 0}));
    // A second paid job while one is charged is not sent.
    apply(side_request::Reserve{1, 1, {"depth"}, ""});
    EXPECT_EQ(ports.calls.size(), 1u);
    EXPECT_EQ(balance, 6u);

    // The free translucency map: one free map fewer, no tokens, and only once per charge.
    ports.calls.clear();
    apply(side_request::FreeTranslucency{0});
    ASSERT_EQ(ports.names(), (std::vector<std::string>{"maps"}));
    EXPECT_EQ(ports.calls[0].only, (std::vector<std::string>{"translucency"}));
    EXPECT_EQ(free_left, 0u);
    EXPECT_EQ(balance, 6u);
    apply(side_request::FreeTranslucency{0});
    EXPECT_EQ(ports.calls.size(), 1u);

    // A photo index past the list (the photo closed meanwhile) does nothing.
    ports.calls.clear();
    apply(side_request::Prepare{7});
    apply(side_request::Reserve{7, 1, {}, ""});
    EXPECT_TRUE(ports.calls.empty());
}
