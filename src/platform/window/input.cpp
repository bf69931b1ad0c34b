// Raw input collection from GLFW, the click helper and the glue that applies input to ImGui.
#include "platform/window/input.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <GLFW/glfw3.h>
#include <imgui_internal.h>

namespace qm {

namespace {

// Turns GLFW callbacks into a queue of input events and replays that queue, one frame at a time,
// into ImGui's IO fields and a click tracker. GlfwInputCollector gathers events until take() hands
// them over; InputGlue::begin_frame puts them behind whatever the previous frame carried over and
// applies them in order, stopping before a second state change. apply() updates ImGui, frame_ and
// ClickTracker together, so all three see the same pointer, buttons and keys. install() has to run
// before events arrive, and the item helpers read the clicks of the frame that begin_frame
// prepared.
struct NamedKey {
    Key key;
    const char* name;
};

// Named keys as scripts and shortcuts spell them.
constexpr NamedKey kNamedKeys[] = {
    {Key::Enter, "Enter"},         {Key::Escape, "Escape"},       {Key::Tab, "Tab"},
    {Key::Backspace, "Backspace"}, {Key::Insert, "Insert"},       {Key::Delete, "Delete"},
    {Key::Home, "Home"},           {Key::End, "End"},             {Key::PageUp, "PageUp"},
    {Key::PageDown, "PageDown"},   {Key::ArrowLeft, "ArrowLeft"}, {Key::ArrowRight, "ArrowRight"},
    {Key::ArrowUp, "ArrowUp"},     {Key::ArrowDown, "ArrowDown"}, {Key::Space, "Space"},
    {Key::Minus, "Minus"},         {Key::PlusEquals, "PlusEquals"}, {Key::F1, "F1"},
    {Key::F2, "F2"},               {Key::F3, "F3"},               {Key::F4, "F4"},
    {Key::F5, "F5"},               {Key::F6, "F6"},               {Key::F7, "F7"},
    {Key::F8, "F8"},               {Key::F9, "F9"},               {Key::F10, "F10"},
    {Key::F11, "F11"},             {Key::F12, "F12"},
};

// Indexed by the distance from Key::A, so the order here must match the enum, whose letters must
// stay contiguous. The digits below follow the same rule from Key::Num0.
constexpr const char* kLetterNames[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                        "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                        "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr const char* kDigitNames[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

float distance(ImVec2 a, ImVec2 b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// The enum value is also the index into buttons_, memory_, mouse_down_ and io.MouseDown, so its
// order must follow ImGui's: 0 left, 1 right, 2 middle.
int button_index(MouseButton b) {
    return static_cast<int>(b);
}

void set_io_modifiers(ImGuiIO& io, const Modifiers& m) {
    io.KeyCtrl = m.ctrl;
    io.KeyShift = m.shift;
    io.KeyAlt = m.alt;
    io.KeySuper = m.mac_cmd;
}

// Events after which, once a button or key changed this frame, the frame must end: ImGui would
// otherwise see only the last state.
bool is_state_event(const InputEvent& e) {
    // A repeat leaves the key's held state as it was, so it can share a frame with an earlier
    // edge.
    if (const auto* k = std::get_if<KeyPress>(&e)) return !k->repeat;
    return std::holds_alternative<PointerButton>(e) || std::holds_alternative<PointerMoved>(e) ||
           std::holds_alternative<PointerGone>(e) || std::holds_alternative<ModifiersChanged>(e);
}

// A narrower set than is_state_event: moves and modifier changes do not close the intake
// themselves, so many moves can precede a click in one frame, but none can follow it there.
bool is_edge(const InputEvent& e) {
    if (const auto* k = std::get_if<KeyPress>(&e)) return !k->repeat;
    return std::holds_alternative<PointerButton>(e);
}

// Appends one to four bytes, or nothing for a surrogate or a value above 0x10FFFF; on_char relies
// on the string staying empty then. Example: U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9.
void append_utf8(std::string& out, unsigned int cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Surrogate halves are not characters by themselves and have no valid UTF-8 form.
        if (cp >= 0xD800 && cp <= 0xDFFF) return;
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Letters match in either case, but longer names must match the table exactly, so "enter" gives
// None, as does an empty name. Example: "c" becomes 'C' - 'A' = 2, hence Key::A + 2.
Key key_from_name(std::string_view name) {
    if (name.size() == 1) {
        // The character functions are undefined for negative values other than EOF, which a plain
        // char above 0x7F can be.
        unsigned char c = static_cast<unsigned char>(name[0]);
        if (std::isalpha(c)) return static_cast<Key>(static_cast<int>(Key::A) + (std::toupper(c) - 'A'));
        if (std::isdigit(c)) return static_cast<Key>(static_cast<int>(Key::Num0) + (c - '0'));
        return Key::None;
    }
    for (const auto& k : kNamedKeys) {
        if (name == k.name) return k.key;
    }
    return Key::None;
}

// Gives the canonical spelling, so "a" read by key_from_name comes back as "A". The view points at
// a string literal and stays valid; a key without a name gives an empty view.
std::string_view key_name(Key key) {
    int v = static_cast<int>(key);
    if (key >= Key::A && key <= Key::Z) return kLetterNames[v - static_cast<int>(Key::A)];
    if (key >= Key::Num0 && key <= Key::Num9) return kDigitNames[v - static_cast<int>(Key::Num0)];
    for (const auto& k : kNamedKeys) {
        if (k.key == key) return k.name;
    }
    return "";
}

// Leaves event_times alone: begin_frame gives an event beyond the end of that list the frame's
// time.
[[gnu::noinline]] void RawInput::add(InputEvent e) {
    events.push_back(std::move(e));
}

// Keeps event_times parallel to events. After two untimed adds and one at time t the list holds
// NaN, NaN, t, and begin_frame reads NaN as the frame's time.
[[gnu::noinline]] void RawInput::add(InputEvent e, double time) {
    // Has to run before the new event is pushed, while events.size() still counts just the earlier
    // ones.
    event_times.resize(events.size(), std::nan(""));
    event_times.push_back(time);
    events.push_back(std::move(e));
}

// ---- click helper

void ClickTracker::begin_frame() {
    // Clears the flags that last one frame; down, dragging and the press data survive until the
    // release.
    for (auto& b : buttons_) {
        b.pressed = b.released = b.clicked = b.double_clicked = b.drag_started = false;
    }
}

// Dragging latches: once a held button has gone past the threshold, moving back to the press point
// does not make it a click again. A distance equal to the threshold is not yet a drag.
void ClickTracker::pointer_moved(ImVec2 pos) {
    for (int i = 0; i < kMouseButtons; ++i) {
        ButtonState& b = buttons_[i];
        if (!b.down || b.dragging) continue;
        if (distance(pos, b.press_pos) > kDragThreshold) {
            memory_[i].could_be_click = false;
            b.dragging = true;
            b.drag_started = true;
        }
    }
}

void ClickTracker::button(MouseButton which, bool pressed, ImVec2 pos, double time) {
    // The event's own position counts as movement first, so a release far from the press ends as a
    // drag even when no move event came between them. On a press the new button is not down yet,
    // so this affects just the other held buttons.
    pointer_moved(pos);
    const int i = button_index(which);
    ButtonState& b = buttons_[i];
    Memory& m = memory_[i];
    if (pressed) {
        // A second press without a release is ignored, which keeps the first press position and
        // time.
        if (b.down) return;
        b.down = true;
        b.pressed = true;
        b.press_pos = pos;
        b.press_time = time;
        b.dragging = false;
        m.could_be_click = true;
        return;
    }
    // Covers a release whose press was dropped by cancel(): it produces neither released nor
    // clicked.
    if (!b.down) return;
    b.down = false;
    b.released = true;
    b.release_pos = pos;
    b.dragging = false;
    // A drag or a press held too long is no click and also breaks the pair, so the next click
    // counts as a first one. A press of exactly max_click_duration still passes.
    if (!m.could_be_click || time - b.press_time > max_click_duration) {
        m.have_last_click = false;
        return;
    }
    m.could_be_click = false;
    b.clicked = true;
    // The interval runs from release to release, since last_click_time holds a release time:
    // releases at 1.0 and 1.2 are 0.2 apart however long each press was. The second click sets
    // clicked as well as double_clicked.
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

// Forgets held buttons without reporting a release or click, and a click made before the cancel
// cannot pair with one after it.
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

// ---- frame input queries

bool FrameInput::key_pressed(Key key, bool include_repeats) const {
    // Looks at this frame's events and not at the held state, so a key held since an earlier frame
    // counts just through its repeats.
    for (const auto& e : events) {
        if (const auto* k = std::get_if<KeyPress>(&e)) {
            if (k->key == key && k->pressed && (include_repeats || !k->repeat)) return true;
        }
    }
    return false;
}

bool FrameInput::copy_requested() const {
    return std::any_of(events.begin(), events.end(),
                       [](const InputEvent& e) { return std::holds_alternative<CopyCommand>(e); });
}

// The first paste of the frame wins. An empty clipboard still yields an empty string, which
// differs from nullopt, meaning no paste was asked for.
std::optional<std::string> FrameInput::paste_requested() const {
    for (const auto& e : events) {
        if (const auto* p = std::get_if<PasteCommand>(&e)) return p->text;
    }
    return std::nullopt;
}

// ---- ImGui glue

InputGlue::InputGlue(ImGuiIO& io) {
    // KeyMap holds indices into io.KeysDown, and apply() writes KeysDown at the Key's value, so
    // both must use the same numbering.
    auto map = [&](ImGuiKey_ imkey, Key k) { io.KeyMap[imkey] = static_cast<int>(k); };
    map(ImGuiKey_Tab, Key::Tab);
    map(ImGuiKey_LeftArrow, Key::ArrowLeft);
    map(ImGuiKey_RightArrow, Key::ArrowRight);
    map(ImGuiKey_UpArrow, Key::ArrowUp);
    map(ImGuiKey_DownArrow, Key::ArrowDown);
    map(ImGuiKey_PageUp, Key::PageUp);
    map(ImGuiKey_PageDown, Key::PageDown);
    map(ImGuiKey_Home, Key::Home);
    map(ImGuiKey_End, Key::End);
    map(ImGuiKey_Insert, Key::Insert);
    map(ImGuiKey_Delete, Key::Delete);
    map(ImGuiKey_Backspace, Key::Backspace);
    map(ImGuiKey_Space, Key::Space);
    map(ImGuiKey_Enter, Key::Enter);
    map(ImGuiKey_Escape, Key::Escape);
    map(ImGuiKey_KeyPadEnter, Key::Enter);
    map(ImGuiKey_A, Key::A);
    map(ImGuiKey_C, Key::C);
    map(ImGuiKey_V, Key::V);
    map(ImGuiKey_X, Key::X);
    map(ImGuiKey_Y, Key::Y);
    map(ImGuiKey_Z, Key::Z);
    // ImGui gets the same limits as ClickTracker, so its widgets and the tracker agree on what is
    // a drag or a double click.
    io.MouseDragThreshold = kDragThreshold;
    io.MouseDoubleClickTime = static_cast<float>(kDoubleClickTime);
    io.MouseDoubleClickMaxDist = kDoubleClickDistance;
    // ImGui's marker for no mouse position, used until the first pointer event.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

void InputGlue::begin_frame(ImGuiIO& io, RawInput raw, ImVec2 display_size) {
    // Without a time in raw the previous one is reused, and the very first frame starts at 0.
    const double now = raw.time.value_or(last_time_.value_or(0.0));
    // ImGui needs a positive time step, so a clock that stands still or runs backwards gives
    // 0.0001 s; the first frame, with nothing to measure from, takes 1/60 s.
    frame_.dt = last_time_ ? std::max(now - *last_time_, 1e-4) : 1.0 / 60.0;
    last_time_ = now;
    frame_.time = now;
    frame_.events.clear();
    frame_.dropped_files = std::move(raw.dropped_files);
    frame_.focus_gained = false;
    // A starting value: a WindowFocus event applied below overwrites it.
    frame_.focused = raw.focused;
    // Must come before events are applied, or it would wipe the clicks they produce.
    frame_.clicks.begin_frame();

    io.DisplaySize = display_size;
    io.DeltaTime = static_cast<float>(frame_.dt);

    // Script key presses are taps: release them now. A release is a change ImGui must see on
    // its own, so it ends this frame's intake like any other.
    set_io_modifiers(io, frame_.modifiers);
    bool edge_seen = false;
    for (Key k : taps_) {
        // The key may be up already, through an explicit release or a focus loss; then no second
        // release is made.
        if (key_down_[static_cast<int>(k)]) {
            KeyPress release{k, false, false, frame_.modifiers, false};
            frame_.events.push_back(release);
            apply(io, release, now);
            edge_seen = true;
        }
    }
    // Emptied before the new events are applied, because apply() queues this frame's taps here for
    // release in the next one.
    taps_.clear();

    // Carried events go first and keep their own times, so the order of arrival holds across
    // frames.
    std::vector<std::pair<InputEvent, double>> all = std::move(carry_);
    // A moved-from vector has no specified content, so it is emptied before the leftovers go in.
    carry_.clear();
    for (std::size_t k = 0; k < raw.events.size(); ++k) {
        double t = k < raw.event_times.size() && !std::isnan(raw.event_times[k]) ? raw.event_times[k] : now;
        all.emplace_back(std::move(raw.events[k]), t);
    }

    std::size_t i = 0;
    for (; i < all.size(); ++i) {
        // Example: press, release and move arrive together. This frame takes the press, the next
        // the release, the third the move. The check precedes the edge test below, so the first
        // edge itself gets through.
        if (edge_seen && is_state_event(all[i].first)) break;
        if (is_edge(all[i].first)) edge_seen = true;
        apply(io, all[i].first, all[i].second);
        frame_.events.push_back(std::move(all[i].first));
    }
    // Everything after the stopping point waits, text and wheel included, as letting those
    // overtake would change the order.
    for (; i < all.size(); ++i) carry_.push_back(std::move(all[i]));
}

// A return inside the visitor ends the handling of this one event; the caller still puts it in the
// frame's event list.
void InputGlue::apply(ImGuiIO& io, const InputEvent& ev, double time) {
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, PointerMoved>) {
                io.MousePos = e.pos;
                frame_.pointer = e.pos;
                frame_.clicks.pointer_moved(e.pos);
            } else if constexpr (std::is_same_v<E, PointerButton>) {
                io.MousePos = e.pos;
                frame_.pointer = e.pos;
                frame_.modifiers = e.modifiers;
                set_io_modifiers(io, e.modifiers);
                const int b = button_index(e.button);
                mouse_down_[b] = e.pressed;
                io.MouseDown[b] = e.pressed;
                // Uses the event's own time and not the frame's, so a carried release still gives
                // the true press duration.
                frame_.clicks.button(e.button, e.pressed, e.pos, time);
            } else if constexpr (std::is_same_v<E, PointerGone>) {
                io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
                frame_.pointer.reset();
            } else if constexpr (std::is_same_v<E, KeyPress>) {
                const int k = static_cast<int>(e.key);
                // The value indexes key_down_ and io.KeysDown, so anything outside 1 to Count - 1
                // stops here.
                if (k <= 0 || k >= static_cast<int>(Key::Count)) return;
                set_io_modifiers(io, e.modifiers);
                // A script's modifiers reach ImGui for this frame alone: the next begin_frame
                // restores them from frame_.modifiers, which keeps the physical state.
                if (e.physical) frame_.modifiers = e.modifiers;
                // ImGui makes its own repeats from how long a key is held; this event matters to
                // key_pressed, which reads the list.
                if (e.repeat) return;
                key_down_[k] = e.pressed;
                io.KeysDown[k] = e.pressed;
                // No release will come from a keyboard for such a press, so begin_frame makes one.
                if (e.pressed && !e.physical) taps_.push_back(e.key);
            } else if constexpr (std::is_same_v<E, ModifiersChanged>) {
                frame_.modifiers = e.modifiers;
                set_io_modifiers(io, e.modifiers);
            } else if constexpr (std::is_same_v<E, TextInput>) {
                // ImGui's 16-bit characters would turn anything above U+FFFF into U+FFFD: such
                // characters are left out rather than typed as that.
                std::string kept;
                for (std::size_t i = 0; i < e.text.size();) {
                    unsigned char c = static_cast<unsigned char>(e.text[i]);
                    // The lead byte gives the sequence length: 0xE2 & 0xF0 is 0xE0, so 3 bytes.
                    // Four-byte sequences are the characters above U+FFFF; a stray continuation
                    // byte counts as 1, so the loop always advances.
                    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
                    // append stops at the end of the text, so a sequence cut short reads nothing
                    // beyond it.
                    if (n != 4) kept.append(e.text, i, n);
                    i += n;
                }
                io.AddInputCharactersUTF8(kept.c_str());
            } else if constexpr (std::is_same_v<E, MouseWheel>) {
                // Added up, since several wheel events can fall in one frame; ImGui zeroes the
                // sums when the frame ends.
                io.MouseWheel += e.delta.y;
                io.MouseWheelH += e.delta.x;
            } else if constexpr (std::is_same_v<E, WindowFocus>) {
                io.AddFocusEvent(e.focused);
                frame_.focused = e.focused;
                if (e.focused) {
                    frame_.focus_gained = true;
                } else {
                    // Releases happen elsewhere while we lack the focus: start clean.
                    for (int b = 0; b < kMouseButtons; ++b) mouse_down_[b] = io.MouseDown[b] = false;
                    for (std::size_t k = 0; k < key_down_.size(); ++k) key_down_[k] = io.KeysDown[k] = false;
                    frame_.modifiers = {};
                    set_io_modifiers(io, {});
                    // Otherwise the tracker would go on holding a press whose release may never
                    // arrive.
                    frame_.clicks.cancel();
                }
            } else {
                // Copy and paste commands are read by the application from the event list.
            }
        },
        ev);
}

// ---- GLFW collection

Key key_from_glfw(int k) {
    // The arithmetic here needs Key's letters, digits and function keys to be contiguous, as
    // GLFW's are. Keypad digits share the top row's keys: KP_7 gives Num0 + 7.
    if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return static_cast<Key>(static_cast<int>(Key::A) + (k - GLFW_KEY_A));
    if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) return static_cast<Key>(static_cast<int>(Key::Num0) + (k - GLFW_KEY_0));
    if (k >= GLFW_KEY_KP_0 && k <= GLFW_KEY_KP_9)
        return static_cast<Key>(static_cast<int>(Key::Num0) + (k - GLFW_KEY_KP_0));
    if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F12) return static_cast<Key>(static_cast<int>(Key::F1) + (k - GLFW_KEY_F1));
    switch (k) {
        case GLFW_KEY_ENTER:
        case GLFW_KEY_KP_ENTER: return Key::Enter;
        case GLFW_KEY_ESCAPE: return Key::Escape;
        case GLFW_KEY_TAB: return Key::Tab;
        case GLFW_KEY_BACKSPACE: return Key::Backspace;
        case GLFW_KEY_INSERT: return Key::Insert;
        case GLFW_KEY_DELETE: return Key::Delete;
        case GLFW_KEY_HOME: return Key::Home;
        case GLFW_KEY_END: return Key::End;
        case GLFW_KEY_PAGE_UP: return Key::PageUp;
        case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
        case GLFW_KEY_LEFT: return Key::ArrowLeft;
        case GLFW_KEY_RIGHT: return Key::ArrowRight;
        case GLFW_KEY_UP: return Key::ArrowUp;
        case GLFW_KEY_DOWN: return Key::ArrowDown;
        case GLFW_KEY_SPACE: return Key::Space;
        case GLFW_KEY_MINUS:
        case GLFW_KEY_KP_SUBTRACT: return Key::Minus;
        case GLFW_KEY_EQUAL:
        case GLFW_KEY_KP_ADD: return Key::PlusEquals;
        default: return Key::None;
    }
}

// command follows Ctrl, and the Super bit is ignored, so mac_cmd stays false.
Modifiers modifiers_from_glfw(int mods) {
    Modifiers m;
    m.alt = (mods & GLFW_MOD_ALT) != 0;
    m.ctrl = (mods & GLFW_MOD_CONTROL) != 0;
    m.shift = (mods & GLFW_MOD_SHIFT) != 0;
    m.mac_cmd = false;
    m.command = m.ctrl;
    return m;
}

namespace {

// Depends on the window's user pointer, which must keep pointing at the collector while the
// callbacks are installed.
GlfwInputCollector* collector_of(GLFWwindow* w) {
    return static_cast<GlfwInputCollector*>(glfwGetWindowUserPointer(w));
}

}  // namespace

// The window keeps a raw pointer to this object, so the collector must stay at its address and
// outlive the callbacks.
void GlfwInputCollector::install(GLFWwindow* window) {
    window_ = window;
    glfwSetWindowUserPointer(window, this);
    // The focus callback reports changes alone, so the starting state has to be asked for.
    focused_ = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
    // GLFW takes plain function pointers, so the lambdas capture nothing and find the collector
    // through the window.
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) { collector_of(w)->on_cursor(x, y); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int e) { collector_of(w)->on_enter(e != 0); });
    glfwSetMouseButtonCallback(window,
                               [](GLFWwindow* w, int b, int a, int m) { collector_of(w)->on_button(b, a, m); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double x, double y) { collector_of(w)->on_scroll(x, y); });
    glfwSetKeyCallback(window,
                       [](GLFWwindow* w, int k, int s, int a, int m) { collector_of(w)->on_key(k, s, a, m); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int c) { collector_of(w)->on_char(c); });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int f) { collector_of(w)->on_focus(f != 0); });
    glfwSetDropCallback(window, [](GLFWwindow* w, int n, const char** p) { collector_of(w)->on_drop(n, p); });
    // Just raises a flag; take() neither hands it over nor lowers it.
    glfwSetFramebufferSizeCallback(window,
                                   [](GLFWwindow* w, int, int) { collector_of(w)->framebuffer_resized = true; });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { collector_of(w)->refresh_requested = true; });
}

