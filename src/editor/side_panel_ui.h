// The editing column's content and the mapping options shared with the photo strip.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "workspace/workspace.h"
#include "account/tokens.h"
#include "editor/panels_ui.h"

namespace qm {

// What the column needs of the account, the price table and the working folders.
struct AccountView {
    explicit AccountView(Info& answer) : me(answer) {}
    Info& me;  // the last answer; its tokens are the shown balance
    bool signed_in = false;
    std::function<uint32_t(std::size_t)> cost;
    // Starts a paid maps job (reserve_and_request_maps with the shown balance).
    std::function<void(std::size_t photo, std::size_t n, std::vector<std::string> only, std::string note)> reserve;
    std::function<void(const std::vector<std::size_t>&)> make_maps;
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

void edit_panel(Workspace& s, EditorMemory& mem, const FrameInput& in, AccountView& acc);
// The column: a vertical scroll area holding edit_panel.
void side_panel_body(Workspace& s, EditorMemory& mem, const FrameInput& in, AccountView& acc);

}  // namespace qm
