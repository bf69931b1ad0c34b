// GLSL 450 to SPIR-V through glslang, at start-up.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm {

enum class ShaderStage { compute, vertex, fragment };

// Compiles one GLSL 450 shader for Vulkan 1.1 (entry point "main"). `name` goes into the error
// sentence, which carries glslang's first message. Thread-safe.
Result<std::vector<uint32_t>> compile_glsl(std::string_view source, ShaderStage stage, std::string_view name);

}  // namespace qm
