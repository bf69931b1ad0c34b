// The GLSL texts of the four compute passes, built into the program from shaders/*.comp.
#pragma once
#include <vector>

namespace qm {

struct ShaderText {
    const char* name;  // "light_pass", "air_pass", "mix_pass", "view_pass"
    const char* text;
};
const std::vector<ShaderText>& gpu_shader_texts();

}  // namespace qm