// The callbacks fill events without event_times, so begin_frame stamps them all with the time
// passed here.
RawInput GlfwInputCollector::take(double time) {
    RawInput out = std::move(pending_);
    pending_ = RawInput{};
    out.time = time;
    out.focused = focused_;
    return out;
}

void GlfwInputCollector::on_cursor(double x, double y) {
    // Remembered because GLFW's button callback carries no position; on_button reads it.
    pointer_ = ImVec2(static_cast<float>(x), static_cast<float>(y));
    pending_.events.emplace_back(std::in_place_type<PointerMoved>, PointerMoved{pointer_});
}

void GlfwInputCollector::on_enter(bool entered) {
    // Entering needs no event: the next cursor move sets the pointer again.
    if (!entered) pending_.events.emplace_back(std::in_place_type<PointerGone>);
}

void GlfwInputCollector::on_button(int button, int action, int mods) {
    MouseButton b;
    switch (button) {
        case GLFW_MOUSE_BUTTON_LEFT: b = MouseButton::Primary; break;
        case GLFW_MOUSE_BUTTON_RIGHT: b = MouseButton::Secondary; break;
        case GLFW_MOUSE_BUTTON_MIDDLE: b = MouseButton::Middle; break;
        // Further buttons have no MouseButton here, and returning ensures b is set below.
        default: return;
    }
    pending_.events.emplace_back(std::in_place_type<PointerButton>,
                                 PointerButton{pointer_, b, action == GLFW_PRESS, modifiers_from_glfw(mods)});
}

