// The photo view in the central area.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include <imgui.h>

#include "workspace/workspace.h"
#include "platform/window/frame_input.h"
#include "platform/window/ui_layout.h"
#include "base/result.h"

namespace qm {

// What the view needs besides the workspace: one render step in a view mode (true: more
// frames wanted), the output texture and the photo's size, the handles setting, fonts and
// repaints.
struct PhotoViewDeps {
    std::function<Result<bool>(uint32_t mode)> render;
    ImTextureID texture = nullptr;
    uint32_t width = 0, height = 0;
    // The part of the photo the texture covers (fractions x0, y0, x1, y1), and whether it holds
    // a whole picture yet; nothing of the photo is drawn before it does.
    std::array<float, 4> covers{0, 0, 1, 1};
    bool ready = true;
    // Fills texture, covers and ready again after the render step, which may have finished a
    // picture: drawn in the same frame, it needs no frame of its own. Unset: they stay.
    std::function<void(PhotoViewDeps&)> picture;
    // Tells the renderer what part of the photo the view shows (fractions) over how many
    // pixels of the screen, for the next picture; unset where the picture is always whole.
    std::function<void(std::array<float, 4> visible, float px_w, float px_h)> ask_view;
    bool handles = true;
    const Fonts* fonts = nullptr;
    std::function<void()> repaint;
};

// Draws the view over the whole available area and applies the input to the current Edit.
void photo_view_body(Workspace& s, const FrameInput& in, PhotoViewDeps& d);

}  // namespace qm
