// Stand-ins for the editor's side panel and photo view until the editor's own are linked in: the
// view renders and shows the lit photo fitted to its area; the panel names what will be there.
#include <imgui.h>

#include <algorithm>

#include "shell/app.h"

namespace qm {

void side_panel(AppState& app, Frame& frame) {
    (void)frame;
    if (!app.current) return;
    ImGui::TextDisabled("%s", app.photos[*app.current].paths.name.c_str());
}

void photo_view(AppState& app, Frame& frame) {
    PhotoGpu* pg = app.shown_gpu();
    if (!pg || !app.shown) return;
    const WorkingCopy& copy = app.shown->copy;
    const Edit* edit = nullptr;
    if (std::optional<std::size_t> at = find_photo(app.photos, app.shown->path)) edit = &app.photos[*at].edit;
    if (!edit) return;
    // The view keeps its picture while an export runs.
    Result<bool> step = app.exporting ? Result<bool>(false)
                                      : render_step(app.renderer, *pg, copy, *edit,
                                                    static_cast<ViewMode>(app.view_mode), app.clipping);
    if (!step) {
        ImGui::TextDisabled("%s", step.error().c_str());
        return;
    }
    if (*step) frame.request_repaint();
    if (!pg->out_id || !pg->has_picture || copy.cam_w == 0 || copy.cam_h == 0) return;
    ImVec2 avail = ImGui::GetContentRegionAvail();
    float scale = std::min(avail.x / copy.cam_w, avail.y / copy.cam_h) * app.zoom;
    ImVec2 size(copy.cam_w * scale, copy.cam_h * scale);
    ImVec2 at = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(at.x + (avail.x - size.x) / 2 + app.pan[0], at.y + (avail.y - size.y) / 2 + app.pan[1]));
    ImGui::Image(reinterpret_cast<ImTextureID>(pg->out_id), size);
}

}  // namespace qm
