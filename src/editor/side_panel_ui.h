// The editing column's content and the mapping options shared with the photo strip.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "workspace/workspace.h"
#include "account/tokens.h"
#include "editor/panels_ui.h"
#include "editor/side_panel.h"

namespace qm {

// What the column needs of the account, the price table and the working folders.
struct AccountView {
    explicit AccountView(Info& answer) : me(answer) {}
    Info& me;  // the last answer; its tokens are the shown balance
    bool signed_in = false;
    std::function<uint32_t(std::size_t)> cost;
    // Working-folder facts of a photo.
    std::function<bool(std::size_t)> has_maps;
    std::function<bool(std::size_t)> has_glow;
    std::function<bool(std::size_t)> is_prepared;
    std::optional<float> scene_distance;  // the shown photo's subject distance, with maps
    uint32_t balance() const { return me.tokens; }
};

// Denoise choices for the listed photos; the choice when one was clicked (written into each).
std::optional<DenoiseMode> denoise_menu(Workspace& s, const std::vector<std::size_t>& photos);
void translucency_note();

// The column's content; what the user asked for beyond the edit is returned, for the caller to
// carry out with apply_side_request.
[[nodiscard]] SideRequest edit_panel(Workspace& s, EditorMemory& mem, const FrameInput& in, AccountView& acc);
// The column: a vertical scroll area holding edit_panel.
[[nodiscard]] SideRequest side_panel_body(Workspace& s, EditorMemory& mem, const FrameInput& in, AccountView& acc);

}  // namespace qm
