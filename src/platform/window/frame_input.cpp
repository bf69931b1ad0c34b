// A frame's input: the raw events the window collected, what the application asks of them,
// and the ImGui item helpers built on the click helper.
#include "platform/window/frame_input.h"

#include <algorithm>
#include <cmath>

#include <imgui_internal.h>

namespace qm {

[[gnu::noinline]] void RawInput::add(InputEvent e) {
    events.push_back(std::move(e));
}

// Times line up with events by index. Events added without a time are first padded with NaN: two
// untimed events, then one at 1.5, give {NaN, NaN, 1.5}. After an untimed add the list of times
// may be shorter than the list of events.
[[gnu::noinline]] void RawInput::add(InputEvent e, double time) {
    event_times.resize(events.size(), std::nan(""));
    event_times.push_back(time);
    events.push_back(std::move(e));
}

bool FrameInput::key_pressed(Key key, bool include_repeats) const {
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

std::optional<std::string> FrameInput::paste_requested() const {
    for (const auto& e : events) {
        // The first paste wins. An empty text still counts as a paste and differs from nullopt.
        if (const auto* p = std::get_if<PasteCommand>(&e)) return p->text;
    }
    return std::nullopt;
}

bool item_clicked(const FrameInput& in, MouseButton b) {
    const ButtonState& s = in.button(b);
    if (!s.clicked) return false;
    if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem)) return false;
    const ImRect r(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Both ends must lie in the item, so a press dragged in from elsewhere, or released outside,
    // is no click.
    return r.Contains(s.press_pos) && r.Contains(s.release_pos);
}

bool double_clicked_in(const FrameInput& in, ImVec2 min, ImVec2 max) {
    const ButtonState& s = in.button(MouseButton::Primary);
    if (!s.double_clicked) return false;
    ImRect r(min, max);
    // Clipping keeps a part of the rectangle that is scrolled out of view from taking the click.
    if (ImGuiWindow* w = ImGui::GetCurrentWindowRead()) r.ClipWithFull(w->ClipRect);
    if (!r.Contains(s.release_pos)) return false;
    // Another window over the rectangle takes the click.
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // Root windows are compared, so a child window of the same root does not block the click.
    return g.HoveredWindow == nullptr || ImGui::GetCurrentWindowRead() == nullptr ||
           g.HoveredWindow->RootWindow == ImGui::GetCurrentWindowRead()->RootWindow;
}

}  // namespace qm
