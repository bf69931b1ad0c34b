// The click helper, the key names and the input glue, driven through headless ImGui frames.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include "platform/window/click_tracker.h"
#include "platform/window/frame_input.h"
#include "platform/window/glfw_input_collector.h"
#include "platform/window/input_glue.h"
#include "platform/window/keys.h"
#include "platform/window/raw_input.h"
#include "support/imgui_frames.h"

namespace qm {
namespace {

using testing::HeadlessUi;
using testing::move_to;
using testing::press;
using testing::release;

// Replays pointer, key, text, wheel and focus events against the click tracker, the key names, the
// GLFW collector and the glue that feeds ImGui. Most tests hand over one raw event list with a
// time for each frame, then look at the frame's input, at ImGui's state or at what a small drawn
// window saw. Events that cannot share a frame are carried into the next, so tests run further
// empty frames until they have been delivered. Times are given by hand, which keeps click spacing
// independent of the machine's speed.
struct Step {
    double t;
    bool pressed;  // false: release
    float x, y;
};

// One row of the click table: a label for failure messages, the button edges in time order and the
// flags wanted at the end.
struct ClickCase {
    const char* what;
    std::vector<Step> steps;
    // Expected at the last step.
    bool clicked;
    bool double_clicked;
};

TEST(ClickTracker, ClicksDragsAndDoubleClicks) {
    // The wobble moves 4 and 3 points, a distance of 5, and stays a click. The good pair is
    // released 0.15 s and 1 point apart; the late pair is 0.5 s apart, which is already too long.
    // A completed double click uses up both of its clicks, so a third one starts afresh.
    const ClickCase cases[] = {
        {"quick click", {{0, true, 10, 10}, {0.05, false, 10, 10}}, true, false},
        {"press held for a minute still clicks", {{0, true, 10, 10}, {60, false, 10, 10}}, true, false},
        {"small wobble within the threshold", {{0, true, 10, 10}, {0.1, false, 14, 13}}, true, false},
        {"released past the threshold is a drag", {{0, true, 10, 10}, {0.1, false, 10 + kDragThreshold + 1, 10}},
         false, false},
        {"two clicks close in time and space",
         {{0, true, 10, 10}, {0.05, false, 10, 10}, {0.15, true, 11, 10}, {0.2, false, 11, 10}},
         true, true},
        {"second click too late",
         {{0, true, 10, 10}, {0.05, false, 10, 10}, {0.5, true, 10, 10}, {0.55, false, 10, 10}},
         true, false},
        {"second click too far away",
         {{0, true, 10, 10}, {0.05, false, 10, 10}, {0.1, true, 40, 10}, {0.15, false, 40, 10}},
         true, false},
        {"third click starts a new pair",
         {{0, true, 10, 10}, {0.05, false, 10, 10}, {0.1, true, 10, 10}, {0.15, false, 10, 10},
          {0.2, true, 10, 10}, {0.25, false, 10, 10}},
         true, false},
        {"a drag between clicks breaks the pair",
         {{0, true, 10, 10}, {0.05, false, 10, 10}, {0.1, true, 10, 10}, {0.12, false, 40, 10},
          {0.15, true, 10, 10}, {0.2, false, 10, 10}},
         true, false},
    };
    for (const auto& c : cases) {
        ClickTracker t;
        for (const auto& s : c.steps) {
            // Every step gets its own frame, which clears the one-frame flags; what is read after
            // the loop belongs to the last step alone.
            t.begin_frame();
            t.button(MouseButton::Primary, s.pressed, ImVec2(s.x, s.y), s.t);
        }
        const ButtonState& b = t.state(MouseButton::Primary);
        EXPECT_EQ(b.clicked, c.clicked) << c.what;
        EXPECT_EQ(b.double_clicked, c.double_clicked) << c.what;
        EXPECT_FALSE(b.down) << c.what;
    }
}

TEST(ClickTracker, DragStartsOncePastThresholdAndButtonsAreSeparate) {
    ClickTracker t;
    t.begin_frame();
    t.button(MouseButton::Secondary, true, ImVec2(0, 0), 0);
    t.begin_frame();
    t.pointer_moved(ImVec2(kDragThreshold - 1, 0));
    EXPECT_FALSE(t.state(MouseButton::Secondary).dragging);
    t.begin_frame();
    t.pointer_moved(ImVec2(kDragThreshold + 1, 0));
    // drag_started holds for the frame that crosses the threshold, while dragging lasts as long as
    // the drag does.
    EXPECT_TRUE(t.state(MouseButton::Secondary).drag_started);
    EXPECT_TRUE(t.state(MouseButton::Secondary).dragging);
    EXPECT_FALSE(t.state(MouseButton::Primary).down);
    t.begin_frame();
    t.pointer_moved(ImVec2(0, 0));  // back at the start: still a drag
    EXPECT_FALSE(t.state(MouseButton::Secondary).drag_started);
    t.button(MouseButton::Secondary, false, ImVec2(0, 0), 0.3);
    EXPECT_TRUE(t.state(MouseButton::Secondary).released);
    // The release is exactly where the press was, yet it is no click: once past the threshold, a
    // press stays a drag.
    EXPECT_FALSE(t.state(MouseButton::Secondary).clicked);
}

TEST(ClickTracker, LimitedClickDurationWhenAsked) {
    ClickTracker t;
    // Without this limit a press held for a minute still clicks, as the table above shows. Here
    // 0.8 s is over the 0.5 s allowed.
    t.max_click_duration = 0.5;
    t.button(MouseButton::Primary, true, ImVec2(0, 0), 0);
    t.begin_frame();
    t.button(MouseButton::Primary, false, ImVec2(0, 0), 0.8);
    EXPECT_FALSE(t.state(MouseButton::Primary).clicked);
}

TEST(KeyNames, ReadBackAndUnknown) {
    EXPECT_EQ(key_from_name("z"), Key::Z);
    EXPECT_EQ(key_from_name("Z"), Key::Z);
    EXPECT_EQ(key_from_name("7"), Key::Num7);
    EXPECT_EQ(key_from_name("PageDown"), Key::PageDown);
    EXPECT_EQ(key_from_name("ArrowLeft"), Key::ArrowLeft);
    EXPECT_EQ(key_from_name("Escape"), Key::Escape);
    // Single letters match in either case, but longer names must be spelled exactly.
    EXPECT_EQ(key_from_name("escape"), Key::None);
    EXPECT_EQ(key_from_name(""), Key::None);
    EXPECT_EQ(key_from_name("ctrl+z"), Key::None);
    // Keys without a name are skipped. Two keys sharing one name would fail here, since the name
    // can read back as only one of them.
    for (int k = 1; k < static_cast<int>(Key::Count); ++k) {
        const Key key = static_cast<Key>(k);
        const auto name = key_name(key);
        if (!name.empty()) {
            EXPECT_EQ(key_from_name(name), key) << name;
        }
    }
}

// A button at a known place in a window at the top-left.
struct ButtonWindow {
    // ImGui's own answer, kept beside the helper's so that a test can compare the two.
    bool pressed = false;
    bool helper_clicked = false;
    ImVec2 min, max;
    void operator()(const FrameInput& in) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 200));
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
        // With the window at the origin, the button covers x 50 to 150 and y 50 to 90; the tests
        // aim their clicks by these numbers.
        ImGui::SetCursorPos(ImVec2(50, 50));
        pressed = ImGui::Button("Press me", ImVec2(100, 40));
        // The helper and the rectangle calls below refer to the last item drawn, so they must come
        // right after the button.
        helper_clicked = item_clicked(in);
        min = ImGui::GetItemRectMin();
        max = ImGui::GetItemRectMax();
        ImGui::End();
    }
};

