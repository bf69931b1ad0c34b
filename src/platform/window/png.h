// The PNG writer for screenshots.
#pragma once
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/result.h"

namespace qm {

// Writes 8-bit RGBA pixels as a PNG file (in place).
Status write_png(const std::filesystem::path& path, uint32_t width, uint32_t height, std::span<const uint8_t> rgba);

}  // namespace qm
