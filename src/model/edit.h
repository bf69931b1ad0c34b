// A photo's edit: the records of edit.json (atmosphere, lights, the light tree, map adjustments)
// with the field lists their JSON form is read and written from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm {

// Atmosphere records. Numbers are on the editor's 0..100 scales (warmth -100..100).

struct Mist {
    bool on = false;
    float amount = 45;
    float patchy = 60;
    float size = 60;
    float low = 40;
};

struct Smoke {
    bool on = false;
    float amount = 40;
    float patchy = 90;
    float size = 50;
    float wisps = 60;
};

struct Dust {
    bool on = false;
    float amount = 30;
    float size = 25;
    float bright = 45;
    float blur = 40;
    float warmth = 0;
    std::optional<float> focus;  // metres; none: the distance of the photo's subject
};

struct Rays {
    bool on = false;
    float amount = 40;
    float count = 45;
    float contrast = 50;
};

struct Air {
    uint32_t seed = 1;
    Mist mist;
    Smoke smoke;
    Dust dust;
    Rays rays;

    // Any of mist, smoke, dust or rays switched on.
    bool any_on() const { return mist.on || smoke.on || dust.on || rays.on; }
};


// How one map's values are spread before use (percent of the range, contrast around 50).
struct Adjust {
    float min = 0;
    float max = 100;
    float contrast = 1;
};

struct Light {
    uint32_t id = 0;  // 0: not given yet (normalize_edit gives one)
    std::string name = "Light";
    bool on = true;
    std::string kind = "Plain light";
    float x = 0.5f;  // fraction of the photo's width
    float y = 0.5f;  // fraction of the photo's height
    float z = 3.0f;  // metres from the camera
    float size = 0.12f;
    float strength = 20;
    float reach = 1;
    float spread = 0;
    float open = 100;
    std::array<float, 3> aim{0, 0, 1};
    float kelvin = 3800;
    std::array<float, 3> tint{1, 1, 1};
    float saturation = 1;
    float haze = 0;
    float shine = 1;
    bool shadows = true;
    std::vector<std::array<float, 2>> path;  // drawn line: offsets from (x, y)
    std::optional<float> in_front;           // pasted light: metres in front of the surface
};

// A tree entry that names a light of the Edit's `lights` by id.
struct LightRef {
    uint32_t id = 0;
};

struct Node;

struct Group {
    uint32_t id = 0;
    std::string name;
    bool on = true;
    Air air;
    std::vector<Node> items;
};

// One entry of the light tree: a light by id, or a group. JSON: {"Light": id} or {"Group": {...}}.
struct Node {
    std::variant<LightRef, Group> v;

    static Node light(uint32_t id) { return Node{LightRef{id}}; }
    static Node group(Group g) { return Node{std::move(g)}; }

    bool is_light() const { return v.index() == 0; }
    bool is_group() const { return v.index() == 1; }
    const Group* as_group() const { return std::get_if<Group>(&v); }
    Group* as_group() { return std::get_if<Group>(&v); }
    const LightRef* as_light() const { return std::get_if<LightRef>(&v); }
    // The light's id for a light reference, the group's own id for a group.
    uint32_t id() const { return is_light() ? std::get<LightRef>(v).id : std::get<Group>(v).id; }
};

struct Edit {
    std::vector<Node> tree;
    bool off = false;                           // all lights off
    std::optional<float> stops;                 // exposure change; none counts as 0
    std::optional<std::array<float, 2>> white;  // RAW: kelvin, tint; finished: warmth, tint shift
    std::array<bool, 2> flip{false, false};     // normals map flipped left/right, up/down
    Air air;                                    // earlier files only; default after loading
    std::vector<Light> lights;
    Adjust depth;
    Adjust thickness;
    Adjust translucency;
};

template <class V>
void visit_fields(V& v, Mist& r) {
    v("on", r.on);
    v("amount", r.amount);
    v("patchy", r.patchy);
    v("size", r.size);
    v("low", r.low);
}

template <class V>
void visit_fields(V& v, Smoke& r) {
    v("on", r.on);
    v("amount", r.amount);
    v("patchy", r.patchy);
    v("size", r.size);
    v("wisps", r.wisps);
}

template <class V>
void visit_fields(V& v, Dust& r) {
    v("on", r.on);
    v("amount", r.amount);
    v("size", r.size);
    v("bright", r.bright);
    v("blur", r.blur);
    v("warmth", r.warmth);
    v("focus", r.focus);
}

template <class V>
void visit_fields(V& v, Rays& r) {
    v("on", r.on);
    v("amount", r.amount);
    v("count", r.count);
    v("contrast", r.contrast);
}

template <class V>
void visit_fields(V& v, Air& r) {
    v("seed", r.seed);
    v("mist", r.mist);
    v("smoke", r.smoke);
    v("dust", r.dust);
    v("rays", r.rays);
}

template <class V>
void visit_fields(V& v, Adjust& r) {
    v.required("min", r.min);
    v.required("max", r.max);
    v.required("contrast", r.contrast);
}

template <class V>
void visit_fields(V& v, Light& r) {
    v("id", r.id);
    v("name", r.name);
    v("on", r.on);
    v("kind", r.kind);
    v("x", r.x);
    v("y", r.y);
    v("z", r.z);
    v("size", r.size);
    v("strength", r.strength);
    v("reach", r.reach);
    v("spread", r.spread);
    v("open", r.open);
    v("aim", r.aim);
    v("kelvin", r.kelvin);
    v("tint", r.tint);
    v("saturation", r.saturation);
    v("haze", r.haze);
    v("shine", r.shine);
    v("shadows", r.shadows);
    v("path", r.path);
    v("in_front", r.in_front);
}

template <class V>
void visit_fields(V& v, Group& r) {
    v.required("id", r.id);
    v.required("name", r.name);
    v.required("on", r.on);
    v("air", r.air);
    v.required("items", r.items);
}

template <class V>
void visit_fields(V& v, Edit& r) {
    v("tree", r.tree);
    v("off", r.off);
    v("stops", r.stops);
    v("white", r.white);
    v("flip", r.flip);
    v("air", r.air);
    v("lights", r.lights);
    v("depth", r.depth);
    v("thickness", r.thickness);
    v("translucency", r.translucency);
}

Status read_json(const json::Value& value, Node& node);
void write_json(json::Writer& w, const Node& node);

// The Light with every field at its default.
Light default_light();

// Adjusted map value: (min + (max - min) * clamp((c*100 - 50)*contrast + 50, 0, 100)/100) / 100,
// not clamped to 0..1 (depth and translucency clamp it, thickness does not).
float adjusted_code(const Adjust& a, float code);

// The exposure slider's range in stops, and the light strength slider's.
inline constexpr float kStopsMin = -3, kStopsMax = 7;
inline constexpr float kStrengthMin = 0, kStrengthMax = 100;

}  // namespace qm
