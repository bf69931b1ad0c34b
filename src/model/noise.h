// The noise figure of a prepared picture and the simplification of a drawn stroke into a light's
// path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qm {

// Noise in grey levels (0..255) of an 8-bit RGB picture, rows top to bottom; 0 when smaller than
// 24 pixels either way, when too few blocks qualify, or when rgb holds fewer than w*h*3 bytes.
float estimate_noise(uint32_t width, uint32_t height, std::span<const uint8_t> rgb);
// The 13 weights exp(-i^2/4.5) for offsets -6..6, before normalising.
std::array<float, 13> gaussian_kernel();

struct Stroke {
    std::array<float, 2> middle{};               // where the light goes
    std::vector<std::array<float, 2>> offsets;   // at most 16 points, relative to middle
};
// Nothing when the stroke has fewer than two distinct points. aspect = width / height.
std::optional<Stroke> simplify_stroke(const std::vector<std::array<float, 2>>& points,
                                      float aspect);

}  // namespace qm
