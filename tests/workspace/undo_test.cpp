// Undo and redo: recording by baseline comparison, merging double clicks, the step limit, and
// what undo selects.
#include "workspace/photos.h"
#include "workspace/workspace_fakes.h"
#include "workspace/clipboard.h"
#include "workspace/undo.h"
#include "model/tree.h"

namespace qm::testing {
namespace {

struct Undo : WorkspaceFixture {
    void open(int n) {
        std::vector<fs::path> paths;
        for (int i = 0; i < n; ++i) paths.push_back(make_photo(tmp.path / "p", "p" + std::to_string(i) + ".jpg"));
        open_photos(s, paths);
        ensure_current(s);
    }
    void add_light(std::size_t photo, float x) {
        add_lights(s.photos[photo].edit, {light_at(x, 2.0f)}, {});
    }
};

TEST_F(Undo, DragOverManyFramesIsOneStep) {
    open(1);
    add_light(0, 0.1f);
    record_undo_step(s, 1.0, false, false);
    ASSERT_EQ(s.undo.size(), 1u);
    // While the button is held nothing is recorded, however often the light moves.
    for (int f = 0; f < 10; ++f) {
        s.photos[0].edit.lights[0].x = 0.1f + 0.05f * f;
        record_undo_step(s, 2.0 + f * 0.02, true, false);
    }
    EXPECT_EQ(s.undo.size(), 1u);
    record_undo_step(s, 3.0, false, false);
    ASSERT_EQ(s.undo.size(), 2u);
    EXPECT_FLOAT_EQ(s.undo.back()[0].edit.lights[0].x, 0.1f);  // the state before the drag
    undo_or_redo(s, UndoDirection::Undo);
    EXPECT_FLOAT_EQ(s.photos[0].edit.lights[0].x, 0.1f);
    EXPECT_EQ(s.status, "Undone");
    undo_or_redo(s, UndoDirection::Redo);
    EXPECT_FLOAT_EQ(s.photos[0].edit.lights[0].x, 0.55f);
    EXPECT_EQ(s.status, "Redone");
    // The undo itself is not seen as a change.
    record_undo_step(s, 4.0, false, false);
    EXPECT_EQ(s.undo.size(), 2u);
    EXPECT_TRUE(s.redo.empty());
}

TEST_F(Undo, DoubleClickWithinTheWindowMerges) {
    open(1);
    add_light(0, 0.1f);
    record_undo_step(s, 1.0, false, false);
    s.photos[0].edit.lights[0].strength = 50;  // first click moves the slider
    record_undo_step(s, 5.0, false, false);
    s.photos[0].edit.lights[0].strength = 20;  // second click resets it
    record_undo_step(s, 5.3, false, true);
    ASSERT_EQ(s.undo.size(), 2u);
    undo_or_redo(s, UndoDirection::Undo);
    EXPECT_EQ(s.photos[0].edit.lights[0].strength, 20);
    // Too late for merging: a step of its own.
    s.photos[0].edit.lights[0].strength = 60;
    record_undo_step(s, 10.0, false, false);
    s.photos[0].edit.lights[0].strength = 20;
    record_undo_step(s, 10.7, false, true);
    EXPECT_EQ(s.undo.size(), 3u);
}

TEST_F(Undo, MergingRightAfterAnUndoDoesNotHappen) {
    open(1);
    add_light(0, 0.1f);
    record_undo_step(s, 1.0, false, false);
    s.photos[0].edit.lights[0].strength = 50;
    record_undo_step(s, 2.0, false, false);
    undo_or_redo(s, UndoDirection::Undo);
    EXPECT_EQ(s.last_record, 0);
    s.photos[0].edit.lights[0].strength = 70;
    record_undo_step(s, 2.2, false, true);  // within 0.6 s of the last step, but that was undone
    EXPECT_EQ(s.undo.size(), 2u);
}

TEST_F(Undo, DistancesAreRoundedBeforeComparing) {
    struct Case {
        float z, want;
    } cases[] = {{2.344f, 2.34f}, {0.125f, 0.13f}, {-0.125f, -0.13f}, {3.0f, 3.0f}, {2.005f, 2.01f}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(round_distance(c.z), c.want) << c.z;
    open(1);
    add_light(0, 0.5f);
    s.photos[0].edit.lights[0].z = 2.34f;
    record_undo_step(s, 1.0, false, false);
    std::size_t steps = s.undo.size();
    s.photos[0].edit.lights[0].z = 2.3404f;  // rounds back to the same value
    record_undo_step(s, 2.0, false, false);
    EXPECT_EQ(s.undo.size(), steps);
    EXPECT_FLOAT_EQ(s.photos[0].edit.lights[0].z, 2.34f);
}

TEST_F(Undo, ClosingThreeIsOneStepAndUndoReopensThem) {
    open(4);
    select_photo(s, 1);
    close_photos(s, {0, 1, 2});
    EXPECT_EQ(s.status, "Closed 3 photos. Ctrl+Z to undo.");
    EXPECT_EQ(s.current, 3u);
    record_undo_step(s, 1.0, false, false);
    ASSERT_EQ(s.undo.size(), 1u);
    EXPECT_EQ(s.undo[0].size(), 3u);
    undo_or_redo(s, UndoDirection::Undo);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.photos[i].closed);
    // The current photo (3) was not in the step: the first photo of the step becomes current.
    EXPECT_EQ(s.current, 0u);
}

TEST_F(Undo, UndoSelectsTheLightThatChanged) {
    open(1);
    add_light(0, 0.1f);
    add_light(0, 0.2f);
    add_light(0, 0.3f);
    record_undo_step(s, 1.0, false, false);
    s.photos[0].edit.lights[1].strength = 99;
    record_undo_step(s, 2.0, false, false);
    s.selected_light = 0;
    undo_or_redo(s, UndoDirection::Undo);
    EXPECT_EQ(s.selected_light, 1u);
    // Undoing the adding of all three leaves no light: the selection is limited to 0.
    s.selected_light = 2;
    undo_or_redo(s, UndoDirection::Undo);
    EXPECT_TRUE(s.photos[0].edit.lights.empty());
    EXPECT_EQ(s.selected_light, 0u);
}

TEST_F(Undo, PasteOntoFivePhotosIsOneStep) {
    open(5);
    add_light(0, 0.3f);
    record_undo_step(s, 1.0, false, false);
    s.clipboard_lights = {light_at(0.5f, 2.0f)};
    s.clipboard_lights[0].in_front = 1.0f;
    for (PhotoEntry& p : s.photos) p.selected = true;
    paste_lights(s);
    EXPECT_EQ(s.status, "Pasted onto 5 photos");
    record_undo_step(s, 2.0, false, false);
    ASSERT_EQ(s.undo.back().size(), 5u);
    undo_or_redo(s, UndoDirection::Undo);
    EXPECT_EQ(s.photos[0].edit.lights.size(), 1u);
    for (int i = 1; i < 5; ++i) EXPECT_TRUE(s.photos[i].edit.lights.empty());
}

TEST_F(Undo, KeepsAtMostFiveHundredSteps) {
    open(1);
    add_light(0, 0.1f);
    for (int i = 0; i < 501; ++i) {
        s.photos[0].edit.lights[0].strength = static_cast<float>(i + 100);
        record_undo_step(s, 1.0 + i, false, false);
    }
    ASSERT_EQ(s.undo.size(), kMaxUndoSteps);
    // The oldest (adding the light) is gone: the bottom step holds strength 100.
    EXPECT_EQ(s.undo.front()[0].edit.lights.size(), 1u);
    EXPECT_EQ(s.undo.front()[0].edit.lights[0].strength, 100);
}

// Each step holds whole edits: with 100,000 lights the steps together stay within their bytes,
// and the newest steps are the ones kept.
TEST_F(Undo, AnEditOfManyLightsKeepsFewerStepsWithinTheirBytes) {
    open(1);
    Edit& e = s.photos[0].edit;
    for (uint32_t k = 1; k <= 100000; ++k) {
        Light l = light_at(0.5f, 2.0f);
        l.id = k;
        l.name = "Light " + std::to_string(k);
        e.lights.push_back(l);
        e.tree.push_back(Node::light(k));
    }
    for (int i = 0; i < 40; ++i) {
        s.photos[0].edit.stops = float(i) / 10.0f;
        record_undo_step(s, 1.0 + i, false, false);
    }
    std::size_t held = 0;
    for (const UndoStep& step : s.undo) held += undo_step_bytes(step);
    EXPECT_LE(held, kMaxUndoBytes);
    ASSERT_GE(s.undo.size(), 2u);
    EXPECT_LT(s.undo.size(), 40u);
    EXPECT_EQ(s.undo.back()[0].edit.stops, 3.8f);
    undo_or_redo(s, UndoDirection::Undo);
    EXPECT_EQ(s.photos[0].edit.stops, 3.8f);
    EXPECT_EQ(s.photos[0].edit.lights.size(), 100000u);
}

TEST_F(Undo, EmptyStacksSayNothingTo) {
    undo_or_redo(s, UndoDirection::Undo);
    EXPECT_EQ(s.status, "Nothing to undo");
    undo_or_redo(s, UndoDirection::Redo);
    EXPECT_EQ(s.status, "Nothing to redo");
}

TEST_F(Undo, NewStepEmptiesRedo) {
    open(1);
    add_light(0, 0.1f);
    record_undo_step(s, 1.0, false, false);
    undo_or_redo(s, UndoDirection::Undo);
    EXPECT_EQ(s.redo.size(), 1u);
    add_light(0, 0.7f);
    record_undo_step(s, 2.0, false, false);
    EXPECT_TRUE(s.redo.empty());
}

TEST_F(Undo, UndoSettlesPastedLightsOnTheShownPhoto) {
    open(1);
    show(0, flat_copy(4.0f));
    Light pasted = light_at(0.5f, 9.0f);
    pasted.in_front = 1.5f;
    s.photos[0].edit.lights.push_back(pasted);
    s.photos[0].edit.tree.push_back(Node::light(7));
    s.photos[0].edit.lights.back().id = 7;
    record_undo_step(s, 1.0, false, false);
    undo_or_redo(s, UndoDirection::Undo);
    undo_or_redo(s, UndoDirection::Redo);
    ASSERT_EQ(s.photos[0].edit.lights.size(), 1u);
    EXPECT_FALSE(s.photos[0].edit.lights[0].in_front);
    EXPECT_FLOAT_EQ(s.photos[0].edit.lights[0].z, 2.5f);
}

}  // namespace
}  // namespace qm::testing
