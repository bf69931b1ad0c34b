// A photo's edit: the records of edit.json (atmosphere, lights, the light tree, map adjustments)
// with the field lists their JSON form is read and written from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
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

// The atmosphere records' fields in the order of their JSON, each by name and member. Reading and
// writing, equality, the renderer's change test and the bounds after loading all walk these lists.
template <class F>
void record_fields(const Mist*, F&& f) {
    f("on", &Mist::on);
    f("amount", &Mist::amount);
    f("patchy", &Mist::patchy);
    f("size", &Mist::size);
    f("low", &Mist::low);
}

template <class F>
void record_fields(const Smoke*, F&& f) {
    f("on", &Smoke::on);
    f("amount", &Smoke::amount);
    f("patchy", &Smoke::patchy);
    f("size", &Smoke::size);
    f("wisps", &Smoke::wisps);
}

template <class F>
void record_fields(const Dust*, F&& f) {
    f("on", &Dust::on);
    f("amount", &Dust::amount);
    f("size", &Dust::size);
    f("bright", &Dust::bright);
    f("blur", &Dust::blur);
    f("warmth", &Dust::warmth);
    f("focus", &Dust::focus);
}

template <class F>
void record_fields(const Rays*, F&& f) {
    f("on", &Rays::on);
    f("amount", &Rays::amount);
    f("count", &Rays::count);
    f("contrast", &Rays::contrast);
}

template <class F>
void record_fields(const Air*, F&& f) {
    f("seed", &Air::seed);
    f("mist", &Air::mist);
    f("smoke", &Air::smoke);
    f("dust", &Air::dust);
    f("rays", &Air::rays);
}

// A record with a field list above: Air and the four effects.
template <class R>
concept AirRecord = std::is_same_v<R, Air> || std::is_same_v<R, Mist> || std::is_same_v<R, Smoke> ||
                    std::is_same_v<R, Dust> || std::is_same_v<R, Rays>;

template <class V, AirRecord R>
void visit_fields(V& v, R& r) {
    record_fields(&r, [&](const char* name, auto member) { v(name, r.*member); });
}

template <class V>
void visit_fields(V& v, Adjust& r) {
    v.required("min", r.min);
    v.required("max", r.max);
    v.required("contrast", r.contrast);
}

// The light's fields in the order of its JSON, each by name and member. Reading and writing,
// equality, the renderer's change test and the bounds after loading all walk this one list.
template <class F>
void light_fields(F&& f) {
    f("id", &Light::id);
    f("name", &Light::name);
    f("on", &Light::on);
    f("kind", &Light::kind);
    f("x", &Light::x);
    f("y", &Light::y);
    f("z", &Light::z);
    f("size", &Light::size);
    f("strength", &Light::strength);
    f("reach", &Light::reach);
    f("spread", &Light::spread);
    f("open", &Light::open);
    f("aim", &Light::aim);
    f("kelvin", &Light::kelvin);
    f("tint", &Light::tint);
    f("saturation", &Light::saturation);
    f("haze", &Light::haze);
    f("shine", &Light::shine);
    f("shadows", &Light::shadows);
    f("path", &Light::path);
    f("in_front", &Light::in_front);
}

template <class V>
void visit_fields(V& v, Light& r) {
    light_fields([&](const char* name, auto member) { v(name, r.*member); });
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

namespace field_kinds {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_list : std::false_type {};
template <class T, std::size_t N>
struct is_list<std::array<T, N>> : std::true_type {};
template <class T, class A>
struct is_list<std::vector<T, A>> : std::true_type {};
}  // namespace field_kinds

// Whether two values agree: numbers by `same` (the caller decides how NaN and -0 compare),
// optionals, fixed arrays and lists element by element, atmosphere records field by field,
// anything else by ==.
template <class T, class Same>
bool values_agree(const T& a, const T& b, const Same& same) {
    if constexpr (std::is_floating_point_v<T>) {
        return same(a, b);
    } else if constexpr (field_kinds::is_optional<T>::value) {
        return a.has_value() == b.has_value() && (!a || values_agree(*a, *b, same));
    } else if constexpr (field_kinds::is_list<T>::value) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!values_agree(a[i], b[i], same)) return false;
        return true;
    } else if constexpr (AirRecord<T>) {
        bool agree = true;
        record_fields(&a, [&](const char*, auto member) { agree = agree && values_agree(a.*member, b.*member, same); });
        return agree;
    } else {
        return a == b;
    }
}

// Whether two lights agree in every field of light_fields.
template <class Same>
bool lights_agree(const Light& a, const Light& b, const Same& same) {
    bool agree = true;
    light_fields([&](const char*, auto member) { agree = agree && values_agree(a.*member, b.*member, same); });
    return agree;
}

}  // namespace qm
