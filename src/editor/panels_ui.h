// The lighting editor's panels, drawn with ImGui over the workspace: the light list and the
// selected light's settings with the aim ball, the side panel's sections, and the photo view.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "workspace/workspace.h"
#include "platform/window/frame_input.h"

namespace qm {

// Pictures the editor makes on the CPU and draws as textures (the aim ball).
struct PictureTextures {
    virtual ~PictureTextures() = default;
    virtual std::optional<ImTextureID> upload(uint32_t w, uint32_t h, std::span<const uint8_t> rgba) = 0;
    virtual void update(ImTextureID id, uint32_t w, uint32_t h, std::span<const uint8_t> rgba) = 0;
};

enum class NameBoxClose : std::uint8_t { None, Keep, Revert };

// What the editor keeps between frames besides the workspace's fields: the aim ball's picture and
// the roll sign and last pointer position of its drag, and the name box's memory.
struct EditorMemory {
    PictureTextures* textures = nullptr;
    struct Ball {
        std::array<float, 3> aim{};
        float open = -1;
        uint32_t color = 0;
        std::optional<ImTextureID> texture;
    } ball;
    std::optional<float> roll_sign;
    // Where the aim drag's motion was last taken from.
    std::optional<ImVec2> aim_from;
    // The open name box: the name it opened on, its stand-ins for characters above U+FFFF, and
    // what came while it was taking the focus.
    struct NameBox {
        std::string original;
        std::vector<std::pair<char32_t, std::string>> marks;
        std::vector<ImWchar> typed;
        NameBoxClose close = NameBoxClose::None;
    } name_box;
};

void light_list(Workspace& s, EditorMemory& mem, const FrameInput& in, std::size_t photo);
void light_settings(Workspace& s, EditorMemory& mem, const FrameInput& in, std::size_t photo);
void aim_ball(EditorMemory& mem, const FrameInput& in, Light& light, const Light& reset);

}  // namespace qm
