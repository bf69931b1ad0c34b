// The render step's planner: compares the keys with the edit and lists the passes to run, with
// their uniform values. Pure: no GPU objects are touched here.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "render/plan.h"
#include "render/scene.h"
#include "model/presets.h"
#include "model/tree.h"
#include "model/white_balance.h"

namespace qm {

namespace {

// A NaN value comes out as lo, because fmax and fmin return the operand that is a number.
float clampf(float v, float lo, float hi) { return std::fmin(std::fmax(v, lo), hi); }

// Sizes are compared first, so two drawn paths with different point counts never match and the
// loop stays in bounds.
bool same_vec(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_f32(a[i], b[i])) return false;
    return true;
}

template <size_t N>
bool same_arr(const std::array<float, N>& a, const std::array<float, N>& b) {
    for (size_t i = 0; i < N; ++i)
        if (!same_f32(a[i], b[i])) return false;
    return true;
}

bool same_adjust(const Adjust& a, const Adjust& b) {
    return same_f32(a.min, b.min) && same_f32(a.max, b.max) && same_f32(a.contrast, b.contrast);
}

// Field by field like light_eq, but a NaN matches a NaN: a key must settle.
bool same_light(const Light& a, const Light& b) { return lights_agree(a, b, same_f32); }

// Field by field like air_eq, but a NaN matches a NaN.
bool same_air(const Air& a, const Air& b) { return values_agree(a, b, same_f32); }

// Counts groups at every depth. lights_air uses the total to bound its climb.
size_t count_groups(const std::vector<Node>& nodes) {
    size_t n = 0;
    for (const Node& node : nodes)
        if (const Group* g = node.as_group()) n += 1 + count_groups(g->items);
    return n;
}

// Matrix times column vector: each result channel is one row of m dotted with v.
std::array<float, 3> mul(const Mat3& m, const std::array<float, 3>& v) {
    std::array<float, 3> r{};
    for (int k = 0; k < 3; ++k) r[k] = m[k][0] * v[0] + m[k][1] * v[1] + m[k][2] * v[2];
    return r;
}

// Colour of dust specks lit by the light: a colour temperature from the warmth, as RGB of
// luminance 1, white at 5500 K.
std::array<float, 3> dust_white(float warmth) {
    // T is in hundreds of kelvin: warmth 0 gives 55, warmth 100 about 19.4 and warmth -100 about
    // 155.6, so a higher warmth means a lower temperature and a redder colour.
    float T = 55.0f * std::pow(2.0f, -1.5f * clampf(warmth, -100.0f, 100.0f) / 100.0f);
    float r = T <= 66.0f ? 255.0f : 329.69873f * std::pow(T - 60.0f, -0.13320476f);
    float g = T <= 66.0f ? 99.4708f * std::log(T) - 161.11957f : 288.12216f * std::pow(T - 60.0f, -0.075514846f);
    float b = T >= 66.0f ? 255.0f : (T <= 19.0f ? 0.0f : 138.51773f * std::log(T - 10.0f) - 305.0448f);
    // The curves above give display values from 0 to 255. Clamping to at least 1 keeps a negative
    // or zero channel out of the power, and the exponent 2.2 makes the value linear.
    auto lin = [](float v) { return std::pow(clampf(v, 1.0f, 255.0f) / 255.0f, 2.2f); };
    r = lin(r);
    // The divisors are the linear green and blue that the curves give at T = 55, so warmth 0 comes
    // out as equal channels.
    g = lin(g) / 0.855153f;
    b = lin(b) / 0.73899937f;
    // Dividing by the luminance makes warmth change only the hue of the dust, not its brightness.
    // The floor keeps the division finite.
    float J = std::fmax(0.2126f * r + 0.7152f * g + 0.0722f * b, 0.0001f);
    return {r / J, g / J, b / J};
}

// The part of a light's shape that plan_step derives once and copies into both the light and the
// air uniforms. inner and outer are cosines of angles, so inner is the larger number when cone is
// set.
struct Beam {
    float spread, inner, outer, cone;
    std::array<float, 3> aim;
};

// Builds the uniforms that add one light to the mix. A null light leaves the colours, shine and
// haze at zero. Strength, colour and warmth enter here and not in the light's key, so changing
// them needs a new mix but no new light runs.
MixU mix_values(const PhotoState& st, const WorkingCopy& wc, const Light* light, bool with_air, uint32_t air_frames,
                const std::array<float, 4>& strengths, float warmth, bool first) {
    MixU u{};
    u.white = 1.0f / wc.meta.exposure;
    u.first = first ? 1 : 0;
    u.w = st.map_w;
    u.h = st.map_h;
    u.lights = light ? 1 : 0;
    u.aired = with_air ? 1 : 0;
    // Air sums grow with each run, so they are divided by twice the run count: 5 runs give 10. The
    // floor of 1 covers a count of zero.
    const float div = with_air ? std::fmax(2.0f * static_cast<float>(air_frames), 1.0f) : 1.0f;
    for (int k = 0; k < 4; ++k) u.air[k] = strengths[k] / div;
    if (light) {
        // Strength is exponential and is shifted to reach zero: 10 gives (2 - 1) / 4 = 0.25 and 20
        // gives 0.75. Zero or less gives no light.
        float o = light->strength > 0 ? (std::pow(2.0f, light->strength / 10.0f) - 1.0f) / 4.0f : 0.0f;
        std::array<float, 3> c = light_color(*light);
        std::array<float, 3> cam = mul(st.to_camera, c);
        std::array<float, 3> W = dust_white(warmth);
        std::array<float, 3> dcam = mul(st.to_camera, {W[0] * c[0], W[1] * c[1], W[2] * c[2]});
        for (int k = 0; k < 3; ++k) {
            // The camera matrix can push a saturated colour below zero in a channel. Such a
            // channel is cut to zero so that a light never subtracts.
            u.color[k] = std::fmax(cam[k], 0.0f) * o;
            u.dust[k] = std::fmax(dcam[k], 0.0f) * o;
        }
        u.shine = light->shine;
        u.haze = light->haze;
    }
    return u;
}

// Maps an amount to a strength with 0 at 0 and the full scale at 100, since 2^5 - 1 = 31. An
// amount of 20 gives only 1/31 of the scale.
float strength_of(float v, float scale) { return (std::pow(2.0f, v / 20.0f) - 1.0f) * scale / 31.0f; }

// Lights the first switched-on lights in the edit's order while their sums fit the budget and
// leaves the rest dark (switched off for this step). Lights not lit keep their sums while there
// is room for them; otherwise the last of them give theirs up and start over when lit again.
void light_within_budget(PhotoState& st, std::vector<Light>& lit, const std::vector<Air>& airs, StepPlan& plan) {
    // Every sum buffer has this one size, so a light costs one unit, or two with air. st.slots
    // must already have one entry per light, because the loops below index it by light.
    const uint64_t acc = buffer_sizes(st.map_w, st.map_h, st.glow).acc;
    auto cost = [&](size_t i) { return acc + (i < airs.size() && airs[i].any_on() ? acc : 0); };
    uint64_t used = 0;
    size_t count = 0;
    bool full = false;
    st.refused = 0;
    for (size_t i = 0; i < lit.size(); ++i) {
        if (!lit[i].on) continue;
        // Once one light is refused, all later ones are too, even a cheaper one that would fit.
        // With room for 5 units and costs 2, 2, 2, 1, the first two are lit and the last two stay
        // dark. used never exceeds the budget, so the subtraction cannot wrap.
        if (!full && (count >= st.most_lit || cost(i) > st.light_budget - used)) full = true;
        if (full) {
            lit[i].on = false;
            ++st.refused;
            continue;
        }
        used += cost(i);
        ++count;
    }
    st.lit = count;
    // From here lit[i].on is false both for lights switched off in the edit and for lights refused
    // above. The buffers of both count as kept.
    uint64_t kept = 0;
    for (size_t i = 0; i < lit.size(); ++i)
        if (!lit[i].on) kept += (st.slots[i].has_acc ? acc : 0) + (st.slots[i].has_air ? acc : 0);
    // Goes from the last light to the first and stops as soon as the total fits, so the earliest
    // dark lights keep their sums longest.
    for (size_t i = lit.size(); i-- > 0 && used + kept > st.light_budget;) {
        LightSlot& slot = st.slots[i];
        if (lit[i].on || (!slot.has_acc && !slot.has_air)) continue;
        kept -= (slot.has_acc ? acc : 0) + (slot.has_air ? acc : 0);
        if (slot.has_acc) plan.drop_acc.push_back(i);
        if (slot.has_air) plan.drop_air.push_back(i);
        // Clearing the whole slot also clears its keys and run counts, so the light cannot later
        // pass for finished with a buffer that is gone.
        slot = LightSlot{};
    }
    for (size_t i = 0; i < lit.size(); ++i) {
        LightSlot& slot = st.slots[i];
        if (!lit[i].on || slot.has_acc) continue;
        // A new buffer holds no sums: the light starts from its first run.
        plan.make_acc.push_back(i);
        slot.has_acc = true;
        // Without a key the comparison in plan_step fails, which sets the run count back to zero.
        slot.light_key.reset();
    }
}

}  // namespace