TEST(InputGlue, PressAndReleaseInOneFrameStillClickAButton) {
    HeadlessUi ui;
    ButtonWindow w;
    auto draw = [&] { w(ui.in()); };
    // The window has to be drawn once before the click, because ImGui looks for the hovered window
    // among those it already knows.
    ui.frame(0.0, {move_to(100, 70)}, draw);
    // ImGui sees one button state per frame, so a press and release applied together would look as
    // if nothing had happened.
    ui.frame(0.016, {press(100, 70), release(100, 70)}, draw);
    EXPECT_TRUE(ui.glue().has_carry()) << "the release must wait for the next frame";
    EXPECT_FALSE(w.pressed);
    EXPECT_TRUE(ui.in().button(MouseButton::Primary).pressed);
    // No new events: this frame exists to deliver the release that was carried over.
    ui.frame(0.017, {}, draw);
    EXPECT_FALSE(ui.glue().has_carry());
    EXPECT_TRUE(w.pressed);
    EXPECT_TRUE(w.helper_clicked);
    EXPECT_TRUE(ui.in().button(MouseButton::Primary).clicked);
}

TEST(InputGlue, MoveAfterPressWaitsSoThePressLandsWhereItHappened) {
    HeadlessUi ui;
    ButtonWindow w;
    auto draw = [&] { w(ui.in()); };
    ui.frame(0.0, {}, draw);
    ui.frame(0.1, {press(100, 70), move_to(400, 400)}, draw);
    // Had the move been applied together with the press, ImGui would have seen the press at 400,
    // 400, away from the button.
    EXPECT_EQ(ImGui::GetIO().MousePos.x, 100);
    ASSERT_TRUE(ui.in().pointer);
    EXPECT_EQ(ui.in().pointer->x, 100);
    ui.frame(0.2, {}, draw);
    EXPECT_EQ(ImGui::GetIO().MousePos.x, 400);
}

