// The editor's panels driven headless with injected input.
#include <gtest/gtest.h>

#include "tree.h"
#include "ui_controls.h"
#include "ui_editor.h"
#include "window_imgui_fixture.h"

using namespace qm;
using namespace qm::testing;

namespace {

// Pins the window at the origin with a fixed size, because the tests press at hard-coded points.
// NoMove keeps a drag inside it from shifting the window itself.
void in_window(const std::function<void()>& draw) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(400, 600));
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
    draw();
    ImGui::End();
}

// Plays pointer steps one frame each, 50 ms apart.
void play(HeadlessUi& ui, double& t, const std::vector<InputEvent>& steps, const std::function<void()>& draw) {
    // One event per frame lets the panel see a press, each move and the release separately. The
    // caller's clock advances too, so a later call continues from there.
    for (const InputEvent& e : steps) {
        t += 0.05;
        ui.frame(t, {e}, [&] { in_window(draw); });
    }
    // Idle frames let the panel react to the last event before the caller checks state.
    for (int i = 0; i < 3; ++i) {
        t += 0.05;
        ui.frame(t, {}, [&] { in_window(draw); });
    }
}

Light light(uint32_t id, const char* name) {
    Light l = default_light();
    l.id = id;
    l.name = name;
    return l;
}

}  // namespace

TEST(EditorUi, DoubleClickResetsOnTheTrackOnly) {
    HeadlessUi ui;
    double t = 0;
    float value = 42;
    SliderSpec spec{0, 100, Scale::Linear, 1e-6f, 0};
    SliderOptions opt;
    // 20 differs from the starting 42 and from the roughly 33 that a press at x = 60 would set, so
    // reaching it proves the reset.
    opt.reset = 20;
    auto draw = [&] { slider_row(ui.in(), "s", "Strength", value, spec, opt); };
    // A frame without input lays the row out first, so the pointer has something to hit.
    ui.frame(t, {}, [&] { in_window(draw); });
    // The value field starts right of the 150-point track.
    float field_x = 8 + kTrackWidth + 20;
    play(ui, t, {move_to(field_x, 15), press(field_x, 15), release(field_x, 15), press(field_x, 15), release(field_x, 15)}, draw);
    EXPECT_EQ(value, 42);
    play(ui, t, {move_to(60, 15), press(60, 15), release(60, 15), press(60, 15), release(60, 15)}, draw);
    EXPECT_EQ(value, 20);
    // A single press on the track moves the value to the pointer instead.
    play(ui, t, {move_to(8 + 7 + 136 * 0.75f, 15), press(8 + 7 + 136 * 0.75f, 15), release(8 + 7 + 136 * 0.75f, 15)}, draw);
    // The track starts at 8 and has 7 points of inset at each end, leaving 136 of 150 usable.
    // Three quarters along is x = 117, which reads 75.
    EXPECT_NEAR(value, 75, 0.5);
}

TEST(EditorUi, DraggingARowOntoALightMakesAGroup) {
    HeadlessUi ui;
    double t = 0;
    Shell s;
    PhotoEntry p;
    p.edit.lights = {light(1, "A"), light(2, "B")};
    p.edit.tree = {Node::light(1), Node::light(2)};
    s.photos.push_back(p);
    EditorMemory mem;
    auto draw = [&] { light_list(s, mem, ui.in(), 0); };
    ui.frame(t, {}, [&] { in_window(draw); });
    // Rows follow the header and the add-light button.
    const float row0 = 8 + ImGui::GetFrameHeight() + 4 + 28 + 4;
    // Rows are 25 points apart, and 12 more reaches a row's middle.
    const float mid0 = row0 + 12, mid1 = row0 + 25 + 12;
    play(ui, t,
         {move_to(100, mid1), press(100, mid1), move_to(100, mid1 - 10), move_to(100, mid0 + 2), move_to(100, mid0),
          release(100, mid0)},
         draw);
    const Edit& e = s.photos[0].edit;
    ASSERT_EQ(e.tree.size(), 1u);
    const Group* g = e.tree[0].as_group();
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->items.size(), 2u);
    // The light dropped on comes first and the dragged one second.
    EXPECT_EQ(g->items[0].id(), 1u);
    EXPECT_EQ(g->items[1].id(), 2u);
    EXPECT_EQ(s.renaming.id, g->id);
    EXPECT_NE(s.renaming.state, RenameState::Idle);  // its name box is open
    EXPECT_FALSE(s.list_drag.has_value());
}

TEST(EditorUi, ClickSelectsAndEscapeCancelsADrag) {
    HeadlessUi ui;
    double t = 0;
    Shell s;
    PhotoEntry p;
    p.edit.lights = {light(1, "A"), light(2, "B")};
    p.edit.tree = {Node::light(1), Node::light(2)};
    s.photos.push_back(p);
    EditorMemory mem;
    auto draw = [&] { light_list(s, mem, ui.in(), 0); };
    ui.frame(t, {}, [&] { in_window(draw); });
    const float row0 = 8 + ImGui::GetFrameHeight() + 4 + 28 + 4;
    const float mid1 = row0 + 25 + 12;
    play(ui, t, {move_to(150, mid1), press(150, mid1), release(150, mid1)}, draw);
    // This is an index into the lights, not an id: B has id 2 but index 1.
    EXPECT_EQ(s.selected_light, 1u);
    // Escape arrives with the button still down, so the later move and release over A's row would
    // drop B there if the drag were still alive.
    play(ui, t,
         {press(150, mid1), move_to(150, mid1 - 20), KeyPress{Key::Escape, true, false, {}, true}, move_to(150, row0 + 5),
          release(150, row0 + 5)},
         draw);
    // Two top-level nodes rule out a new group, and B still being second rules out a reorder.
    EXPECT_EQ(s.photos[0].edit.tree.size(), 2u);  // nothing moved
    EXPECT_EQ(s.photos[0].edit.tree[1].id(), 2u);
}
