// Raw input of a frame, the key set, the click helper and the glue that feeds ImGui's input state.
#pragma once
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <imgui.h>

struct GLFWwindow;

namespace qm {

// Pointer travel (points) after which a press becomes a drag and no longer counts as a click.
inline constexpr float kDragThreshold = 6.0f;
// Two clicks whose releases lie at most this far apart in time make a double-click.
inline constexpr double kDoubleClickTime = 0.3;
// ... and whose releases lie at most this far apart in space (points).
inline constexpr float kDoubleClickDistance = 6.0f;
// The longest press that still counts as a click: unlimited.
inline constexpr double kMaxClickDuration = std::numeric_limits<double>::infinity();

// Pointer shapes ImGui 1.86 lacks, asked for with ImGui::SetMouseCursor like its own; the window
// shows them through GLFW.
inline constexpr ImGuiMouseCursor kCursorCrosshair = ImGuiMouseCursor_COUNT;
inline constexpr ImGuiMouseCursor kCursorGrab = ImGuiMouseCursor_COUNT + 1;      // an open hand
inline constexpr ImGuiMouseCursor kCursorGrabbing = ImGuiMouseCursor_COUNT + 2;  // a closed hand

enum class MouseButton : std::uint8_t { Primary, Secondary, Middle };
inline constexpr int kMouseButtons = 3;

// Held modifiers. `command` is the platform's command key, which is Ctrl here.
struct Modifiers {
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    bool mac_cmd = false;
    bool command = false;
    bool any() const { return alt || ctrl || shift || mac_cmd || command; }
    bool operator==(const Modifiers&) const = default;
};

// The toolkit's key set. The values double as indices into ImGui's KeysDown array.
enum class Key : std::uint16_t {
    None = 0,
    A = 1, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0 = 30, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    Enter = 50, Escape, Tab, Backspace, Insert, Delete, Home, End, PageUp, PageDown,
    ArrowLeft, ArrowRight, ArrowUp, ArrowDown, Space, Minus, PlusEquals,
    F1 = 80, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Count = 100
};

// "A", "7", "Enter", "ArrowLeft"...; letters in either case. None for an unknown name.
Key key_from_name(std::string_view name);
// The name key_from_name reads back ("A", "Num7" reads as "7").
std::string_view key_name(Key key);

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

// Turns the raw input of each frame into ImGui's input state and the frame's FrameInput.
// ImGui 1.86 samples button and key state once per frame, so a press and a release of the same
// button in one frame would vanish; such events wait for the next frame instead (see carry()).
class InputGlue {
public:
    // Installs the ImGui key map and click settings on io.
    explicit InputGlue(ImGuiIO& io);

    // Applies carried events and then raw's events to io (call before ImGui::NewFrame).
    // display_size is the window's inner size in points.
    void begin_frame(ImGuiIO& io, RawInput raw, ImVec2 display_size);
    const FrameInput& frame() const { return frame_; }
    FrameInput& frame() { return frame_; }
    // True when events are waiting for the next frame: the loop must run it at once.
    bool has_carry() const { return !carry_.empty(); }

private:
    // `time`: when the event came in; a carried event keeps the time of the frame it came with,
    // so slow frames that spread a double-click's events do not stretch it past kDoubleClickTime.
    void apply(ImGuiIO& io, const InputEvent& e, double time);
    FrameInput frame_;
    std::vector<std::pair<InputEvent, double>> carry_;
    std::optional<double> last_time_;
    std::array<bool, kMouseButtons> mouse_down_{};
    std::array<bool, static_cast<int>(Key::Count)> key_down_{};
    std::vector<Key> taps_;  // script presses to release in the next frame
};

// Collects GLFW callbacks into the pending RawInput of a window.
class GlfwInputCollector {
public:
    // Sets the window's user pointer to this collector and installs every callback.
    void install(GLFWwindow* window);
    // Hands over what was collected and starts a new list.
    RawInput take(double time);
    bool has_pending() const { return !pending_.events.empty() || !pending_.dropped_files.empty(); }

    bool framebuffer_resized = false;
    bool refresh_requested = false;

    // Callbacks (public so the C trampolines can reach them).
    void on_cursor(double x, double y);
    void on_enter(bool entered);
    void on_button(int button, int action, int mods);
    void on_scroll(double dx, double dy);
    void on_key(int key, int scancode, int action, int mods);
    void on_char(unsigned int codepoint);
    void on_focus(bool focused);
    void on_drop(int count, const char** paths);

private:
    GLFWwindow* window_ = nullptr;
    RawInput pending_;
    ImVec2 pointer_{0, 0};
    Modifiers modifiers_;
    bool focused_ = false;
};

// Key set mapping used by the GLFW collector (exposed for tests).
Key key_from_glfw(int glfw_key);
Modifiers modifiers_from_glfw(int mods);

// ImGui item helpers built on the click helper.
// The last item was clicked with the button this frame: the press and the release both on it.
bool item_clicked(const FrameInput& in, MouseButton b = MouseButton::Primary);
// The primary button was double-clicked this frame inside rect, clipped to the current window's
// visible area.
bool double_clicked_in(const FrameInput& in, ImVec2 min, ImVec2 max);

}  // namespace qm