TEST(InputGlue, DragOffTheButtonIsNoClickForTheHelper) {
    HeadlessUi ui;
    ButtonWindow w;
    auto draw = [&] { w(ui.in()); };
    ui.frame(0.0, {move_to(60, 60)}, draw);
    ui.frame(0.1, {press(60, 60)}, draw);
    ui.frame(0.2, {move_to(90, 70)}, draw);  // 30 points: a drag, still over the button
    EXPECT_TRUE(ui.in().button(MouseButton::Primary).drag_started);
    ui.frame(0.3, {release(90, 70)}, draw);
    // A plain ImGui button counts a release over itself as a click. The helper goes by the
    // tracker, for which this press has become a drag.
    EXPECT_FALSE(w.helper_clicked);
    EXPECT_FALSE(ui.in().button(MouseButton::Primary).clicked);
}

// A handle that follows the pointer while it is dragged, as the photo view's lights do.
struct DragHandle {
    // The centre of the handle in screen points; the 26-point square is drawn from 13 points up
    // and left of it.
    ImVec2 at{60, 60};
    void operator()(const FrameInput& in) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(800, 600));
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorScreenPos(ImVec2(at.x - 13, at.y - 13));
        ImGui::InvisibleButton("h", ImVec2(26, 26));
        // An active item stays active when the pointer leaves its square, so fast moves are still
        // followed. The new position shows in the next frame, since the square is already placed
        // in this one.
        if (ImGui::IsItemActive() && in.button(MouseButton::Primary).dragging && in.pointer) at = *in.pointer;
        ImGui::End();
    }
};

TEST(InputGlue, AQuickDragEndsWhereTheButtonWasReleased) {
    // However the events fall into frames, the last movement before the release is seen with
    // the button held.
    struct Case {
        const char* what;
        // Each inner list holds the raw events that arrive together for one frame.
        std::vector<std::vector<InputEvent>> frames;
    };
    const std::vector<Case> cases = {
        {"a flick in one frame", {{press(60, 60), move_to(120, 60), move_to(260, 60), release(260, 60)}}},
        {"moves and release together", {{press(60, 60)}, {move_to(100, 60), move_to(260, 60), release(260, 60)}}},
        {"a last move with the release", {{press(60, 60)}, {move_to(150, 60)}, {move_to(260, 60), release(260, 60)}}},
    };
    for (const Case& c : cases) {
        HeadlessUi ui;
        DragHandle h;
        auto draw = [&] { h(ui.in()); };
        ui.frame(0.0, {move_to(60, 60)}, draw);
        double t = 0.1;
        // If the release were applied along with the move to 260, the handle would no longer be
        // active in that frame and would stop short of the release point.
        for (const auto& events : c.frames) {
            ui.frame(t, events, draw);
            t += 0.5;  // slow frames
        }
        // Runs empty frames until the glue has delivered everything. The bound of 8 ends the loop
        // even if the carry never empties, and the next check then reports it.
        for (int i = 0; i < 8 && ui.glue().has_carry(); ++i, t += 0.5) ui.frame(t, {}, draw);
        EXPECT_FALSE(ui.glue().has_carry()) << c.what;
        EXPECT_FALSE(ui.in().any_button_down()) << c.what;
        EXPECT_EQ(h.at.x, 260) << c.what;
        EXPECT_EQ(h.at.y, 60) << c.what;
    }
}

