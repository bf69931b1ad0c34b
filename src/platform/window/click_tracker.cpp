// The click helper: presses, releases, clicks, drags and double-clicks of each button.
#include "platform/window/click_tracker.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

float distance(ImVec2 a, ImVec2 b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

int button_index(MouseButton b) {
    return static_cast<int>(b);
}

}  // namespace

// Clears only the one-frame flags; down, dragging, the press data and memory_ carry over, so a
// press may span many frames. Call it ahead of the frame's events, or it wipes what they set.
void ClickTracker::begin_frame() {
    for (auto& b : buttons_) {
        b.pressed = b.released = b.clicked = b.double_clicked = b.drag_started = false;
    }
}

void ClickTracker::pointer_moved(ImVec2 pos) {
    for (int i = 0; i < kMouseButtons; ++i) {
        ButtonState& b = buttons_[i];
        // Skipping a button already dragging makes drag_started fire once per press. Travel of
        // exactly 6 points is still no drag.
        if (!b.down || b.dragging) continue;
        if (distance(pos, b.press_pos) > kDragThreshold) {
            memory_[i].could_be_click = false;
            b.dragging = true;
            b.drag_started = true;
        }
    }
}

void ClickTracker::button(MouseButton which, bool pressed, ImVec2 pos, double time) {
    // Applies the event's own position first: a press at (0,0) released at (10,0) with no move
    // between becomes a drag, not a click.
    pointer_moved(pos);
    const int i = button_index(which);
    ButtonState& b = buttons_[i];
    Memory& m = memory_[i];
    if (pressed) {
        // A repeated press keeps the first position and time.
        if (b.down) return;
        b.down = true;
        b.pressed = true;
        b.press_pos = pos;
        b.press_time = time;
        b.dragging = false;
        m.could_be_click = true;
        return;
    }
    if (!b.down) return;
    b.down = false;
    b.released = true;
    b.release_pos = pos;
    b.dragging = false;
    // A drag or an overlong press also breaks the pair, so click, drag, click gives no
    // double-click.
    if (!m.could_be_click || time - b.press_time > max_click_duration) {
        m.have_last_click = false;
        return;
    }
    m.could_be_click = false;
    b.clicked = true;
    // Time runs from release to release: 1.00 then 1.25 makes a pair, 1.00 then 1.35 does not.
    if (m.have_last_click && time - m.last_click_time <= kDoubleClickTime &&
        distance(pos, m.last_click_pos) <= kDoubleClickDistance) {
        b.double_clicked = true;
        m.have_last_click = false;  // a third click starts a new pair
    } else {
        m.have_last_click = true;
        m.last_click_time = time;
        m.last_click_pos = pos;
    }
}

// Sets no released flag, and the real release arriving later is ignored because down is already
// false.
void ClickTracker::cancel() {
    for (int i = 0; i < kMouseButtons; ++i) {
        buttons_[i].down = false;
        buttons_[i].dragging = false;
        memory_[i].could_be_click = false;
        memory_[i].have_last_click = false;
    }
}

bool ClickTracker::any_down() const {
    return std::any_of(buttons_.begin(), buttons_.end(), [](const ButtonState& b) { return b.down; });
}

}  // namespace qm
