// The window's layout: the top panel, side panels with drag splitters, and the central area.
#include "platform/window/ui_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <imgui_internal.h>

namespace qm {

namespace {

// Cuts the display area into strips. free_min_ and free_max_ bound what is still unclaimed, and
// each panel takes its strip from one edge and moves that edge inward, so the order of calls
// decides the layout. begin_frame has to come first in a frame to restore the full area, and
// central last, since it leaves nothing over. Heights and side widths are kept by id between
// frames, so a panel keeps its size only while its id stays the same.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse |
                                         ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoBringToFrontOnFocus;

// Opens a window covering min to max. Each side is at least 1, because ImGui reads a size of 0 as
// "fit to contents" and a squeezed-out strip would then grow. The caller has to call ImGui::End
// whatever this returns.
bool begin_panel(const char* id, ImVec2 min, ImVec2 max, ImU32 fill, ImVec2 padding) {
    ImGui::SetNextWindowPos(min);
    ImGui::SetNextWindowSize(ImVec2(std::max(max.x - min.x, 1.0f), std::max(max.y - min.y, 1.0f)));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1, 1));  // panels are exactly their strip
    const bool open = ImGui::Begin(id, nullptr, kPanelFlags);
    // Begin has already taken these values, so they are dropped here and don't leak into windows
    // or children that draw opens.
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor();
    return open;
}

}  // namespace

void PanelLayout::begin_frame(ImVec2 display_size) {
    free_min_ = ImVec2(0, 0);
    free_max_ = display_size;
}

std::optional<float> PanelLayout::width_of(const std::string& id) const {
    auto it = sides_.find(id);
    if (it == sides_.end()) return std::nullopt;
    return it->second.width;
}

// The height comes from the last frame's contents. With min_height 24 and 40 used last time, the
// strip is 40 tall; on its first frame it is 24, and taller contents show in full a frame later.
void PanelLayout::top_panel(const char* id, float min_height, const std::function<void()>& draw) {
    const ImVec2 pad(8, 2);
    auto it = top_heights_.find(id);
    float h = it == top_heights_.end() ? min_height : std::max(min_height, it->second);
    h = std::min(h, free_max_.y - free_min_.y);
    const ImVec2 min = free_min_;
    const ImVec2 max(free_max_.x, free_min_.y + h);
    if (begin_panel(id, min, max, panel_fill, pad)) {
        draw();
        // As tall as what was drawn, for the next frame.
        const float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + pad.y;
        top_heights_[id] = std::max(min_height, used);
        // Lets the line run the whole width of the panel, over the padding, where the window's own
        // clipping may stop short.
        ImGui::GetWindowDrawList()->PushClipRectFullScreen();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y - 0.5f), ImVec2(max.x, max.y - 0.5f),
                                            ImGui::GetColorU32(ImGuiCol_Separator));
        ImGui::GetWindowDrawList()->PopClipRect();
    }
    ImGui::End();
    // Moves by the height used in this frame, not the one just measured, so the next panel meets
    // this one without a gap or overlap.
    free_min_.y += h;
}

// Mirrors top_panel from the lower edge and keeps its height in the same map, so a top and a
// bottom panel must not share an id.
void PanelLayout::bottom_panel(const char* id, float min_height, const std::function<void()>& draw) {
    const ImVec2 pad(8, 2);
    auto it = top_heights_.find(id);
    float h = it == top_heights_.end() ? min_height : std::max(min_height, it->second);
    h = std::min(h, free_max_.y - free_min_.y);
    const ImVec2 min(free_min_.x, free_max_.y - h);
    const ImVec2 max = free_max_;
    if (begin_panel(id, min, max, panel_fill, pad)) {
        draw();
        const float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + pad.y;
        top_heights_[id] = std::max(min_height, used);
        ImGui::GetWindowDrawList()->PushClipRectFullScreen();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, min.y + 0.5f), ImVec2(max.x, min.y + 0.5f),
                                            ImGui::GetColorU32(ImGuiCol_Separator));
        ImGui::GetWindowDrawList()->PopClipRect();
    }
    ImGui::End();
    free_max_.y -= h;
}