TEST(InputGlue, DoubleClickReportedOnTheCompletingRelease) {
    HeadlessUi ui;
    bool dbl = false;
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 200));
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
        dbl = double_clicked_in(ui.in(), ImVec2(20, 20), ImVec2(120, 60));
        ImGui::End();
    };
    ui.frame(0.0, {move_to(50, 40)}, draw);
    // All four edges in one raw list: the glue spreads them over four frames.
    ui.frame(0.01, {press(50, 40), release(50, 40), press(50, 40), release(50, 40)}, draw);
    // The first entry is the frame that received all four edges and applied only the first press.
    std::vector<bool> seen{dbl};
    // Three frames deliver the remaining edges; the fourth shows that the report lasts a single
    // frame.
    for (int i = 0; i < 4; ++i) {
        ui.frame(0.02 + i * 0.01, {}, draw);
        seen.push_back(dbl);
    }
    EXPECT_EQ(seen, (std::vector<bool>{false, false, false, true, false}));
    EXPECT_FALSE(ui.glue().has_carry());

    // Outside the rectangle: no.
    ui.frame(1.0, {press(200, 150)}, draw);
    ui.frame(1.05, {release(200, 150)}, draw);
    ui.frame(1.1, {press(200, 150)}, draw);
    ui.frame(1.15, {release(200, 150)}, draw);
    // The tracker does see a double click; it is the rectangle, 20 to 120 by 20 to 60, that rules
    // out a pointer at 200, 150.
    EXPECT_TRUE(ui.in().button(MouseButton::Primary).double_clicked);
    EXPECT_FALSE(dbl);
}

TEST(InputGlue, ADoubleClickSpreadOverSlowFramesIsTimedByWhenItCameIn) {
    // The four edges arrive together; each later frame takes 0.25 s, so the releases are applied
    // half a second apart, but both happened at 1.0.
    HeadlessUi ui;
    ui.frame(0.0, {move_to(50, 40)});
    ui.frame(1.0, {press(50, 40), release(50, 40), press(50, 40), release(50, 40)});
    bool dbl = false;
    // The releases are applied in the frames at 1.25 and 1.75. Timed by frame they would be 0.5 s
    // apart, too long for a pair.
    for (double t = 1.25; ui.glue().has_carry(); t += 0.25) {
        ui.frame(t, {});
        // Collected over all frames, because the flag is gone again one frame after it is set.
        dbl = dbl || ui.in().button(MouseButton::Primary).double_clicked;
    }
    EXPECT_TRUE(dbl);
    // Events that say when they happened (as scripted steps played late do) are timed by that.
    auto late = [&](double frame_time, InputEvent e, double happened) {
        // The raw input is built by hand here so that the event can carry its own time, apart from
        // the frame's.
        RawInput raw;
        raw.time = frame_time;
        raw.focused = true;
        raw.add(std::move(e), happened);
        ui.glue().begin_frame(ImGui::GetIO(), std::move(raw), ImVec2(800, 600));
        ImGui::NewFrame();
        ImGui::Render();
    };
    late(2.0, press(50, 40), 2.0);
    // The frames with the releases are 0.8 s apart, but the releases happened at 2.05 and 2.15,
    // only 0.1 s apart, and that is what counts.
    late(2.4, release(50, 40), 2.05);
    late(2.8, press(50, 40), 2.1);
    late(3.2, release(50, 40), 2.15);
    EXPECT_TRUE(ui.in().button(MouseButton::Primary).double_clicked);
    // Clicks that really came in 0.5 s apart are two clicks.
    ui.frame(3.3, {});
    ui.frame(4.0, {press(50, 40)});
    // This release and the one at 4.6 are 0.5 s apart in their own times too, so the second is a
    // single click.
    ui.frame(4.1, {release(50, 40)});
    ui.frame(4.5, {press(50, 40)});
    ui.frame(4.6, {release(50, 40)});
    EXPECT_TRUE(ui.in().button(MouseButton::Primary).clicked);
    EXPECT_FALSE(ui.in().button(MouseButton::Primary).double_clicked);
}

