// The light presets of the add-light menu and a light's colour from its warmth, tint and
// saturation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/edit.h"

namespace qm {

struct Preset {
    Light light;              // name and kind are the preset's name
    std::string description;  // hover text in the add-light menu
    float offset = 0;         // metres in front of the surface where a new light goes
};

Preset preset(std::string_view name, std::string_view description, float offset, Light light);
// The fourteen presets, "Plain light" first, "Neon" last.
const std::vector<Preset>& presets();
// Linear RGB of luminance 1 from kelvin, tint and saturation.
std::array<float, 3> light_color(const Light& light);
// The colour dot / handle colour of a light on screen (sRGB bytes); (90, 90, 90) when not shining.
std::array<uint8_t, 3> light_screen_color(const Light& light, bool shining);
// The template of the first preset of the light's kind, else default_light().
Light reset_light(const Light& light);

}  // namespace qm
