// The fourteen light presets and a light's colour from its warmth, tint and saturation.
#include <algorithm>
#include <cmath>

#include "model/edit.h"
#include "model/presets.h"
#include "base/numeric.h"

namespace qm {

// Builds the table of ready-made lights and works out what colour a light has. The table is made
// once, on the first call to presets(); each entry starts from default_light() and passes through
// preset(), which stores one string as both name and kind. reset_light later finds an entry by
// kind alone, so a light with another name still matches. light_color gives a linear colour with
// brightness evened out, and light_screen_color builds on it to get gamma-encoded bytes.
Preset preset(std::string_view name, std::string_view description, float offset, Light light) {
    light.name = std::string(name);
    light.kind = std::string(name);
    return Preset{std::move(light), std::string(description), offset};
}

namespace {

struct Fields {
    float size, strength, reach, spread, open;
    std::array<float, 3> aim;
    float kelvin;
    std::array<float, 3> tint;
    float saturation, haze, shine;
};

// A field that an entry does not set keeps its default from default_light(). The name given here
// is also the key reset_light compares with a light's kind, and kind is written to edit.json:
// after a name changes, lights saved under the old one fall back to the plain default.
std::vector<Preset> make_presets() {
    std::vector<Preset> out;
    auto add = [&](const char* name, const char* description, float offset, auto change) {
        Light l = default_light();
        change(l);
        out.push_back(preset(name, description, offset, std::move(l)));
    };
    add("Plain light", "A simple warm light to start from", 0.15f, [](Light& l) { l.strength = 10; });
    add("Candle", "Tiny, very warm, only lights what's right beside it", 0.12f, [](Light& l) {
        l.size = 0.02f, l.strength = 9, l.reach = 0.2f, l.kelvin = 2000, l.saturation = 0.8f,
        l.haze = 0.12f, l.shine = 1.2f;
    });
    add("Fire", "Big orange glow that fades within a few steps", 0.35f, [](Light& l) {
        l.size = 0.35f, l.strength = 16, l.reach = 0.6f, l.kelvin = 2100, l.saturation = 0.85f,
        l.haze = 0.22f;
    });
    add("Lamp", "A household bulb", 0.25f, [](Light& l) {
        l.size = 0.08f, l.strength = 12, l.kelvin = 2800, l.haze = 0.06f;
    });
    // In an aim the second number points down, as y does in the photo. Entries described as
    // shining forward keep the default aim {0, 0, 1}.
    add("Street light", "Orange, shines down, carries far, glows in the air", 0.8f, [](Light& l) {
        l.size = 0.15f, l.strength = 15, l.reach = 1.4f, l.open = 40, l.aim = {0, 1, 0},
        l.kelvin = 2300, l.saturation = 0.75f, l.haze = 0.22f;
    });
    add("Spotlight", "A narrow beam. Point it with the ball on the right.", 1.2f, [](Light& l) {
        l.size = 0.05f, l.strength = 17, l.reach = 1.4f, l.open = 14, l.kelvin = 4200, l.haze = 0.12f;
    });
    add("Ceiling light", "Soft white light from above", 0.5f, [](Light& l) {
        l.size = 0.3f, l.strength = 15, l.open = 50, l.aim = {0, 1, 0}, l.kelvin = 3600;
    });
    add("Window light", "Large, soft, neutral daylight", 0.8f, [](Light& l) {
        l.size = 0.9f, l.strength = 19, l.reach = 1.5f, l.kelvin = 6200, l.shine = 0.6f;
    });
    add("Low sun", "Golden light that reaches across the whole scene", 1.0f, [](Light& l) {
        l.size = 0.3f, l.strength = 15, l.reach = 3.5f, l.spread = 1.0f, l.kelvin = 3300, l.haze = 0.15f;
    });
    add("Moonlight", "Cool, faint, reaches everywhere", 1.0f, [](Light& l) {
        l.size = 0.4f, l.strength = 9, l.reach = 3.5f, l.kelvin = 9500, l.saturation = 0.9f, l.shine = 0.7f;
    });
    add("Softbox", "Studio light with soft shadows. Shines forward.", 0.9f, [](Light& l) {
        l.size = 0.7f, l.strength = 19, l.open = 50, l.kelvin = 5500, l.shine = 0.6f;
    });
    add("Bare flash", "Small, neutral, hard shadows. Shines forward.", 0.9f, [](Light& l) {
        l.size = 0.02f, l.strength = 16, l.reach = 1.2f, l.open = 35, l.kelvin = 5500, l.shine = 1.4f;
    });
    add("Screen", "Cold glow from a phone, TV or monitor", 0.2f, [](Light& l) {
        l.size = 0.2f, l.strength = 12, l.reach = 0.5f, l.kelvin = 9500, l.shine = 1.2f;
    });
    add("Neon", "Strong colour with a visible glow. Pick the colour with Color tint.", 0.3f, [](Light& l) {
        l.size = 0.25f, l.strength = 13, l.reach = 0.8f, l.kelvin = 5500, l.tint = {1, 0.25f, 0.75f},
        l.haze = 0.2f, l.shine = 1.4f;
    });
    return out;
}

// NaN comes out as lo, because fmax and fmin return the other argument; std::clamp would let it
// through.
float clampf(float x, float lo, float hi) { return std::fmin(std::fmax(x, lo), hi); }

}  // namespace

const std::vector<Preset>& presets() {
    static const std::vector<Preset> table = make_presets();
    return table;
}

std::array<float, 3> light_color(const Light& light) {
    float t = light.kelvin / 100.0f;
    float R, G, B;
    // The fit works in hundreds of kelvin. Up to 66 red is full and green follows a logarithm;
    // above it red and green fall as powers of t - 60, whose base is then over 6. At 2000 K, t is
    // 20, green about 137 and blue about 14.
    if (t <= 66.0f) {
        R = 255.0f;
        G = 99.4708f * std::log(t) - 161.11957f;
    } else {
        R = 329.69873f * std::pow(t - 60.0f, -0.13320476f);
        G = 288.12216f * std::pow(t - 60.0f, -0.075514846f);
    }
    if (t >= 66.0f)
        B = 255.0f;
    else if (t <= 19.0f)
        B = 0.0f;
    else
        B = 138.51773f * std::log(t - 10.0f) - 305.0448f;
    auto lin = [](float c) { return std::pow(clampf(c, 1.0f, 255.0f) / 255.0f, 2.2f); };
    // At 5500 K linear green is about 0.855 and blue about 0.739, so these divisions make 5500 K
    // with a white tint come out as equal red, green and blue.
    float r = lin(R), g = lin(G) / 0.855153f, b = lin(B) / 0.73899937f;
    // A negative tint counts as 0, since a negative base with a fractional power would give NaN.
    auto tint = [](float k) { return std::pow(std::fmax(k, 0.0f), 2.2f); };
    std::array<float, 3> c{r * tint(light.tint[0]), g * tint(light.tint[1]), b * tint(light.tint[2])};
    auto lum = [](const std::array<float, 3>& v) {
        return std::fmax(0.2126f * v[0] + 0.7152f * v[1] + 0.0722f * v[2], 0.0001f);
    };
    float L = lum(c);
    float s = light.saturation;
    // With brightness divided out, grey is 1 and saturation scales the distance from it: a channel
    // at 3 becomes 2 at saturation 0.5, and at 0 all channels are 1. Above 1 a channel can fall
    // below zero and is cut off, which shifts the brightness, so it is divided out again below.
    for (float& k : c) k = std::fmax(1.0f + s * (k / L - 1.0f), 0.0f);
    float L2 = lum(c);
    for (float& k : c) k /= L2;
    return c;
}

std::array<uint8_t, 3> light_screen_color(const Light& light, bool shining) {
    if (!shining) return {90, 90, 90};
    std::array<float, 3> c = light_color(light);
    float m = std::max({c[0], c[1], c[2]});
    // A black light (or a colour that is no number) shows black rather than 0 / 0.
    if (!(m > 0.0f)) return {0, 0, 0};
    std::array<uint8_t, 3> out{};
    for (int i = 0; i < 3; ++i) {
        // The strongest channel becomes 255 and the others keep their ratio to it. A channel at a
        // quarter of the strongest gives about 136.
        float v = std::pow(c[static_cast<std::size_t>(i)] / m, 1.0f / 2.2f) * 255.0f;
        out[static_cast<std::size_t>(i)] = to_byte(clampf(v, 0.0f, 255.0f));
    }
    return out;
}

// Returns a whole fresh light, so id is 0 and position, path and the rest are the preset's too; a
// caller that wants to keep any of them must copy them over. An unknown kind gets default_light(),
// whose strength is 20 where the "Plain light" preset has 10.
Light reset_light(const Light& light) {
    for (const Preset& p : presets())
        if (p.light.kind == light.kind) return p.light;
    return default_light();
}

}  // namespace qm