TEST(InputGlue, ScriptKeyIsATapAndPhysicalKeyIsHeld) {
    HeadlessUi ui;
    Modifiers ctrl;
    ctrl.ctrl = ctrl.command = true;
    // The values are key, pressed, repeat, modifiers and physical. With physical false no release
    // event will follow, so the glue lets go of the key and of ctrl by itself in the next frame.
    ui.frame(0.0, {KeyPress{Key::Z, true, false, ctrl, false}});
    EXPECT_TRUE(ui.in().key_pressed(Key::Z));
    EXPECT_TRUE(ImGui::GetIO().KeysDown[static_cast<int>(Key::Z)]);
    EXPECT_TRUE(ImGui::GetIO().KeyCtrl);
    ui.frame(0.1, {});
    EXPECT_FALSE(ImGui::GetIO().KeysDown[static_cast<int>(Key::Z)]);
    EXPECT_FALSE(ImGui::GetIO().KeyCtrl) << "a scripted press does not leave ctrl held";
    EXPECT_FALSE(ui.in().key_pressed(Key::Z));

    ui.frame(0.2, {KeyPress{Key::H, true, false, {}, true}});
    // The third value marks an automatic repeat. A plain key_pressed query leaves repeats out;
    // passing true lets them in.
    ui.frame(0.3, {KeyPress{Key::H, true, true, {}, true}});
    EXPECT_TRUE(ImGui::GetIO().KeysDown[static_cast<int>(Key::H)]);
    EXPECT_FALSE(ui.in().key_pressed(Key::H));
    EXPECT_TRUE(ui.in().key_pressed(Key::H, true));
    // A physical key stays down through any number of frames until its own release arrives.
    ui.frame(0.4, {KeyPress{Key::H, false, false, {}, true}});
    EXPECT_FALSE(ImGui::GetIO().KeysDown[static_cast<int>(Key::H)]);
}

TEST(InputGlue, TwoScriptTapsOfOneKeyInARowAreTwoPressesForImGui) {
    HeadlessUi ui;
    int presses = 0;
    auto draw = [&] {
        // With repeat off, ImGui counts a press only when the key goes from up to down. A second
        // tap applied while the first is still down would leave the count at 1.
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false)) ++presses;
    };
    const KeyPress tap{Key::Backspace, true, false, {}, false};
    ui.frame(0.0, {tap}, draw);
    ui.frame(0.1, {tap}, draw);  // the release of the first tap goes first, alone
    EXPECT_TRUE(ui.glue().has_carry());
    // The second tap, held back in the frame before, goes down here; the frame after lets it up.
    ui.frame(0.2, {}, draw);
    ui.frame(0.3, {}, draw);
    EXPECT_EQ(presses, 2);
}

TEST(InputGlue, TypedTextReachesATextField) {
    HeadlessUi ui;
    char buf[64] = "";
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(300, 200));
        ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorPos(ImVec2(10, 10));
        ImGui::SetNextItemWidth(200);
        ImGui::InputText("##t", buf, sizeof buf);
        ImGui::End();
    };
    ui.frame(0.0, {move_to(50, 18)}, draw);
    // Clicking inside the field gives it the keyboard; the release arrives one frame later, so
    // text is sent only after that.
    ui.frame(0.1, {press(50, 18), release(50, 18)}, draw);
    ui.frame(0.2, {}, draw);
    ui.frame(0.3, {TextInput{"Lamp – 2…"}}, draw);
    ui.frame(0.4, {}, draw);
    EXPECT_STREQ(buf, "Lamp – 2…");
    EXPECT_TRUE(ImGui::GetIO().WantTextInput);
    // A character above U+FFFF is left out, not typed as U+FFFD.
    ui.frame(0.5, {TextInput{"\xF0\x9F\x94\xA5\xD7\xA9"}}, draw);
    ui.frame(0.6, {}, draw);
    // Dropping one character must not lose its neighbour: the two-byte letter that followed it is
    // still appended.
    EXPECT_STREQ(buf, "Lamp – 2…\xD7\xA9");
}

