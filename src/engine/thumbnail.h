// The map engine's "thumb" run for the browser's workers, ended when it takes too long.
#pragma once
#include <filesystem>
#include <optional>

#include "platform/picture/picture.h"

namespace qm {

// Seconds a thumbnail run may take (grid size) and a large-view run (4096).
inline constexpr double engine_thumb_limit_s = 60.0;
inline constexpr double engine_large_limit_s = 180.0;

// Runs the engine's "thumb" command for a picture the decoders cannot read and waits at most the
// limit for its size; a run past it is killed and gives nothing. RGBA, or nothing.
std::optional<picture::Image> engine_thumbnail_limited(const std::filesystem::path& photo, uint32_t size);
std::optional<picture::Image> engine_thumbnail_limited_in(const std::optional<std::filesystem::path>& root,
                                                          const std::filesystem::path& data_dir,
                                                          const std::filesystem::path& photo, uint32_t size,
                                                          double limit_s);

}  // namespace qm
