// The photo view's geometry and edits (see editor/view.h).
#include "editor/view.h"

#include <algorithm>
#include <cmath>

#include "model/noise.h"
#include "model/tree.h"

namespace qm {

void zoom_about(float& zoom, Vec2& pan, Vec2 pointer, Vec2 centre, float wheel) {
    if (wheel == 0.0f || !std::isfinite(wheel)) return;
    // An exponential makes equal steps in and out cancel, as long as no limit is hit. A wheel of
    // 50 zooms by about 1.16.
    float z2 = zoom * std::exp(0.003f * wheel);
    z2 = std::min(std::max(z2, kZoomMin), kZoomMax);
    if (!std::isfinite(z2) || !(zoom > 0)) return;
    Vec2 p{pointer.x - centre.x, pointer.y - centre.y};
    // Taken from the limited zoom, so at a limit k is 1 and the pan does not drift. With the
    // pointer 100 right of the centre, no pan and k 2, the pan becomes 100 - 200 = -100.
    float k = z2 / zoom;
    pan = {p.x - k * (p.x - pan.x), p.y - k * (p.y - pan.y)};
    zoom = z2;
}

std::optional<Placement> place_picture(Vec2 area_min, Vec2 area_size, uint32_t w, uint32_t h, float zoom, Vec2 pan) {
    if (w == 0 || h == 0) return std::nullopt;
    // At zoom 1 this leaves a margin of at least 10 on each side.
    float fit = std::min((area_size.x - 20) / w, (area_size.y - 20) / h);
    // Too small an area has no sensible picture: nothing is drawn or edited.
    if (!(fit > 0) || !std::isfinite(fit) || !(zoom > 0)) return std::nullopt;
    Vec2 S{zoom * fit * w, zoom * fit * h};
    Vec2 c{area_min.x + area_size.x / 2, area_min.y + area_size.y / 2};
    return Placement{{c.x + pan.x - S.x / 2, c.y + pan.y - S.y / 2}, S};
}

Vec2 clamp_light_position(Vec2 f) {
    auto c = [](float v) { return std::isnan(v) ? 0.5f : std::clamp(v, -2.0f, 3.0f); };
    return {c(f.x), c(f.y)};
}

// The inverse of value_at. Equal ratios take equal lengths: with lo 0.1 and hi 10, a v of 1 sits
// at 0.5.
float DepthScale::t_of(float v) const {
    float L = std::log(hi / lo);
    if (!(v > 0) || !(L > 0)) return 0.0f;
    float t = std::log(v / lo) / L;
    return std::isnan(t) ? 0.0f : std::clamp(t, 0.0f, 1.0f);
}

float DepthScale::value_at(float t) const { return lo * std::exp(std::clamp(t, 0.0f, 1.0f) * std::log(hi / lo)); }

DepthScale depth_scale(float curve_near, float curve_far) {
    DepthScale s;
    // Starting at a quarter of the nearest distance leaves room to bring a light in front of the
    // scene. A curve from 2 to 10 gives a scale from 0.5 to 11.
    s.lo = std::max(curve_near * 0.25f, 0.1f);
    s.hi = std::max(curve_far, 1.0f) * 1.1f;
    if (!(s.hi > s.lo)) s.hi = s.lo * 1.1f;  // a curve that runs backwards still gives a scale
    return s;
}

// Screen y grows downwards while t grows upwards, so the distance is measured from the track's
// lower end.
float DepthSliderLayout::t_from_pointer(float py) const { return std::clamp((cy + 65 - py) / 130.0f, 0.0f, 1.0f); }

DepthSliderLayout depth_slider_layout(Vec2 P, float area_right, float area_top, float area_bottom) {
    DepthSliderLayout l;
    l.right = area_right > P.x + 110;
    l.cx = l.right ? P.x + 30 : P.x - 30;
    // The sensitive area reaches 73 above and below the centre, and 77 leaves 4 more. In an area
    // too low for that, hi is raised to lo, because std::clamp needs ordered bounds.
    float lo = area_top + 77, hi = std::max(area_bottom - 77, area_top + 77);
    l.cy = std::clamp(P.y, lo, hi);
    return l;
}

std::size_t place_light(Edit& edit, const Preset& preset, Vec2 f, float surface_distance) {
    Light light = preset.light;
    // Chosen before the light is appended, so it is compared with the other lights and not with
    // itself.
    light.name = unique_light_name(edit.lights, preset.light.name);
    Vec2 c = clamp_light_position(f);
    light.x = c.x;
    light.y = c.y;
    light.z = std::max(surface_distance - preset.offset, 0.1f);
    edit.lights.push_back(std::move(light));
    normalize_edit(edit);
    edit.off = false;
    // Relies on the new light still being last after normalize_edit.
    return edit.lights.size() - 1;
}

// Both refusals come before the first write, so a false return leaves the light untouched. The
// path is stored as offsets from the stroke's middle, which becomes the light's position.
bool finish_line(Edit& edit, std::size_t selected, const std::vector<std::array<float, 2>>& points, float aspect,
                 const std::function<float(float, float)>* distance_at) {
    if (selected >= edit.lights.size()) return false;
    auto stroke = simplify_stroke(points, aspect);
    if (!stroke) return false;
    Light& l = edit.lights[selected];
    l.x = stroke->middle[0];
    l.y = stroke->middle[1];
    l.path = stroke->offsets;
    if (distance_at) l.z = std::max((*distance_at)(l.x, l.y) - 0.1f, 0.1f);
    return true;
}

std::optional<AimArrow> aim_arrow(Vec2 P, const Light& light) {
    if (!light.path.empty() || !(light.open < 100)) return std::nullopt;
    float ax = light.aim[0], ay = light.aim[1];
    float l = std::sqrt(ax * ax + ay * ay);
    // An aim almost straight along the view has too little direction on screen to show. This also
    // keeps the divisions by l and vl away from zero.
    if (!(l > 0.15f)) return std::nullopt;
    Vec2 u{ax / l, ay / l};
    Vec2 v{34 * ax, 34 * ay};
    AimArrow a;
    // Starting 13 out keeps the shaft clear of the selected handle's ring, whose radius is 12.
    a.from = {P.x + 13 * u.x, P.y + 13 * u.y};
    a.tip = {a.from.x + v.x, a.from.y + v.y};
    float vl = std::sqrt(v.x * v.x + v.y * v.y);
    Vec2 r{v.x / vl, v.y / vl};
    // Cosine and sine of 36 degrees: each head stroke is the shaft's direction turned that far to
    // one side and a quarter as long.
    const float c = 0.809017f, s = 0.58778524f;
    Vec2 r1{r.x * c - r.y * s, r.x * s + r.y * c};
    Vec2 r2{r.x * c + r.y * s, -r.x * s + r.y * c};
    a.head1 = {a.tip.x - vl / 4 * r1.x, a.tip.y - vl / 4 * r1.y};
    a.head2 = {a.tip.x - vl / 4 * r2.x, a.tip.y - vl / 4 * r2.y};
    return a;
}

}  // namespace qm
