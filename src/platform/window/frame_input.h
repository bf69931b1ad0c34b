// Everything the application reads about one frame's input, and the item helpers built on it.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "platform/window/click_tracker.h"
#include "platform/window/keys.h"
#include "platform/window/raw_input.h"

namespace qm {

// Everything the application reads about this frame's input.
struct FrameInput {
    double time = 0;
    double dt = 0;
    std::vector<InputEvent> events;
    std::vector<std::string> dropped_files;
    bool focused = false;
    bool focus_gained = false;
    Modifiers modifiers;
    std::optional<ImVec2> pointer;  // absent while the pointer is outside the window
    ClickTracker clicks;

    const ButtonState& button(MouseButton b) const { return clicks.state(b); }
    bool any_button_down() const { return clicks.any_down(); }
    // A press of the key this frame (repeats included when asked), with the modifiers it carried.
    bool key_pressed(Key key, bool include_repeats = false) const;
    bool copy_requested() const;
    // The text of the first paste command this frame, if any.
    std::optional<std::string> paste_requested() const;
};

// ImGui item helpers built on the click helper.
// The last item was clicked with the button this frame: the press and the release both on it.
bool item_clicked(const FrameInput& in, MouseButton b = MouseButton::Primary);
// The primary button was double-clicked this frame inside rect, clipped to the current window's
// visible area.
bool double_clicked_in(const FrameInput& in, ImVec2 min, ImVec2 max);

}  // namespace qm
