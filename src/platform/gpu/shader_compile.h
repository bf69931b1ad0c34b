// GLSL 450 to SPIR-V through glslang, at start-up, with a cache of what was compiled before.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm {

enum class ShaderStage { compute, vertex, fragment };

// Compiles one GLSL 450 shader for Vulkan 1.1 (entry point "main"). `name` goes into the error
// sentence, which carries glslang's first message. Thread-safe.
Result<std::vector<uint32_t>> compile_glsl(std::string_view source, ShaderStage stage, std::string_view name);

// The same through a cache folder: an entry is named by the text, the stage and the compiler's
// version, so a changed shader or compiler never reads an old one. A missing, damaged or unreadable
// entry is compiled again and written anew (whole or not at all); an empty folder means no cache.
// Writing failures are not reported: the code is still returned.
Result<std::vector<uint32_t>> cached_glsl(std::string_view source, ShaderStage stage, std::string_view name,
                                          const std::filesystem::path& cache_dir);
// The cache entry's file name for these inputs (in cache_dir).
std::string shader_cache_name(std::string_view source, ShaderStage stage);
// The program's shader cache: Quillmoor/shaders in the user's cache folder ($XDG_CACHE_HOME, else
// ~/.cache); empty when there is no home to put it in.
std::filesystem::path shader_cache_dir();

}  // namespace qm
