// Click, drag and double-click state per mouse button, from the frame's pointer events.
#pragma once
#include <array>
#include <limits>

#include <imgui.h>

#include "platform/window/keys.h"

namespace qm {

// Pointer travel (points) after which a press becomes a drag and no longer counts as a click.
inline constexpr float kDragThreshold = 6.0f;
// Two clicks whose releases lie at most this far apart in time make a double-click.
inline constexpr double kDoubleClickTime = 0.3;
// ... and whose releases lie at most this far apart in space (points).
inline constexpr float kDoubleClickDistance = 6.0f;
// The longest press that still counts as a click: unlimited.
inline constexpr double kMaxClickDuration = std::numeric_limits<double>::infinity();

// Click, drag and double-click state of one button in the current frame.
struct ButtonState {
    bool down = false;
    bool pressed = false;         // went down this frame
    bool released = false;        // went up this frame
    bool clicked = false;         // released without having been dragged
    bool double_clicked = false;  // a click that completed a double-click
    bool drag_started = false;    // travel passed kDragThreshold this frame
    bool dragging = false;        // down and past kDragThreshold
    ImVec2 press_pos{0, 0};
    ImVec2 release_pos{0, 0};
    double press_time = 0;
};

// The one click helper: feed it the frame's pointer events, ask it per button.
// A click counts on release however long the press took (unless max_click_duration says
// otherwise), as long as the pointer never moved past kDragThreshold from the press.
class ClickTracker {
public:
    double max_click_duration = kMaxClickDuration;

    void begin_frame();
    void pointer_moved(ImVec2 pos);
    void button(MouseButton b, bool pressed, ImVec2 pos, double time);
    // Forget presses in progress (window lost the focus or the pointer left while nothing is held).
    void cancel();

    const ButtonState& state(MouseButton b) const { return buttons_[static_cast<int>(b)]; }
    bool any_down() const;

private:
    struct Memory {
        bool could_be_click = false;
        bool have_last_click = false;
        double last_click_time = 0;
        ImVec2 last_click_pos{0, 0};
    };
    std::array<ButtonState, kMouseButtons> buttons_{};
    std::array<Memory, kMouseButtons> memory_{};
};

}  // namespace qm