void PanelLayout::side_panel(const char* id, Side side, const SidePanelOptions& opts,
                             const std::function<void()>& draw) {
    // An existing entry is left as it is, so default_width counts only the first time an id is
    // seen.
    SideState& st = sides_.try_emplace(id, SideState{opts.default_width, opts.default_width}).first->second;
    const float free_w = free_max_.x - free_min_.x;
    // The minimum wins over the free space: with min_width 96 and 60 free, a width of 200 becomes
    // 96, not 60.
    auto clamp_width = [&](float w) { return std::max(opts.min_width, std::min(w, std::max(opts.min_width, free_w))); };
    st.width = clamp_width(st.width);
    ImVec2 min, max;
    if (side == Side::Left) {
        min = free_min_;
        max = ImVec2(free_min_.x + st.width, free_max_.y);
    } else {
        min = ImVec2(free_max_.x - st.width, free_min_.y);
        max = free_max_;
    }
    if (begin_panel(id, min, max, panel_fill, ImVec2(8, 8))) {
        draw();
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        const float edge = side == Side::Left ? max.x : min.x;
        ImDrawList* dl = w->DrawList;
        dl->PushClipRectFullScreen();
        const float line_x = side == Side::Left ? edge - 0.5f : edge + 0.5f;
        ImU32 line = ImGui::GetColorU32(ImGuiCol_Separator);
        if (opts.resizable) {
            // The grab strip lies just inside the panel's inner edge.
            const ImRect grab = side == Side::Left ? ImRect(edge - kSplitterGrab, min.y, edge, max.y)
                                                   : ImRect(edge, min.y, edge + kSplitterGrab, max.y);
            const ImGuiID gid = w->GetID("##splitter");
            // The strip is 6 wide and lies in the panel's padding of 8, so it doesn't cover the
            // contents. Passing false keeps the current clip rectangle from cutting it away.
            ImGui::PushClipRect(grab.Min, grab.Max, false);
            if (ImGui::ItemAdd(grab, gid)) {
                bool hovered = false, held = false;
                // PressedOnClick reports the press when the button goes down, so the starting
                // width is noted once per drag.
                if (ImGui::ButtonBehavior(grab, gid, &hovered, &held, ImGuiButtonFlags_PressedOnClick)) {
                    st.drag_start_width = st.width;
                }
                if (held) {
                    const ImGuiIO& io = ImGui::GetIO();
                    // Measured from where the drag began rather than added up frame by frame, so
                    // the edge stays with the pointer after hitting a limit. From 200, moving a
                    // left panel's edge by -150 stops at 96, and coming back to -50 gives 150. A
                    // right panel grows as the pointer moves left, hence the changed sign.
                    const float dx = io.MousePos.x - io.MouseClickedPos[0].x;
                    st.width = clamp_width(st.drag_start_width + (side == Side::Left ? dx : -dx));
                }
                if (hovered || held) {
                    ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
                    line = ImGui::GetColorU32(held ? ImGuiCol_SeparatorActive : ImGuiCol_SeparatorHovered);
                }
            }
            ImGui::PopClipRect();
        }
        dl->AddLine(ImVec2(line_x, min.y), ImVec2(line_x, max.y), line);
        dl->PopClipRect();
    }
    ImGui::End();
    // What is left is measured with the width before this frame's drag: the next frame follows.
    if (side == Side::Left) {
        free_min_.x = max.x;
    } else {
        free_max_.x = min.x;
    }
}

void PanelLayout::central(const std::function<void()>& draw) {
    if (begin_panel("##central", free_min_, free_max_, central_fill, ImVec2(8, 8))) draw();
    ImGui::End();
    // Leaves the free area empty, so a panel drawn after this in the same frame finds no room.
    free_min_ = free_max_;
}

}  // namespace qm
