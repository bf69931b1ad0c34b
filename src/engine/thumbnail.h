// The map engine's "thumb" run for a picture the decoders cannot read: one run at a time per
// worker thread, ended with all it started when it takes too long, so a hung interpreter does
// not hold a browser worker forever.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/picture/picture.h"

namespace qm {

// Seconds a thumbnail run may take (grid size) and a large-view run (4096).
inline constexpr double engine_thumb_limit_s = 60.0;
inline constexpr double engine_large_limit_s = 180.0;

// 16 hex digits of SipHash-1-3 (keys 0) over the path's components, the u32 and the u64.
std::string thumb_key(const std::filesystem::path& path, uint32_t a, uint64_t b);

// Runs the engine's "thumb" command under `root` (nothing: no engine folder) and waits at most
// `limit_s` for it; a run past the limit is killed with its whole process group and gives
// nothing. The picture is RGBA; its temporary file under data_dir/thumbs is removed either way.
std::optional<picture::Image> engine_thumbnail_in(const std::optional<std::filesystem::path>& root,
                                                  const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& photo, uint32_t size,
                                                  double limit_s);
// The same with this program's engine and data folder, and the limit for the size.
std::optional<picture::Image> engine_thumbnail(const std::filesystem::path& photo, uint32_t size);

}  // namespace qm
