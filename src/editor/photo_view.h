// The photo view in the central area.
#pragma once

#include <cstdint>
#include <functional>

#include <imgui.h>

#include "shell/photos.h"
#include "platform/input.h"
#include "platform/ui_layout.h"
#include "base/result.h"

namespace qm {

// What the view needs besides the shell's state: one render step in a view mode (true: more
// frames wanted), the output texture and its size, the handles setting, fonts and repaints.
struct PhotoViewDeps {
    std::function<Result<bool>(uint32_t mode)> render;
    ImTextureID texture = nullptr;
    uint32_t width = 0, height = 0;
    bool handles = true;
    const Fonts* fonts = nullptr;
    std::function<void()> repaint;
};

// Draws the view over the whole available area and applies the input to the current Edit.
void photo_view_body(Shell& s, const FrameInput& in, PhotoViewDeps& d);

// One entry of the view-mode menu: disabled entries take no input.
void view_mode_item(bool enabled, uint32_t& target, uint32_t value, const char* label);

}  // namespace qm
