// The editor's shared control logic (see editor/sliders.h).
#include "editor/sliders.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "base/json.h"

namespace qm {

namespace {
// Gives the two ends of a range as base-10 exponents, the space in which slider_fraction and
// slider_value work linearly. Reach, 0.05 to 10, becomes about -1.30 to 1.
void log_range(const SliderRange& s, double& lo, double& hi) {
    // The logarithm of 0 is minus infinity, so a range that starts at 0 or below begins its track
    // at smallest_positive instead.
    double mn = s.min > 0 ? s.min : s.smallest_positive;
    lo = std::log10(mn);
    hi = std::log10(static_cast<double>(s.max));
    // A max at or below the log start would make the span zero or negative, so ten decades below
    // max are used. With smallest_positive 0.05 and max 0.04, lo becomes about -11.4 and the
    // division in slider_fraction keeps its sign.
    if (!(hi > lo)) lo = hi - 10.0;
}
}  // namespace

// Inverse of slider_value. Depth spread with a far bound of 5 m runs from -1.30 to 0.70 in
// exponents, so 0.5 m (-0.30) sits at 0.5, mid-track.
float slider_fraction(const SliderRange& s, float value) {
    if (!(value > s.min)) return 0.0f;  // NaN too
    if (value >= s.max) return 1.0f;
    if (s.scale == Scale::Linear) return (value - s.min) / (s.max - s.min);
    double lo, hi;
    log_range(s, lo, hi);
    double t = (std::log10(static_cast<double>(value)) - lo) / (hi - lo);
    // The clamp matters for values between min and smallest_positive: a spread of 0.01 m lies
    // above 0 but below the log start of 0.05, giving a negative t that must sit at the start.
    return static_cast<float>(std::clamp(t, 0.0, 1.0));
}

// Both ends return the stored bounds exactly, without a trip through pow. That is also how a
// logarithmic range reaches 0: just above the start the value is about smallest_positive, and at
// the start it drops to min. A NaN fraction gives min. The result is not rounded to the range's
// decimals.
float slider_value(const SliderRange& s, float fraction) {
    if (!(fraction > 0)) return s.min;
    if (fraction >= 1) return s.max;
    if (s.scale == Scale::Linear) return s.min + (s.max - s.min) * fraction;
    double lo, hi;
    log_range(s, lo, hi);
    return static_cast<float>(std::pow(10.0, lo + (hi - lo) * fraction));
}

// With left 100 and length 150, a pointer at 175 gives 50. A track with zero, negative or NaN
// length gives 0, which also keeps the division from dividing by zero.
float range_percent(float pointer_x, float left, float length) {
    if (!(length > 0)) return 0.0f;
    float p = (pointer_x - left) / length * 100.0f;
    // Has to come before the clamp, which would let a NaN through.
    if (std::isnan(p)) return 0.0f;
    return std::round(std::clamp(p, 0.0f, 100.0f));
}

// Only the dragged handle moves; the other one stops it rather than being pushed. With max 80,
// dragging min to 90 leaves it at 79.
void drag_range_min(Adjust& a, float percent) { a.min = std::min(percent, a.max - 1); }
// Mirror of drag_range_min: with min 40, dragging max to 30 leaves it at 41.
void drag_range_max(Adjust& a, float percent) { a.max = std::max(percent, a.min + 1); }

std::string range_label(const Adjust& a) {
    auto shortest = [](float v) {
        std::string t = json::format_f32(v);
        // Cuts a trailing ".0", so 20.0 reads "20" while 12.5 stays whole.
        if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
        return t;
    };
    return shortest(a.min) + "\xE2\x80\x93" + shortest(a.max);
}

namespace {

// As a hover_scale, 0 makes light_slider_hover return the text untouched, so such a text needs no
// doubled percent signs.
constexpr float kPlain = 0;  // a hover text without a number in it

// Rows must follow the order of LightField, because light_control indexes by it. The Opening hover
// is a printf format: its scale of 3.6 turns 100 percent into 360 degrees, and its literal percent
// signs are doubled. The max of 0 in Distance and Depth spread is a placeholder that light_slider
// replaces with the caller's far bound, so take those ranges from there and not from the row.
constexpr std::array<LightControl, 10> kLightControls{{
    {LightField::Open, &Light::open, "Opening", nullptr, {1, 100, Scale::Linear, 1e-6f, 0}, false,
     "How far the light is open. Now %.0f\xC2\xB0 wide.\n100%% shines every way, 50%% is half a ball, "
     "10%% is a narrow beam.",
     nullptr, 3.6f, "%"},
    {LightField::Strength, &Light::strength, "Strength", nullptr,
     {kStrengthMin, kStrengthMax, Scale::Linear, 1e-6f, 0}, false, "Every 10 points is about twice as bright", nullptr,
     kPlain, ""},
    {LightField::Reach, &Light::reach, "Reach", nullptr, {0.05f, 10, Scale::Log, 1e-6f, 2}, false,
     "How far the light carries before it fades. Close to the light it changes much less than further "
     "away.\n1 is how real light fades. Around 0.2 is a candle.",
     nullptr, kPlain, ""},
    {LightField::Kelvin, &Light::kelvin, "Warmth (K)", nullptr, {1500, 12000, Scale::Linear, 1e-6f, 0}, false,
     "Low is warm, high is cool. 5500 is neutral.", nullptr, kPlain, ""},
    {LightField::Saturation, &Light::saturation, "Saturation", nullptr, {0, 2, Scale::Linear, 1e-6f, 2}, false, "",
     nullptr, kPlain, ""},
    {LightField::Haze, &Light::haze, "Haze and glow", nullptr, {0, 3, Scale::Linear, 1e-6f, 2}, false,
     "Light caught by the air around the lamp", nullptr, kPlain, ""},
    {LightField::Shine, &Light::shine, "Shine", nullptr, {0, 2, Scale::Linear, 1e-6f, 2}, false,
     "Reflections on metal, skin and polished wood", nullptr, kPlain, ""},
    {LightField::Size, &Light::size, "Size (m)", "Thickness (m)", {0.01f, 1, Scale::Log, 1e-6f, 2}, false,
     "Bigger lights give softer shadows. To light more of the depth, use Depth spread.",
     "How thick the drawn line is. Thicker gives softer shadows.", kPlain, ""},
    {LightField::Distance, &Light::z, "Distance (m)", nullptr, {0.1f, 0, Scale::Log, 1e-6f, 2}, true,
     "How far the light is from the camera", nullptr, kPlain, ""},
    {LightField::Spread, &Light::spread, "Depth spread (m)", nullptr, {0, 0, Scale::Log, 0.05f, 2}, true,
     "How thick a slice of the scene the light fills, from front to back.\n0 is a single point. Distance "
     "sets the middle of the slice.",
     nullptr, kPlain, ""},
}};

// A row left out of the fixed-size array is zero-filled and reads as Open, so it fails here at any
// index but the first. The loop walks the rows, not the enum: a new field needs its own row and a
// larger array size.
constexpr bool in_field_order() {
    for (std::size_t i = 0; i < kLightControls.size(); ++i)
        if (kLightControls[i].field != static_cast<LightField>(i)) return false;
    return true;
}
static_assert(in_field_order(), "light_control looks a row up by its field");

}  // namespace

namespace {

constexpr SliderRange kAirRange{0, 100, Scale::Linear, 1e-6f, 0};

// Accessors are functions because a plain pointer to member of Air cannot reach a float inside a
// nested effect. Each returns a reference into the Air it is given, so one accessor serves for
// reading and writing. Rows stay grouped by effect, in AirEffect order.
constexpr std::array<AirControl, 16> kAirControls{{
    {AirEffect::Mist, "Amount", [](Air& a) -> float& { return a.mist.amount; }, kAirRange, "How thick it is"},
    {AirEffect::Mist, "Patchiness", [](Air& a) -> float& { return a.mist.patchy; }, kAirRange,
     "0 is perfectly even. Higher leaves thick banks and clear gaps."},
    {AirEffect::Mist, "Patch size", [](Air& a) -> float& { return a.mist.size; }, kAirRange, "Small puffs or wide banks"},
    {AirEffect::Mist, "Stays low", [](Air& a) -> float& { return a.mist.low; }, kAirRange,
     "Higher keeps it close to the ground"},
    {AirEffect::Smoke, "Amount", [](Air& a) -> float& { return a.smoke.amount; }, kAirRange, "How thick it is"},
    {AirEffect::Smoke, "Patchiness", [](Air& a) -> float& { return a.smoke.patchy; }, kAirRange,
     "0 is perfectly even. Higher leaves clear air in between."},
    {AirEffect::Smoke, "Curl size", [](Air& a) -> float& { return a.smoke.size; }, kAirRange,
     "Fine curls or big slow ones"},
    {AirEffect::Smoke, "Wisps", [](Air& a) -> float& { return a.smoke.wisps; }, kAirRange,
     "Low is soft puffs, high is thin curling strands"},
    {AirEffect::Dust, "Amount", [](Air& a) -> float& { return a.dust.amount; }, kAirRange,
     "How many specks. Every 10 points is twice as many."},
    {AirEffect::Dust, "Speck size", [](Air& a) -> float& { return a.dust.size; }, kAirRange, "How big each speck is"},
    {AirEffect::Dust, "Brightness", [](Air& a) -> float& { return a.dust.bright; }, kAirRange,
     "How strongly they catch the light"},
    {AirEffect::Dust, "Warmth", [](Air& a) -> float& { return a.dust.warmth; },
     {-100, 100, Scale::Linear, 1e-6f, 0},
     "Specks take the colour of the light that hits them. This makes them warmer (golden) or cooler than that "
     "light."},
    {AirEffect::Dust, "Lens blur", [](Air& a) -> float& { return a.dust.blur; }, kAirRange,
     "How soft specks get in front of and behind the distance in focus"},
    {AirEffect::Rays, "Amount", [](Air& a) -> float& { return a.rays.amount; }, kAirRange, "How bright the rays are"},
    {AirEffect::Rays, "How many", [](Air& a) -> float& { return a.rays.count; }, kAirRange,
     "A few wide beams or many thin ones"},
    {AirEffect::Rays, "Contrast", [](Air& a) -> float& { return a.rays.contrast; }, kAirRange,
     "0 is an even glow, high is hard-edged beams"},
}};

}  // namespace

// The span views a static table, so it stays valid for the whole run.
std::span<const AirControl> air_controls() { return kAirControls; }

// Reads the field from a fresh Air, so defaults live in that type alone. The float is returned by
// value, since the local Air ends here.
float air_default(const AirControl& c) {
    Air d;
    return c.field(d);
}

// The index is not range-checked, so f must be a named LightField.
const LightControl& light_control(LightField f) { return kLightControls[static_cast<std::size_t>(f)]; }

float& light_field(Light& l, LightField f) { return l.*light_control(f).member; }

// Works on a copy of the row's range, leaving the shared table alone. With hi 8, Distance runs
// from 0.1 to 8; fields without far_max ignore hi.
LightSlider light_slider(LightField f, float hi, bool drawn) {
    const LightControl& c = light_control(f);
    SliderRange range = c.range;
    if (c.far_max) range.max = hi;
    return {f, drawn && c.drawn_label ? c.drawn_label : c.label, range};
}

std::string light_slider_hover(LightField f, const Light& l, bool drawn) {
    const LightControl& c = light_control(f);
    const char* text = drawn && c.drawn_hover ? c.drawn_hover : c.hover;
    if (c.hover_scale == 0) return text;
    char buf[200];
    // An opening of 25 is shown as 90 degrees. Output beyond the buffer is cut, so a longer format
    // needs a larger one.
    std::snprintf(buf, sizeof buf, text, static_cast<double>(l.*c.member * c.hover_scale));
    return buf;
}

// Fields not assigned here, such as z, keep their values; a new look field on Light has to be
// added to the list to follow the preset.
void change_kind(Light& light, const Light& p) {
    // Has to run before kind is overwritten, as it compares the name with the old kind. A name
    // starting with that kind or with "Light " counts as automatic and is replaced; any other name
    // is kept.
    bool renames = light.name.rfind(light.kind, 0) == 0 || light.name.rfind("Light ", 0) == 0;
    if (renames) light.name = p.name;
    light.kind = p.kind;
    light.in_front = p.in_front;
    light.size = p.size;
    light.strength = p.strength;
    light.reach = p.reach;
    light.spread = p.spread;
    light.open = p.open;
    light.aim = p.aim;
    light.kelvin = p.kelvin;
    light.tint = p.tint;
    light.saturation = p.saturation;
    light.haze = p.haze;
    light.shine = p.shine;
}

std::string surface_text(float s, float z) {
    char buf[96];
    if (s > z)
        std::snprintf(buf, sizeof buf, "%.2f m in front of what's there", static_cast<double>(s - z));
    else
        std::snprintf(buf, sizeof buf, "%.2f m behind what's there", static_cast<double>(z - s));
    return buf;
}

// Only exact zero, of either sign, maps to none; a tiny value such as 0.01 is stored as it is.
std::optional<float> stops_from_slider(float v) {
    if (v == 0.0f) return std::nullopt;
    return v;
}

}  // namespace qm
