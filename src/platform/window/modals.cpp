// Modal windows over a dimmed backdrop, one above the other, the topmost hearing Escape.
#include "platform/window/ui_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <imgui_internal.h>

namespace qm {

// Shows modal windows and decides which one hears Escape, using two lists of ids: those shown so
// far in this frame and those of the frame before. begin_frame has to run once a frame before the
// first show, because it hands the finished list over. show then looks its id up in the older list
// to learn whether the modal has just appeared and whether it was on top. Nothing here closes a
// modal: it goes away once the caller stops calling show for it.
void Modals::begin_frame() {
    last_frame_ = std::move(this_frame_);
    // A moved-from vector has unspecified contents, so it is emptied explicitly before ids are
    // added again.
    this_frame_.clear();
}

ModalResponse Modals::show(const char* id, const FrameInput& in, const ModalOptions& opts,
                           const std::function<void()>& draw) {
    ModalResponse resp;
    const std::string key = id;
    const bool appearing = std::find(last_frame_.begin(), last_frame_.end(), key) == last_frame_.end();
    // Judged by the last frame, since modals shown later in this frame aren't known yet. With A
    // and then B shown last frame, back() is B, so Escape goes to B alone. A modal in its first
    // frame isn't in that list and can't take the key press that opened it.
    const bool topmost_before = !last_frame_.empty() && last_frame_.back() == key;
    this_frame_.push_back(key);

    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const std::string backdrop_id = "##backdrop_" + key;
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, opts.backdrop);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin(backdrop_id.c_str(), nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    {
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        // Only when it appears: later, popups opened from the modal must stay above it.
        if (appearing) ImGui::BringWindowToDisplayFront(w);
        const ImRect all(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y));
        const ImGuiID gid = w->GetID("##dim");
        ImGui::PushClipRect(all.Min, all.Max, false);
        if (ImGui::ItemAdd(all, gid)) {
            bool hovered = false, held = false;
            // Press and release on the backdrop; the click helper rules out drags.
            if (ImGui::ButtonBehavior(all, gid, &hovered, &held) && in.button(MouseButton::Primary).clicked) {
                resp.backdrop_clicked = true;
            }
        }
        ImGui::PopClipRect();
    }
    ImGui::End();

    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                            ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (opts.size) ImGui::SetNextWindowContentSize(*opts.size);
    if (appearing) ImGui::SetNextWindowFocus();
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, opts.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, opts.padding);
    const std::string win_id = key + "##modal";
    ImGui::Begin(win_id.c_str(), nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::PopStyleVar(2);
    // Comes after the backdrop was brought forward, so the contents end up above their own
    // dimming.
    if (appearing) ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    draw();
    ImGui::End();

    if (topmost_before && in.key_pressed(Key::Escape)) resp.escape = true;
    return resp;
}


}  // namespace qm
