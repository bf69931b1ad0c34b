// The raw input events of a frame, as the window collects them.
#pragma once
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <imgui.h>

#include "platform/window/keys.h"

namespace qm {

// One raw input event, in the order it happened.
struct PointerMoved {
    ImVec2 pos;
};
struct PointerButton {
    ImVec2 pos;
    MouseButton button = MouseButton::Primary;
    bool pressed = false;
    Modifiers modifiers;
};
struct PointerGone {};
struct KeyPress {
    Key key = Key::None;
    bool pressed = true;
    bool repeat = false;
    Modifiers modifiers;
    // False for presses made up by a script: those are released again in the next frame.
    bool physical = false;
};
struct ModifiersChanged {
    Modifiers modifiers;
};
struct CopyCommand {};
struct PasteCommand {
    std::string text;
};
struct TextInput {
    std::string text;
};
// Wheel movement in lines.
struct MouseWheel {
    ImVec2 delta;
    Modifiers modifiers;
};
struct WindowFocus {
    bool focused = true;
};

using InputEvent = std::variant<PointerMoved, PointerButton, PointerGone, KeyPress, ModifiersChanged,
                                CopyCommand, PasteCommand, TextInput, MouseWheel, WindowFocus>;

// What the window collected since the last frame; the raw-input hook may add events.
struct RawInput {
    std::optional<double> time;  // seconds since the window toolkit started
    std::vector<InputEvent> events;
    // When events happened, by index, where known (NaN or missing: with the frame). Clicks are
    // timed by it, so a scripted double-click played over slow frames stays one.
    std::vector<double> event_times;
    bool focused = false;
    std::vector<std::string> dropped_files;

    // Appends an event (out of line: g++ 12 warns falsely when variants are pushed inline).
    void add(InputEvent e);
    // ... that happened at `time`.
    void add(InputEvent e, double time);
};

}  // namespace qm
