// The aim control's pure parts: turning the aim by a drag, the direction in words, and the
// picture of the lamp seen from the camera.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qm {

using Vec3 = std::array<float, 3>;

inline constexpr int aim_ball_pixels = 260;
inline constexpr float aim_ball_points = 150.0f;
// 40 points of drag turn the light by one radian.
inline constexpr float aim_drag_points_per_radian = 40.0f;

// The roll sign stored when a drag starts: -1 when the light points into the photo.
float aim_roll_sign(const Vec3& aim);

// One frame of dragging: rotates `aim` about the axis across the drag (dx, dy in points) and
// opens an every-way light to 50 first. Leaves `aim` alone for turns below 1e-6 radians.
void aim_drag(Vec3& aim, float& open, float roll_sign, float dx, float dy);

// "Down, Right, Into the photo": components above 0.3 in the order y, x, z.
std::string aim_words(const Vec3& aim);

// What a one-click direction button does: sets the aim, and opens an every-way light to 50.
void aim_button(Vec3& aim, float& open, const Vec3& to);

// The 260 x 260 RGBA picture of the ball for this aim, opening and 8-bit colour.
std::vector<uint8_t> aim_ball_picture(const Vec3& aim, float open, const std::array<uint8_t, 3>& color);

}  // namespace qm
