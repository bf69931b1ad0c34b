// The photo view's geometry and edits, apart from drawing: zoom about the pointer, where the
// picture sits, the depth slider's scale, placing a light and finishing a drawn line.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "editor/light_list.h"
#include "model/edit.h"
#include "model/working_copy.h"
#include "model/presets.h"

namespace qm {

struct Vec2 {
    float x = 0, y = 0;
};

inline constexpr float kZoomMin = 0.15f;
inline constexpr float kZoomMax = 12.0f;
inline constexpr float kHandleBox = 26.0f;

// Zooms by a wheel amount about the pointer (area centre `centre`); keeps the picture point under
// the pointer in place.
void zoom_about(float& zoom, Vec2& pan, Vec2 pointer, Vec2 centre, float wheel);

// Where the picture sits: top-left K and shown size S. None when the area cannot fit it.
struct Placement {
    Vec2 K, S;
    Vec2 to_screen(float fx, float fy) const { return {K.x + fx * S.x, K.y + fy * S.y}; }
    Vec2 to_fraction(Vec2 q) const { return {(q.x - K.x) / S.x, (q.y - K.y) / S.y}; }
};
std::optional<Placement> place_picture(Vec2 area_min, Vec2 area_size, uint32_t w, uint32_t h, float zoom, Vec2 pan);

// A fraction position for a light, each coordinate clamped to -2..3 (NaN gives 0.5).
Vec2 clamp_light_position(Vec2 f);

// The depth slider's logarithmic scale from the photo's depth curve.
struct DepthScale {
    float lo = 0.1f, hi = 1.1f;
    // 0 at the bottom (near) to 1 at the top (far); values below lo sit at the bottom.
    float t_of(float v) const;
    float value_at(float t) const;
};
DepthScale depth_scale(float curve_near, float curve_far);

// Layout of the depth slider beside a light at screen point P in the area [top, bottom].
struct DepthSliderLayout {
    float cx = 0, cy = 0;
    bool right = true;  // stands right of the light
    Area track() const { return {cx - 2, cy - 65, cx + 2, cy + 65}; }
    Area sense() const { return {cx - 12, cy - 73, cx + 12, cy + 73}; }
    float y_of(const DepthScale& s, float v) const { return cy + 65 - 130 * s.t_of(v); }
    float t_from_pointer(float py) const;
};
DepthSliderLayout depth_slider_layout(Vec2 P, float area_right, float area_top, float area_bottom);

// Places a light of the preset at fraction f: appended, normalized, all lights on again; its index.
std::size_t place_light(Edit& edit, const Preset& preset, Vec2 f, float surface_distance);

// Finishes a drawn line onto the selected light. `distance_at` is called only with maps.
// Returns false when the light stays as it was.
bool finish_line(Edit& edit, std::size_t selected, const std::vector<std::array<float, 2>>& points, float aspect,
                 const std::function<float(float, float)>* distance_at);

// The aim arrow of the selected light: shaft from..tip, and the two head strokes' ends.
struct AimArrow {
    Vec2 from, tip, head1, head2;
};
std::optional<AimArrow> aim_arrow(Vec2 P, const Light& light);

}  // namespace qm