// Plain == would make a key that holds a NaN differ from itself, and the light would restart at
// every step. Zero and minus zero match.
bool same_f32(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// In bytes: a quarter of the machine's memory or half of the device's, whichever is less. With 16
// GiB and 6 GiB that is 3 GiB. A figure of zero sets no limit, and two zeros leave the budget
// unbounded.
uint64_t light_budget(uint64_t machine_memory, uint64_t device_memory) {
    uint64_t b = UINT64_MAX;
    if (machine_memory > 0) b = std::min(b, machine_memory / 4);
    if (device_memory > 0) b = std::min(b, device_memory / 2);
    return b;
}

// Allows one light per 8 allocations, so 4096 gives 512. Zero means no limit, while 1 to 7 round
// down to no lights at all. The cap matters where size_t is narrower than 64 bits.
size_t most_lit_lights(uint64_t device_allocations) {
    if (device_allocations == 0) return SIZE_MAX;
    return static_cast<size_t>(std::min<uint64_t>(device_allocations / 8, SIZE_MAX));
}

// Reads the counts that light_within_budget left in the state, so it describes the last planned
// step. Three lit and two refused read as "the first 3 of the 5"; an empty string means nothing
// was refused.
std::string refused_lights_sentence(const PhotoState& st) {
    if (st.refused == 0) return {};
    const size_t on = st.lit + st.refused;
    return "Only the first " + std::to_string(st.lit) + " of the " + std::to_string(on) +
           " lights that are on are lit: more would not fit in this computer's memory. The others stay in the edit, dark.";
}

std::string export_dark_lights_sentence(const PhotoState& st) {
    if (st.refused == 0) return {};
    const size_t on = st.lit + st.refused;
    return "The photo was not exported: only " + std::to_string(st.lit) + " of its " + std::to_string(on) +
           " lights that are on fit in this computer's memory. Switch some off and export again.";
}

namespace {

// The record's members in order. A member added to AirU breaks this binding until it is named here.
auto air_u_members(const AirU& u) {
    const auto& [pos, size, fx, fy, w, h, frame, samples, shadows, on, reach, spread, inner, outer, aim, cone, glow,
                 seed, scene, ground, mist, smoke, dust, rays] = u;
    // The tuple holds references into u, so it may be used only while u is alive.
    return std::tie(pos, size, fx, fy, w, h, frame, samples, shadows, on, reach, spread, inner, outer, aim, cone, glow,
                    seed, scene, ground, mist, smoke, dust, rays);
}

// Floats match as values (NaN matches NaN), whole numbers exactly, arrays element by element.
template <class T>
bool same_member(const T& a, const T& b) {
    // Arrays reach this function by reference and keep their array type. Without this branch, ==
    // would compare their addresses.
    if constexpr (std::is_array_v<T>) {
        for (size_t i = 0; i < std::extent_v<T>; ++i)
            if (!same_member(a[i], b[i])) return false;
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        return same_f32(a, b);
    } else {
        return a == b;
    }
}

}  // namespace

// Compares the two records member by member and stops at the first difference. The frame member
// takes part too, so plan_step stores its key with frame 0 and writes the real frame number into a
// copy.
bool same_air_u(const AirU& a, const AirU& b) {
    const auto ma = air_u_members(a);
    const auto mb = air_u_members(b);
    return [&]<size_t... I>(std::index_sequence<I...>) {
        return (same_member(std::get<I>(ma), std::get<I>(mb)) && ...);
    }(std::make_index_sequence<std::tuple_size_v<decltype(ma)>>{});
}

bool same_mix_key(const MixKey& a, const MixKey& b) {
    // The sizes must match before the loops, which index both lists by the length of a's.
    if (a.lights.size() != b.lights.size() || a.airs.size() != b.airs.size()) return false;
    for (size_t i = 0; i < a.lights.size(); ++i)
        if (!same_light(a.lights[i], b.lights[i])) return false;
    for (size_t i = 0; i < a.airs.size(); ++i)
        if (!same_air(a.airs[i], b.airs[i])) return false;
    return a.mode == b.mode && same_f32(a.stops, b.stops) && same_arr(a.wb, b.wb) && a.clip == b.clip;
}

// Sizes in bytes. A map of 1000 by 500 has 500,000 pixels, so acc takes 8,000,000 bytes.
// light_within_budget counts with the same acc figure.
BufferSizes buffer_sizes(uint32_t map_w, uint32_t map_h, bool glow) {
    // Widening before the multiplication keeps the product of two large 32-bit sides from
    // wrapping.
    const uint64_t P = uint64_t(map_w) * map_h;
    BufferSizes b{};
    b.geo = b.aux = b.gain = b.add = b.acc = P * 16;
    // Without glow these two shrink to 16 bytes rather than to nothing.
    b.trans = glow ? P * 4 : 16;
    b.back = glow ? P * 16 : 16;
    b.fine = std::max<uint64_t>(P * 8, 16);
    b.march = march_floats(map_w, map_h) * 4;
    return b;
}

// Inverse by cofactors over the determinant. The matrix must have a nonzero determinant; a
// singular one gives infinities or NaNs.
Mat3 invert3(const Mat3& m) {
    const float a = m[0][0], b = m[0][1], c = m[0][2];
    const float d = m[1][0], e = m[1][1], f = m[1][2];
    const float g = m[2][0], h = m[2][1], i = m[2][2];
    const float det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    Mat3 r{};
    r[0] = {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det};
    r[1] = {(f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det};
    r[2] = {(d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
    return r;
}

// Copies the lights with their on flags replaced by the switches. If the lists differ in length,
// the extra entries of the longer one are left out.
std::vector<Light> lights_as_lit(const std::vector<Light>& lights, const std::vector<bool>& switches) {
    std::vector<Light> out;
    const size_t n = std::min(lights.size(), switches.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(lights[i]);
        out.back().on = switches[i];
    }
    return out;
}

// Returns one entry per light of the edit, in the same order. A light takes the whole air of the
// nearest enclosing group that has any air on; airs of nested groups are not merged. If light 7
// sits in group 3 inside group 1 and group 3 has no air on, it takes the air of group 1.
std::vector<Air> lights_air(const Edit& edit) {
    // The group that holds each id (the first group, depth first) and the first entry of
    // each id, depth first: looked up once, so an edit of many lights in groups stays linear.
    std::unordered_map<uint32_t, uint32_t> holder;
    std::unordered_map<uint32_t, const Node*> first;
    auto walk = [&](const auto& self, const std::vector<Node>& nodes) -> void {
        for (const Node& n : nodes) {
            // emplace leaves an existing entry alone, which is what makes the first occurrence win
            // for a repeated id.
            first.emplace(n.id(), &n);
            if (const Group* g = n.as_group()) {
                for (const Node& item : g->items) holder.emplace(item.id(), g->id);
                self(self, g->items);
            }
        }
    };
    walk(walk, edit.tree);
    // The walk up the groups is bounded by the number of groups, so a tree with repeated ids
    // (a hand-edited file) cannot make it go round for ever.
    const size_t bound = count_groups(edit.tree) + 1;
    std::vector<Air> out;
    out.reserve(edit.lights.size());
    for (const Light& l : edit.lights) {
        // A light outside every group, or under groups with no air on, keeps this default.
        Air air{};
        uint32_t cur = l.id;
        for (size_t step = 0; step < bound; ++step) {
            auto g = holder.find(cur);
            if (g == holder.end()) break;
            auto node = first.find(g->second);
            const Group* grp = node != first.end() ? node->second->as_group() : nullptr;
            if (grp && grp->air.any_on()) {
                air = grp->air;
                break;
            }
            cur = g->second;
        }
        out.push_back(air);
    }
    return out;
}

// Each light keeps its index in the full list, because slots, airs and passes are numbered by it.
std::vector<std::pair<size_t, Light>> switched_on_lights(const std::vector<Light>& lit) {
    std::vector<std::pair<size_t, Light>> out;
    for (size_t i = 0; i < lit.size(); ++i)
        if (lit[i].on) out.emplace_back(i, lit[i]);
    return out;
}

std::array<float, 3> view_multipliers(const Edit& edit, const Meta& meta) { return photo_gains(edit, meta); }

// Translucency counts only while glow is on, so changing it without glow does not ask for a new
// scene.
bool scene_outdated(const PhotoState& st, const Edit& edit) {
    if (!st.scene_key) return true;
    const Edit& k = *st.scene_key;
    if (!same_adjust(k.depth, edit.depth) || !same_adjust(k.thickness, edit.thickness)) return true;
    if (k.flip != edit.flip) return true;
    if (st.glow && !same_adjust(k.translucency, edit.translucency)) return true;
    return false;
}

void take_scene(PhotoState& st, const SceneData& scene, const Edit& edit) {
    st.zmin = scene.zmin;
    st.zmax = scene.zmax;
    st.scene = scene.scene;
    st.ground = scene.ground;
    st.ground_slope = scene.ground_slope;
    // Only the map adjustments and flip are compared: the lights stay out of the key.
    Edit key;
    key.depth = edit.depth;
    key.thickness = edit.thickness;
    key.translucency = edit.translucency;
    key.flip = edit.flip;
    st.scene_key = std::move(key);
    // Each slot remembers the generation its sums were made for, so this one step restarts the
    // light and air sums of every lit light.
    st.generation += 1;
    // Forces the next plan_step to mix and view again, even if no light or air pass runs.
    st.mix_key.reset();
}

// Plans one step and updates the state as if the plan had been carried out: run counts, buffer
// flags and keys all move on here. Each returned plan therefore has to be run once and in order.
StepPlan plan_step(PhotoState& st, const WorkingCopy& wc, const Edit& edit, ViewMode mode, bool clip) {
    StepPlan plan;
    const Meta& meta = wc.meta;

    // 1. Stops and white balance.
    const float stops = (edit.stops && mode != ViewMode::LightOnly) ? *edit.stops : 0.0f;
    const std::array<float, 3> wb = view_multipliers(edit, meta);

    // 4. Lights and their slots.
    std::vector<Light> lit;
    std::vector<Air> airs;
    // Without maps the light list stays empty, so the slots are emptied too and the plan holds
    // only the plain mix and the view.
    if (st.has_maps) {
        lit = lights_as_lit(edit.lights, lights_shining(edit));
        if (!lit.empty()) airs = lights_air(edit);
    }
    // Must come before light_within_budget, which indexes the slots. Slots go by position, so a
    // light that moves in the list meets another light's key and normally starts over.
    st.slots.resize(lit.size());
    plan.slot_count = lit.size();
    light_within_budget(st, lit, airs, plan);

    // 5. Light and air passes.
    bool ran = false;
    const uint32_t per_step = st.glow ? 2 : 1;
    for (size_t i = 0; i < lit.size(); ++i) {
        const Light& L = lit[i];
        if (!L.on) continue;
        LightSlot& slot = st.slots[i];

        const float z = L.z;
        // Turns a position in the photo, 0.5 being the middle, into a distance sideways at depth
        // z. With z = 2, x = 0.75 and fx = 1, X is 0.5.
        const float X = z * (L.x - 0.5f) / meta.fx;
        const float Y = z * (L.y - 0.5f) / meta.fy;

        std::vector<std::array<float, 4>> pts;
        float total = 0.0f;
        if (L.path.size() >= 2) {
            const float offset = distance_at(wc, L.x, L.y, edit.depth) - z;
            pts = drawn_light_points(L, wc, edit, offset);
            std::vector<float> run(pts.size(), 0.0f);
            for (size_t k = 1; k < pts.size(); ++k) {
                float dx = pts[k][0] - pts[k - 1][0], dy = pts[k][1] - pts[k - 1][1], dz = pts[k][2] - pts[k - 1][2];
                total += std::sqrt(dx * dx + dy * dy + dz * dz);
                run[k] = total;
            }
            // The fourth number of a point becomes its share of the path's length, so segments of
            // length 1 and 3 give 0, 0.25 and 1. The floor covers points that all coincide.
            for (size_t k = 0; k < pts.size(); ++k) pts[k][3] = run[k] / std::fmax(total, 0.000001f);
        }
        // drawn_light_points may return fewer than two points. The light is then handled as a
        // single point at X, Y, z.
        const bool drawn = pts.size() >= 2;
        if (!drawn) {
            pts.clear();
            total = 0.0f;
        }

        Beam bm{};
        if (drawn) {
            bm = {0.0f, 0.0f, 0.0f, 0.0f, {0.0f, 0.0f, 1.0f}};
        } else if (L.open < 100.0f) {
            // Opening 50 gives a = 90 degrees: outer is cos 90 = 0 and inner is cos 67.5, about
            // 0.38. An opening of 100 or more takes the branch below, without a cone.
            const float a = clampf(L.open, 1.0f, 100.0f) / 100.0f * 3.14159265f;
            bm = {std::fmax(L.spread, 0.0f), std::cos(0.75f * a), std::cos(a), 1.0f, L.aim};
        } else {
            bm = {std::fmax(L.spread, 0.0f), 0.0f, 0.0f, 0.0f, {0.0f, 0.0f, 1.0f}};
        }

        // Holds the geometry the sums depend on. Strength and colour are left out, so changing
        // them does not throw the collected runs away. Shadows and the scene generation are
        // compared separately below.
        std::vector<float> key = {X, Y, z, L.size, L.reach, bm.spread, bm.aim[0], bm.aim[1], bm.aim[2], L.open};
        std::vector<float> points_key;
        for (auto& p : pts) points_key.insert(points_key.end(), p.begin(), p.end());
        key.insert(key.end(), points_key.begin(), points_key.end());

        const bool same = slot.light_key && same_vec(*slot.light_key, key) && slot.shadows == L.shadows &&
                          slot.generation == st.generation;
        if (!same) {
            slot.light_key = key;
            slot.shadows = L.shadows;
            slot.generation = st.generation;
            slot.frames = 0;
        }

        LightU lu{};
        lu.pos[0] = X;
        lu.pos[1] = Y;
        lu.pos[2] = z;
        lu.size = L.size;
        lu.fx = meta.fx;
        lu.fy = meta.fy;
        lu.w = st.map_w;
        lu.h = st.map_h;
        lu.samples = kLightSamples;
        lu.steps = kShadowSteps;
        lu.shadows = L.shadows ? 1 : 0;
        lu.reach = clampf(L.reach, 0.01f, 10.0f);
        lu.spread = bm.spread;
        lu.inner = bm.inner;
        lu.outer = bm.outer;
        for (int k = 0; k < 3; ++k) lu.aim[k] = bm.aim[k];
        lu.cone = bm.cone != 0.0f ? 1 : 0;
        lu.glow = st.glow ? 1 : 0;
        lu.count = drawn ? static_cast<uint32_t>(pts.size()) : 0;
        lu.long_ = drawn ? total : 0.0f;
        for (size_t k = 0; k < pts.size() && k < kMaxPathPoints; ++k)
            for (int c = 0; c < 4; ++c) lu.path[k][c] = pts[k][c];

        // With glow a light gets two runs per step, otherwise one, and it stops at kFrameLimit.
        // Each pass holds its own copy of lu, so the next frame number does not change a pass
        // already listed.
        for (uint32_t run = 0; run < per_step && slot.frames < kFrameLimit; ++run) {
            lu.frame = slot.frames;
            plan.passes.push_back(LightPassRun{i, lu});
            ran = true;
            slot.frames += 1;
        }
        // Judged after this step's runs: the step that completes the light wants no more.
        if (slot.frames < kFrameLimit) plan.more = true;

        // Air.
        const Air& A = airs[i];
        // A lit light whose air was switched off gives its air buffer up at once. Lights that are
        // off never get here; light_within_budget decides about theirs.
        if (!A.any_on()) {
            if (slot.has_air) plan.drop_air.push_back(i);
            slot.has_air = false;
            slot.air_key.reset();
            continue;
        }
        AirU au{};
        au.pos[0] = X;
        au.pos[1] = Y;
        au.pos[2] = z;
        au.size = lu.size;
        au.fx = lu.fx;
        au.fy = lu.fy;
        au.w = lu.w;
        au.h = lu.h;
        au.frame = 0;
        au.samples = kAirSamples;
        au.shadows = lu.shadows;
        // One bit per kind of air, so mist with dust gives 1 + 4 = 5.
        au.on = (A.mist.on ? 1u : 0u) | (A.smoke.on ? 2u : 0u) | (A.dust.on ? 4u : 0u) | (A.rays.on ? 8u : 0u);
        au.reach = lu.reach;
        au.spread = lu.spread;
        au.inner = lu.inner;
        au.outer = lu.outer;
        for (int k = 0; k < 3; ++k) au.aim[k] = lu.aim[k];
        au.cone = lu.cone;
        au.glow = lu.glow;
        au.seed = A.seed * 7919u;
        au.scene = st.scene;
        au.ground = st.ground;
        au.mist[0] = A.mist.patchy / 100.0f;
        // Sizes double every 25 units, so a mist size of 25 gives 0.24. The amounts of mist, smoke
        // and rays and the brightness of dust are missing from this record because the mix applies
        // them; changing them keeps the sums.
        au.mist[1] = 0.12f * std::pow(2.0f, A.mist.size / 25.0f);
        au.mist[2] = A.mist.low / 100.0f;
        au.mist[3] = st.ground_slope;
        au.smoke[0] = A.smoke.patchy / 100.0f;
        au.smoke[1] = 0.06f * std::pow(2.0f, A.smoke.size / 25.0f);
        au.smoke[2] = A.smoke.wisps / 100.0f;
        au.smoke[3] = 0.0f;
        // Unlike the other amounts, the dust amount is part of the record and changing it restarts
        // the air. It doubles every 10 units: 10 gives 200.
        au.dust[0] = 100.0f * std::pow(2.0f, A.dust.amount / 10.0f);
        au.dust[1] = 0.00025f * std::pow(2.0f, A.dust.size / 25.0f);
        au.dust[2] = 0.02f * (A.dust.blur / 100.0f) * (A.dust.blur / 100.0f);
        au.dust[3] = A.dust.focus ? *A.dust.focus : st.scene;
        au.rays[0] = 1.5f * std::pow(2.0f, A.rays.count / 25.0f);
        au.rays[1] = A.rays.contrast / 100.0f;

        if (!slot.has_air) {
            plan.make_air.push_back(i);
            slot.has_air = true;
            slot.air_key.reset();
        }
        // The record covers a point light in full; points_key adds the drawn path, which the
        // record does not carry.
        const bool air_same = slot.air_key && same_vec(*slot.air_key, points_key) && same_air_u(slot.air_u, au) &&
                              slot.air_generation == st.generation;
        if (!air_same) {
            slot.air_u = au;
            slot.air_generation = st.generation;
            slot.air_key = points_key;
            slot.air_frames = 0;
        }
        if (slot.air_frames < kFrameLimit) {
            AirU run = au;
            run.frame = slot.air_frames;
            if (drawn) {
                // Steps by the golden ratio spread the runs evenly along the path however many
                // there are: the first three fall at about 0.31, 0.93 and 0.55 of its length.
                const float f = std::fmod((static_cast<float>(slot.air_frames) + 0.5f) * 0.618034f, 1.0f);
                size_t k = pts.size() - 1;
                // Starts at 1 so that point k - 1 exists. With shares 0, 0.25 and 1, f = 0.309
                // picks k = 2 and t is about 0.08.
                for (size_t j = 1; j < pts.size(); ++j)
                    if (pts[j][3] >= f) {
                        k = j;
                        break;
                    }
                const float t = clampf((f - pts[k - 1][3]) / std::fmax(pts[k][3] - pts[k - 1][3], 0.000001f), 0.0f, 1.0f);
                for (int c = 0; c < 3; ++c) run.pos[c] = pts[k - 1][c] + (pts[k][c] - pts[k - 1][c]) * t;
            }
            plan.passes.push_back(AirPassRun{i, run});
            ran = true;
            slot.air_frames += 1;
            if (slot.air_frames < kFrameLimit) plan.more = true;
        }
    }

    // 6. Mix key.
    MixKey mk{lit, airs, static_cast<uint32_t>(mode), stops, wb, clip};
    // Nothing new was summed and nothing shown has changed, so the plan has no passes. It can
    // still list buffers to drop.
    if (!ran && st.mix_key && same_mix_key(*st.mix_key, mk)) return plan;

    // 7. Mix.
    bool first = true;
    const auto on = switched_on_lights(lit);
    for (const auto& [i, light] : on) {
        const LightSlot& slot = st.slots[i];
        const Air& A = airs[i];
        // A kind that is off gets strength zero, so nothing of it is added to the mix.
        std::array<float, 4> str = {
            A.mist.on ? strength_of(A.mist.amount, 0.2f) : 0.0f,
            A.smoke.on ? strength_of(A.smoke.amount, 0.35f) : 0.0f,
            A.dust.on ? strength_of(A.dust.bright, 4.0f) : 0.0f,
            A.rays.on ? strength_of(A.rays.amount, 0.5f) : 0.0f,
        };
        MixU u = mix_values(st, wc, &light, slot.has_air, slot.air_frames, str, A.dust.warmth, first);
        plan.passes.push_back(MixPassRun{i, slot.has_air, u});
        first = false;
    }
    // With no light on, one mix pass still runs, marked as first, so that the view does not follow
    // an old mix.
    if (on.empty()) {
        MixU u = mix_values(st, wc, nullptr, false, 0, {0, 0, 0, 0}, 0.0f, true);
        plan.passes.push_back(MixPassRun{std::nullopt, false, u});
    }

    // 8. View.
    ViewU v{};
    const Mat3& M = meta.cam_to_srgb;
    float* rows[3] = {v.m0, v.m1, v.m2};
    for (int k = 0; k < 3; ++k) {
        // Scaling row k by wb[k] applies the white balance after the colour matrix. For a photo
        // that is not finished, the gains travel apart, in the fourth column.
        for (int c = 0; c < 3; ++c) rows[k][c] = meta.finished ? M[k][c] * wb[k] : M[k][c];
        rows[k][3] = meta.finished ? 1.0f : wb[k];
    }
    const float base = mode == ViewMode::LightOnly ? meta.exposure : (meta.finished ? 1.0f : 2.9f);
    // Each stop doubles the exposure. In LightOnly mode stops is 0, so this is just meta.exposure.
    v.exposure = std::pow(2.0f, stops) * base;
    v.white = 1.0f / meta.exposure;
    v.zmin = st.zmin;
    // Keeps the depth range at least 0.01 wide, so a flat scene does not give an empty one.
    v.zmax = std::isnan(st.zmin) ? st.zmax : std::fmax(st.zmax, st.zmin + 0.01f);
    v.w = st.map_w;
    v.h = st.map_h;
    v.mode = static_cast<uint32_t>(mode);
    v.finished = meta.finished ? 1 : 0;
    v.clip = clip ? 1 : 0;
    v.glow = st.glow ? 1 : 0;
    plan.passes.push_back(ViewPassRun{v});
    st.mix_key = std::move(mk);
    return plan;
}

ViewTarget whole_photo(uint32_t photo_w, uint32_t photo_h) { return {0, 0, photo_w, photo_h, photo_w, photo_h}; }

// Picks the whole photo pixels that cover the visible part, and the size to draw them at.
// Coordinates are fractions of the photo and may reach beyond it.
ViewTarget view_target_for(uint32_t photo_w, uint32_t photo_h, std::array<float, 4> visible, float px_w, float px_h) {
    auto edge = [](float f, uint32_t n, bool up) {
        // The tolerance of a thousandth of a pixel absorbs float noise: an end at 500.0004 rounds
        // up to 500, not 501.
        const double v = std::clamp(double(f), 0.0, 1.0) * n;
        return static_cast<uint32_t>(std::clamp(up ? std::ceil(v - 1e-3) : std::floor(v + 1e-3), 0.0, double(n)));
    };
    // A visible part that is not finite, is empty or lies outside the photo falls back to the
    // whole photo, as does a screen size under one pixel.
    const bool seen = std::isfinite(visible[0]) && std::isfinite(visible[1]) && std::isfinite(visible[2]) &&
                      std::isfinite(visible[3]) && visible[2] > visible[0] && visible[3] > visible[1] &&
                      visible[2] > 0 && visible[0] < 1 && visible[3] > 0 && visible[1] < 1 && px_w >= 1 && px_h >= 1;
    if (!seen || photo_w == 0 || photo_h == 0) return whole_photo(photo_w, photo_h);
    ViewTarget t;
    t.x0 = edge(visible[0], photo_w, false);
    t.x1 = std::max(edge(visible[2], photo_w, true), t.x0 + 1);
    t.y0 = edge(visible[1], photo_h, false);
    t.y1 = std::max(edge(visible[3], photo_h, true), t.y0 + 1);
    // At the far edge x0 can round to photo_w itself. In a photo 1000 wide, 1000 to 1001 is moved
    // back to 999 to 1000, so one pixel is always covered.
    if (t.x1 > photo_w) t.x0 = (t.x1 = photo_w) - 1;
    if (t.y1 > photo_h) t.y0 = (t.y1 = photo_h) - 1;
    // The screen pixels for the covered part (a little more than the visible part when whole
    // photo pixels round it out); never more pixels than the photo has there.
    const double cover_w = (double(t.x1 - t.x0) / photo_w) / std::max(1e-6, double(visible[2] - visible[0]));
    const double cover_h = (double(t.y1 - t.y0) / photo_h) / std::max(1e-6, double(visible[3] - visible[1]));
    // In a photo 1000 wide, a view from 0.1005 to 0.6005 covers pixels 100 to 601. That is 1.002
    // times the visible part, so 250 screen pixels become 251.
    t.w = static_cast<uint32_t>(std::clamp(std::ceil(px_w * cover_w - 1e-3), 1.0, double(t.x1 - t.x0)));
    t.h = static_cast<uint32_t>(std::clamp(std::ceil(px_h * cover_h - 1e-3), 1.0, double(t.y1 - t.y0)));
    return t;
}

// Packs width and height, then 24 bytes per pixel: three gain values and three add values. The
// fourth value of each 16-byte pixel is dropped. The pixel count follows the shorter buffer, not w
// times h.
std::vector<uint8_t> light_totals(uint32_t w, uint32_t h, const std::vector<std::byte>& gain,
                                  const std::vector<std::byte>& add) {
    const uint64_t n = std::min(gain.size() / 16, add.size() / 16);
    std::vector<uint8_t> out(8 + 24 * n);
    auto put32 = [&](size_t at, uint32_t v) {
        // Writes the lowest byte first on any machine.
        for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    put32(0, w);
    put32(4, h);
    for (uint64_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            uint32_t g, a;
            // The floats are copied as raw bits, so NaNs and exact values survive; memcpy needs no
            // alignment from the byte buffers.
            std::memcpy(&g, gain.data() + i * 16 + c * 4, 4);
            std::memcpy(&a, add.data() + i * 16 + c * 4, 4);
            // Pixel 1 has its gain at byte 32 and its add at byte 44.
            put32(8 + 24 * i + 4 * c, g);
            put32(8 + 24 * i + 12 + 4 * c, a);
        }
    }
    return out;
}

// Sets how long the next piece of an export may take, from the part of the last interval that the
// piece itself did not use.
void pace_export(ExportPacing& p, double interval_ms, double piece_ms) {
    // One slow frame (a screenshot, a burst of input) moves the figure only halfway.
    const double frame = std::clamp(interval_ms - piece_ms, 0.0, kCpuExportFrameMs);
    p.frame_ms = 0.5 * p.frame_ms + 0.5 * frame;
    // The budget is what the frame leaves over, but at least a quarter of kCpuExportFrameMs, so
    // the export keeps moving when frames are slow.
    p.budget_ms = std::clamp(kCpuExportFrameMs - p.frame_ms, kCpuExportFrameMs / 4, kCpuExportFrameMs);
}

}  // namespace qm
