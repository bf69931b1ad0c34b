// The glue that turns each frame's raw input into ImGui's input state, holding back what ImGui
// would lose when it samples the state once a frame.
#include "platform/window/input_glue.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace qm {

namespace {

// Each frame's input passes through here in a fixed order: releases of the last frame's script
// taps, events carried over, then new events. Each goes through apply, which updates ImGui's io
// and frame_ together so both agree on pointer, buttons and modifiers. Once a press or release has
// been taken in, the next event that changes pointer, button, key or modifier state stops the
// intake, and the remainder waits in carry_. Press, move, release thus takes two frames: the press
// alone, then the move with the release.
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
    // Repeats may follow an edge in the same frame, because apply leaves the key arrays alone for
    // them.
    if (const auto* k = std::get_if<KeyPress>(&e)) return !k->repeat;
    return std::holds_alternative<PointerButton>(e) || std::holds_alternative<PointerMoved>(e) ||
           std::holds_alternative<PointerGone>(e) || std::holds_alternative<ModifiersChanged>(e);
}

// Edges are the events that close the intake for later state events. Pointer moves are not among
// them, so a run of moves collapses into one frame, and a move just before a press shares the
// press's frame.
bool is_edge(const InputEvent& e) {
    if (const auto* k = std::get_if<KeyPress>(&e)) return !k->repeat;
    return std::holds_alternative<PointerButton>(e);
}

bool is_release(const InputEvent& e) {
    const auto* b = std::get_if<PointerButton>(&e);
    return b && !b->pressed;
}

}  // namespace

InputGlue::InputGlue(ImGuiIO& io) {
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
    // Key has a single Enter, so both of ImGui's enter keys read the same KeysDown slot.
    map(ImGuiKey_KeyPadEnter, Key::Enter);
    map(ImGuiKey_A, Key::A);
    map(ImGuiKey_C, Key::C);
    map(ImGuiKey_V, Key::V);
    map(ImGuiKey_X, Key::X);
    map(ImGuiKey_Y, Key::Y);
    map(ImGuiKey_Z, Key::Z);
    io.MouseDragThreshold = kDragThreshold;
    io.MouseDoubleClickTime = static_cast<float>(kDoubleClickTime);
    io.MouseDoubleClickMaxDist = kDoubleClickDistance;
    // ImGui takes this position as "no mouse", so nothing is hovered before the first pointer
    // event.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

void InputGlue::begin_frame(ImGuiIO& io, RawInput raw, ImVec2 display_size) {
    const double now = raw.time.value_or(last_time_.value_or(0.0));
    frame_.dt = last_time_ ? std::max(now - *last_time_, 1e-4) : 1.0 / 60.0;
    last_time_ = now;
    frame_.time = now;
    frame_.events.clear();
    frame_.dropped_files = std::move(raw.dropped_files);
    frame_.focus_gained = false;
    frame_.focused = raw.focused;
    frame_.clicks.begin_frame();

    io.DisplaySize = display_size;
    io.DeltaTime = static_cast<float>(frame_.dt);

    // Script key presses are taps: release them now. A release is a change ImGui must see on
    // its own, so it ends this frame's intake like any other.
    set_io_modifiers(io, frame_.modifiers);
    bool edge_seen = false;
    for (Key k : taps_) {
        if (key_down_[static_cast<int>(k)]) {
            KeyPress release{k, false, false, frame_.modifiers, false};
            frame_.events.push_back(release);
            apply(io, release, now);
            edge_seen = true;
        }
    }
    taps_.clear();

    std::vector<std::pair<InputEvent, double>> all = std::move(carry_);
    carry_.clear();
    for (std::size_t k = 0; k < raw.events.size(); ++k) {
        double t = k < raw.event_times.size() && !std::isnan(raw.event_times[k]) ? raw.event_times[k] : now;
        all.emplace_back(std::move(raw.events[k]), t);
    }

    // A release that follows movement with the button held waits for the next frame, so the
    // frame before it sees the button held where the pointer last was: a quick drag ends where
    // it was let go, however few frames it spans.
    bool moved_held = false;
    std::size_t i = 0;
    for (; i < all.size(); ++i) {
        if (edge_seen && is_state_event(all[i].first)) break;
        if (moved_held && is_release(all[i].first)) break;
        if (is_edge(all[i].first)) edge_seen = true;
        if (std::holds_alternative<PointerMoved>(all[i].first) &&
            std::any_of(mouse_down_.begin(), mouse_down_.end(), [](bool d) { return d; }))
            moved_held = true;
        apply(io, all[i].first, all[i].second);
        frame_.events.push_back(std::move(all[i].first));
    }
    for (; i < all.size(); ++i) carry_.push_back(std::move(all[i]));
}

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
                // Primary, Secondary and Middle are 0, 1 and 2, the order ImGui uses for
                // MouseDown.
                const int b = button_index(e.button);
                mouse_down_[b] = e.pressed;
                io.MouseDown[b] = e.pressed;
                frame_.clicks.button(e.button, e.pressed, e.pos, time);
            } else if constexpr (std::is_same_v<E, PointerGone>) {
                io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
                // Held buttons stay down, so a drag can go on when the pointer comes back.
                frame_.pointer.reset();
            } else if constexpr (std::is_same_v<E, KeyPress>) {
                const int k = static_cast<int>(e.key);
                // None and out-of-range keys would index outside the meaningful slots. They change
                // no state here but still appear in frame_.events.
                if (k <= 0 || k >= static_cast<int>(Key::Count)) return;
                set_io_modifiers(io, e.modifiers);
                // A script key's modifiers reach io for its own frame only. frame_.modifiers keeps
                // the physical ones, and the next begin_frame writes those back.
                if (e.physical) frame_.modifiers = e.modifiers;
                if (e.repeat) return;
                key_down_[k] = e.pressed;
                io.KeysDown[k] = e.pressed;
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
                    // The lead byte gives the length of the UTF-8 sequence: 0x41 is 1 byte, 0xC3
                    // is 2, 0xE2 is 3, 0xF0 is 4. A stray continuation byte counts as 1, so the
                    // loop always advances. A sequence cut off at the end is safe to append, since
                    // append stops at the string's end.
                    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
                    if (n != 4) kept.append(e.text, i, n);
                    i += n;
                }
                io.AddInputCharactersUTF8(kept.c_str());
            } else if constexpr (std::is_same_v<E, MouseWheel>) {
                // Added rather than assigned, so several wheel events in one frame sum up.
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
                    frame_.clicks.cancel();
                }
            } else {
                // Copy and paste commands are read by the application from the event list.
            }
        },
        ev);
}

}  // namespace qm