TEST(InputGlue, LosingFocusReleasesEverything) {
    HeadlessUi ui;
    Modifiers shift;
    shift.shift = true;
    ui.frame(0.0, {press(10, 10), });
    ui.frame(0.1, {ModifiersChanged{shift}, KeyPress{Key::A, true, false, shift, true}});
    // No release events are sent for the button, the key or shift. Losing focus alone must let
    // them go, because releases made in another window do not arrive here.
    ui.frame(0.2, {WindowFocus{false}});
    EXPECT_FALSE(ui.in().any_button_down());
    EXPECT_FALSE(ui.in().modifiers.shift);
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
    EXPECT_FALSE(ImGui::GetIO().KeysDown[static_cast<int>(Key::A)]);
    ui.frame(0.3, {WindowFocus{true}});
    EXPECT_TRUE(ui.in().focus_gained);
    ui.frame(0.4, {});
    // Gaining focus is reported for one frame only, like the other edges.
    EXPECT_FALSE(ui.in().focus_gained);
}

TEST(InputGlue, WheelCopyPasteAndDroppedFilesReachTheFrame) {
    HeadlessUi ui;
    ImGuiIO& io = ImGui::GetIO();
    // Filled in by hand because dropped files travel beside the event list, not in it.
    RawInput raw;
    raw.time = 0.0;
    raw.focused = true;
    raw.events = {MouseWheel{ImVec2(0.5f, -2), {}}, CopyCommand{}, PasteCommand{"text"}};
    raw.dropped_files = {"/a b/c.jpg", "/d"};
    ui.glue().begin_frame(io, std::move(raw), ImVec2(800, 600));
    // Checked before the frame is rendered, since ImGui resets the wheel when a frame ends. The
    // vertical part goes to MouseWheel, the horizontal part to MouseWheelH.
    EXPECT_EQ(io.MouseWheel, -2);
    EXPECT_EQ(io.MouseWheelH, 0.5f);
    ImGui::NewFrame();
    ImGui::Render();
    EXPECT_TRUE(ui.in().copy_requested());
    ASSERT_TRUE(ui.in().paste_requested());
    EXPECT_EQ(*ui.in().paste_requested(), "text");
    EXPECT_EQ(ui.in().dropped_files, (std::vector<std::string>{"/a b/c.jpg", "/d"}));
    // All of it belongs to that one frame.
    ui.frame(0.1, {});
    EXPECT_FALSE(ui.in().copy_requested());
    EXPECT_FALSE(ui.in().paste_requested());
    EXPECT_TRUE(ui.in().dropped_files.empty());
    EXPECT_EQ(io.MouseWheel, 0);
}

TEST(GlfwCollector, CtrlCIsACopyCommandAndCharactersJoin) {
    GlfwInputCollector c;
    c.on_key(GLFW_KEY_C, 54, GLFW_PRESS, GLFW_MOD_CONTROL);
    // Holding the keys repeats the key press but does not ask for a second copy, which is why four
    // events come out below and not five.
    c.on_key(GLFW_KEY_C, 54, GLFW_REPEAT, GLFW_MOD_CONTROL);
    c.on_char('a');
    c.on_char(0x2026);
    // The collector keeps characters above U+FFFF as four UTF-8 bytes; it is the glue that leaves
    // them out for ImGui.
    c.on_char(0x1F600);
    // The array of pointers is gone once this statement ends, so the collector has to copy the
    // paths during the call.
    c.on_drop(2, std::array<const char*, 2>{"/a b/c.jpg", "/d"}.data());
    RawInput raw = c.take(1.5);
    ASSERT_TRUE(raw.time);
    EXPECT_EQ(*raw.time, 1.5);
    ASSERT_EQ(raw.events.size(), 4u);
    const auto* k = std::get_if<KeyPress>(&raw.events[0]);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->key, Key::C);
    EXPECT_TRUE(k->modifiers.ctrl);
    EXPECT_TRUE(k->physical);
    EXPECT_TRUE(std::holds_alternative<CopyCommand>(raw.events[1]));
    const auto* rep = std::get_if<KeyPress>(&raw.events[2]);
    ASSERT_TRUE(rep);
    EXPECT_TRUE(rep->repeat);
    // The three characters came in one after another with no other event between them, so they
    // form one text event.
    const auto* t = std::get_if<TextInput>(&raw.events[3]);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "a…\xF0\x9F\x98\x80");
    EXPECT_EQ(raw.dropped_files, (std::vector<std::string>{"/a b/c.jpg", "/d"}));
    // Taking the input empties the collector; otherwise the same events would be played again in
    // the next frame.
    EXPECT_TRUE(c.take(2.0).events.empty());
}

}  // namespace
}  // namespace qm