void GlfwInputCollector::on_scroll(double dx, double dy) {
    // The scroll callback has no modifier argument, so the last known state from on_key is used.
    pending_.events.emplace_back(std::in_place_type<MouseWheel>,
                                 MouseWheel{ImVec2(static_cast<float>(dx), static_cast<float>(dy)), modifiers_});
}

void GlfwInputCollector::on_key(int key, int scancode, int action, int mods) {
    (void)scancode;
    const bool down = action != GLFW_RELEASE;
    // Modifier keys: the mods argument lags behind for the key itself, so ask for both sides.
    auto held = [&](int a, int b) {
        return glfwGetKey(window_, a) == GLFW_PRESS || glfwGetKey(window_, b) == GLFW_PRESS;
    };
    switch (key) {
        case GLFW_KEY_LEFT_CONTROL:
        case GLFW_KEY_RIGHT_CONTROL:
        case GLFW_KEY_LEFT_SHIFT:
        case GLFW_KEY_RIGHT_SHIFT:
        case GLFW_KEY_LEFT_ALT:
        case GLFW_KEY_RIGHT_ALT: {
            Modifiers m;
            // With both Ctrl keys down, letting go of one leaves ctrl set.
            m.ctrl = held(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
            m.shift = held(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
            m.alt = held(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
            m.command = m.ctrl;
            // Pressing the second key of a pair changes nothing and makes no event. Modifier keys
            // produce no KeyPress either.
            if (!(m == modifiers_)) {
                modifiers_ = m;
                pending_.events.emplace_back(std::in_place_type<ModifiersChanged>, ModifiersChanged{m});
            }
            return;
        }
        default: break;
    }
    (void)down;
    // Done before the mapping test, so even a key with no Key value refreshes the modifiers.
    modifiers_ = modifiers_from_glfw(mods);
    const Key k = key_from_glfw(key);
    if (k == Key::None) return;
    KeyPress press{k, action != GLFW_RELEASE, action == GLFW_REPEAT, modifiers_, true};
    pending_.events.emplace_back(std::in_place_type<KeyPress>, press);
    // Testing for GLFW_PRESS leaves out repeats, so holding Ctrl+V pastes once. Requiring Alt to
    // be up excludes AltGr, which Windows reports as Ctrl+Alt. The command follows its own
    // KeyPress in the queue.
    if (action == GLFW_PRESS && modifiers_.ctrl && !modifiers_.alt) {
        if (k == Key::C) pending_.events.emplace_back(std::in_place_type<CopyCommand>);
        if (k == Key::V) {
            // Null when the clipboard is empty or holds no text. GLFW owns the string and may
            // replace it at the next clipboard call, so the text is copied into the event.
            const char* text = glfwGetClipboardString(window_);
            pending_.events.emplace_back(std::in_place_type<PasteCommand>, PasteCommand{text ? std::string(text) : std::string()});
        }
    }
}

void GlfwInputCollector::on_char(unsigned int codepoint) {
    std::string s;
    append_utf8(s, codepoint);
    if (s.empty()) return;
    // Consecutive characters make one text event.
    if (!pending_.events.empty()) {
        // Just the newest event can be extended; a key event in between starts a new text event
        // and so keeps the order.
        if (auto* t = std::get_if<TextInput>(&pending_.events.back())) {
            t->text += s;
            return;
        }
    }
    pending_.events.emplace_back(std::in_place_type<TextInput>, TextInput{s});
}

void GlfwInputCollector::on_focus(bool focused) {
    // Kept apart from the event because take() reports the focus even for frames with no focus
    // change.
    focused_ = focused;
    pending_.events.emplace_back(std::in_place_type<WindowFocus>, focused);
}

void GlfwInputCollector::on_drop(int count, const char** paths) {
    // Drops that arrive before the next take() collect in one list.
    for (int i = 0; i < count; ++i) pending_.dropped_files.emplace_back(paths[i]);
}

// ---- item helpers

bool item_clicked(const FrameInput& in, MouseButton b) {
    // Reads ImGui's last item, so this must be called right after the item is submitted.
    const ButtonState& s = in.button(b);
    if (!s.clicked) return false;
    // The flag keeps an item that ImGui holds active from hiding the hover on this one.
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) return false;
    const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Both ends must be inside: a press on a neighbour that is released here does not count.
    return r.Contains(s.press_pos) && r.Contains(s.release_pos);
}

bool double_clicked_in(const FrameInput& in, ImVec2 min, ImVec2 max) {
    const ButtonState& s = in.button(MouseButton::Primary);
    if (!s.double_clicked) return false;
    ImRect r(min, max);
    // Limits the area to its visible part: with y from 0 to 100 clipped at 60, a release at 80 is
    // outside.
    if (ImGuiWindow* w = ImGui::GetCurrentWindowRead()) r.ClipWithFull(w->ClipRect);
    if (!r.Contains(s.release_pos)) return false;
    // Another window over the rectangle takes the click.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Root windows are compared so that child windows of one parent do not block each other. With
    // no hovered window, or no current one, the click is accepted.
    return g.HoveredWindow == nullptr || ImGui::GetCurrentWindowRead() == nullptr ||
           g.HoveredWindow->RootWindow == ImGui::GetCurrentWindowRead()->RootWindow;
}

}  // namespace qm
