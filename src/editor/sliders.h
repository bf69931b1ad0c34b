// The editor's shared control logic: slider scales (linear, logarithmic, logarithmic from zero),
// the two-handle range slider's coupling, and the tables that describe the light's and the
// atmosphere's sliders.
#pragma once

#include <cmath>
#include <optional>
#include <span>
#include <string>

#include "model/edit.h"

namespace qm {

enum class Scale { Linear, Log };

struct SliderRange {
    float min = 0, max = 1;
    Scale scale = Scale::Linear;
    float smallest_positive = 1e-6f;  // a logarithmic range starting at 0 starts its log here
    int decimals = 0;
};

// Track position 0..1 of a value, and the value at a position. Values beyond the ends sit at
// the ends; a NaN sits at the start.
float slider_fraction(const SliderRange& s, float value);
float slider_value(const SliderRange& s, float fraction);

// Range slider: a pointer x over a track (left, length) as a whole percentage 0..100.
float range_percent(float pointer_x, float left, float length);
// Dragging the min handle stops 1 short of max; the max handle 1 above min.
void drag_range_min(Adjust& a, float percent);
void drag_range_max(Adjust& a, float percent);
// "20–80": shortest forms with an en dash.
std::string range_label(const Adjust& a);

// A light's sliders, in display order.
enum class LightField { Open, Strength, Reach, Kelvin, Saturation, Haze, Shine, Size, Distance, Spread };

// One light slider: the member it moves, its label, range, hover text and the text after the
// number. A drawn line may name and explain it otherwise; a range with `far_max` ends at the far
// bound the caller gives; a hover text with a non-zero `hover_scale` is a format of the value
// times that scale.
struct LightControl {
    LightField field;
    float Light::*member;
    const char* label;
    const char* drawn_label;  // null: the same as label
    SliderRange range;
    bool far_max;
    const char* hover;
    const char* drawn_hover;  // null: the same as hover
    float hover_scale;
    const char* suffix;
};
// The table row of a field; every light slider reads its row.
const LightControl& light_control(LightField f);

struct LightSlider {
    LightField field;
    const char* label;
    SliderRange range;
};
float& light_field(Light& l, LightField f);
// The slider of a field; `hi` is the far bound used by Distance and Depth spread; `drawn` picks
// the drawn line's "Thickness (m)" for Size.
LightSlider light_slider(LightField f, float hi, bool drawn);
std::string light_slider_hover(LightField f, const Light& l, bool drawn);

// The effects of an atmosphere, in the order of their sections.
enum class AirEffect { Mist, Smoke, Dust, Rays };

// One atmosphere slider: its effect, label, the field it moves, range and hover text. A
// double-click gives back the field's value in the default Air.
struct AirControl {
    AirEffect effect;
    const char* label;
    float& (*field)(Air&);
    SliderRange range;
    const char* hover;
};
// Every atmosphere slider, section by section and top to bottom in each (the dust focus slider,
// which follows the photo's subject, is not among them).
std::span<const AirControl> air_controls();
float air_default(const AirControl& c);

// Turns a light into the kind of a preset (name, look and aim), keeping where it is.
void change_kind(Light& light, const Light& preset_light);

// "0.25 m in front of what's there" / "0.00 m behind what's there".
std::string surface_text(float surface, float z);

// Exposure: the value stored for a slider value (exactly 0 stores none).
std::optional<float> stops_from_slider(float v);

// Reads a typed value: a non-finite one is refused and the old value kept.
inline float accept_typed(float typed, float old) { return std::isfinite(typed) ? typed : old; }

}  // namespace qm
