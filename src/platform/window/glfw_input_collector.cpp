// Collecting GLFW's callbacks into a window's pending raw input, with GLFW's keys and
// modifiers mapped to the toolkit's.
#include "platform/window/glfw_input_collector.h"

#include <string>

#include <GLFW/glfw3.h>

namespace qm {

namespace {

// Appends one code point as one to four UTF-8 bytes: U+00E9 becomes C3 A9 (0xC0 | 3, then 0x80 |
// 0x29). Surrogates and values above 0x10FFFF append nothing, which on_char takes as "no text".
void append_utf8(std::string& out, unsigned int cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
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


// Valid only while the window's user pointer is the one install() set; nothing else may replace
// it.
GlfwInputCollector* collector_of(GLFWwindow* w) {
    return static_cast<GlfwInputCollector*>(glfwGetWindowUserPointer(w));
}

}  // namespace

Key key_from_glfw(int k) {
    // The range cases add an offset to the first key, so Key must keep A to Z, Num0 to Num9 and F1
    // to F12 consecutive and in order.
    if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return static_cast<Key>(static_cast<int>(Key::A) + (k - GLFW_KEY_A));
    if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) return static_cast<Key>(static_cast<int>(Key::Num0) + (k - GLFW_KEY_0));
    // Keypad digits become the same keys as the top row: keypad 3 gives Num0 + 3. A reader of the
    // events can't tell the two apart.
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
        // None makes on_key drop the press, so a key needs a case here before the application can
        // see it.
        default: return Key::None;
    }
}

Modifiers modifiers_from_glfw(int mods) {
    Modifiers m;
    m.alt = (mods & GLFW_MOD_ALT) != 0;
    m.ctrl = (mods & GLFW_MOD_CONTROL) != 0;
    m.shift = (mods & GLFW_MOD_SHIFT) != 0;
    m.mac_cmd = false;
    // The command modifier is Ctrl here, and the Super key is not looked at. The modifier branch
    // in on_key builds the same mapping by hand, so change both together.
    m.command = m.ctrl;
    return m;
}

void GlfwInputCollector::install(GLFWwindow* window) {
    window_ = window;
    // The window keeps a bare pointer to this collector. The collector must stay at this address,
    // and alive, for as long as the callbacks can run.
    glfwSetWindowUserPointer(window, this);
    // The focus callback reports changes only, so the starting state has to be asked for.
    focused_ = glfwGetWindowAttrib(window, GLFW_FOCUSED) != 0;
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
    // Resize and refresh only raise flags. They are not events: has_pending() does not count them
    // and take() does not clear them.
    glfwSetFramebufferSizeCallback(window,
                                   [](GLFWwindow* w, int, int) { collector_of(w)->framebuffer_resized = true; });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { collector_of(w)->refresh_requested = true; });
}

RawInput GlfwInputCollector::take(double time) {
    RawInput out = std::move(pending_);
    // A moved-from value has no promised contents, so the list is reset explicitly. The pointer
    // position, modifiers and focus are kept outside it and carry over to the next frame.
    pending_ = RawInput{};
    out.time = time;
    out.focused = focused_;
    return out;
}

void GlfwInputCollector::on_cursor(double x, double y) {
    // Kept because GLFW's button callback carries no position; on_button stamps its events with
    // this one.
    pointer_ = ImVec2(static_cast<float>(x), static_cast<float>(y));
    pending_.events.emplace_back(std::in_place_type<PointerMoved>, PointerMoved{pointer_});
}

void GlfwInputCollector::on_enter(bool entered) {
    // Only leaving is recorded. Entering adds no event.
    if (!entered) pending_.events.emplace_back(std::in_place_type<PointerGone>);
}

void GlfwInputCollector::on_button(int button, int action, int mods) {
    MouseButton b;
    switch (button) {
        case GLFW_MOUSE_BUTTON_LEFT: b = MouseButton::Primary; break;
        case GLFW_MOUSE_BUTTON_RIGHT: b = MouseButton::Secondary; break;
        case GLFW_MOUSE_BUTTON_MIDDLE: b = MouseButton::Middle; break;
        // Extra mouse buttons are dropped here, before b could be read without a value.
        default: return;
    }
    pending_.events.emplace_back(std::in_place_type<PointerButton>,
                                 PointerButton{pointer_, b, action == GLFW_PRESS, modifiers_from_glfw(mods)});
}

void GlfwInputCollector::on_scroll(double dx, double dy) {
    // GLFW gives no modifiers with a scroll, so the ones last seen by on_key are used.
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
            // All three are read afresh from the key states. With both Ctrl keys held, letting one
            // go leaves ctrl true, so the comparison below finds no change and no event is added.
            Modifiers m;
            m.ctrl = held(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL);
            m.shift = held(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT);
            m.alt = held(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT);
            m.command = m.ctrl;
            if (!(m == modifiers_)) {
                modifiers_ = m;
                pending_.events.emplace_back(std::in_place_type<ModifiersChanged>, ModifiersChanged{m});
            }
            // A modifier key on its own ends here: it yields ModifiersChanged at most, never a
            // KeyPress.
            return;
        }
        default: break;
    }
    (void)down;
    // Runs before the key is mapped, so even a key we don't know refreshes the modifiers that
    // on_scroll uses. No ModifiersChanged is added on this path.
    modifiers_ = modifiers_from_glfw(mods);
    const Key k = key_from_glfw(key);
    if (k == Key::None) return;
    KeyPress press{k, action != GLFW_RELEASE, action == GLFW_REPEAT, modifiers_, true};
    // The key press goes in ahead of the copy or paste command it causes, so a reader going
    // through the events in order meets the key first.
    pending_.events.emplace_back(std::in_place_type<KeyPress>, press);
    // Only the first press counts: holding Ctrl+V repeats the KeyPress but pastes once. Ctrl+Alt
    // combinations are left out, since AltGr can be reported that way.
    if (action == GLFW_PRESS && modifiers_.ctrl && !modifiers_.alt) {
        if (k == Key::C) pending_.events.emplace_back(std::in_place_type<CopyCommand>);
        if (k == Key::V) {
            const char* text = glfwGetClipboardString(window_);
            // GLFW returns null when the clipboard holds no text. That becomes an empty paste, so
            // the command is still seen. The text is copied because GLFW owns the string and may
            // free it at the next clipboard call.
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
        // Only the very last event is looked at, so any other event in between starts a new text
        // and the order of typing and keys is kept.
        if (auto* t = std::get_if<TextInput>(&pending_.events.back())) {
            t->text += s;
            return;
        }
    }
    pending_.events.emplace_back(std::in_place_type<TextInput>, TextInput{s});
}

void GlfwInputCollector::on_focus(bool focused) {
    focused_ = focused;
    // The change is recorded as an event as well as in focused_, so losing and regaining focus
    // within one frame is not lost, while take() reports just the final state.
    pending_.events.emplace_back(std::in_place_type<WindowFocus>, focused);
}

void GlfwInputCollector::on_drop(int count, const char** paths) {
    // Dropped paths have a list of their own beside the events, which is why has_pending() checks
    // both.
    for (int i = 0; i < count; ++i) pending_.dropped_files.emplace_back(paths[i]);
}

}  // namespace qm
