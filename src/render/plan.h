// The render step's decisions, without a device: what each light and atmosphere needs next, the
// passes of the next step and their records, the light budget, the view's picture and the
// export's pacing. The GPU side (renderer.h) records what the plan says.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model/edit.h"
#include "model/working_copy.h"
#include "render/pass_records.h"
#include "render/scene.h"

namespace qm {

// ---- per-photo state ----

// Keys and counters of one light's accumulation; its buffers sit in PhotoGpu::slot_buffers.
struct LightSlot {
    std::optional<std::vector<float>> light_key;
    bool shadows = false;
    uint32_t generation = 0;
    AirU air_u{};
    uint32_t air_generation = 0;
    std::optional<std::vector<float>> air_key;
    bool has_air = false;  // the slot has an air buffer
    bool has_acc = false;  // the slot has its sums buffer (made when its light is first lit)
    uint32_t frames = 0;
    uint32_t air_frames = 0;
};

struct MixKey {
    std::vector<Light> lights;
    std::vector<Air> airs;
    uint32_t mode = 0;
    float stops = 0;
    std::array<float, 3> wb{1, 1, 1};
    bool clip = false;
};
bool same_mix_key(const MixKey& a, const MixKey& b);

// What the render step keeps between frames, apart from GPU objects (the planner's state).
struct PhotoState {
    std::vector<LightSlot> slots;
    std::optional<Edit> scene_key;
    std::optional<MixKey> mix_key;
    float ground = 1.0f;
    float ground_slope = 0.0f;
    uint32_t map_w = 1, map_h = 1;
    uint32_t photo_w = 0, photo_h = 0;
    uint32_t generation = 0;
    float zmin = 1.0f;
    float zmax = 10.0f;
    float scene = 3.0f;
    Mat3 to_camera{};
    bool has_maps = false;
    bool glow = false;
    // Bytes the lights' sums may hold, and the most lights lit at once: the first switched-on
    // lights in the edit's order that fit are lit, the rest are left dark (`refused`).
    uint64_t light_budget = UINT64_MAX;
    size_t most_lit = SIZE_MAX;
    size_t lit = 0;      // lights lit by the last plan
    size_t refused = 0;  // switched-on lights the last plan left dark
};

// The light budget follows the machine: a photo's lights may hold a quarter of its memory and
// half of the device's largest heap (the window's copy and an export's copy of a photo may both
// be lit), and as each lit light takes up to two of the device's memory allocations, they may
// take a quarter of those the device holds. Zero: not known, no bound from it.
uint64_t light_budget(uint64_t machine_memory, uint64_t device_memory);
size_t most_lit_lights(uint64_t device_allocations);
// The photo's sentence when lights were left dark; empty when every switched-on light is lit.
std::string refused_lights_sentence(const PhotoState& st);
// Why an export whose last plan left switched-on lights dark is not made; empty when none was.
std::string export_dark_lights_sentence(const PhotoState& st);

// Byte sizes of the per-pixel buffers of a map of w × h pixels.
struct BufferSizes {
    uint64_t geo, aux, trans, back, fine, gain, add, acc, march;
};
BufferSizes buffer_sizes(uint32_t map_w, uint32_t map_h, bool glow);
Mat3 invert3(const Mat3& m);

struct LightPassRun {
    size_t slot;
    LightU u;
};
struct AirPassRun {
    size_t slot;
    AirU u;
};
struct MixPassRun {
    std::optional<size_t> slot;  // none: the clearing mix
    bool with_air;               // bind the slot's air buffer
    MixU u;
};
struct ViewPassRun {
    ViewU u;
};
using PassRun = std::variant<LightPassRun, AirPassRun, MixPassRun, ViewPassRun>;

// The picture the view pass makes: which photo pixels it covers ([x0, x1) × [y0, y1)) and its
// own size, never more pixels than it covers.
struct ViewTarget {
    uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    uint32_t w = 0, h = 0;
    bool operator==(const ViewTarget&) const = default;
};
ViewTarget whole_photo(uint32_t photo_w, uint32_t photo_h);
// The picture for a view that shows the photo's fractions [fx0, fx1] × [fy0, fy1] over
// px_w × px_h pixels of the screen; the whole photo when nothing of it is visible.
ViewTarget view_target_for(uint32_t photo_w, uint32_t photo_h, std::array<float, 4> visible, float px_w, float px_h);

// The frame budget the window gives the lighting work on a device that runs on the processor.
inline constexpr double kCpuFrameBudgetMs = 100.0;
// On that device the picture of the whole photo costs as much as a light's step or more, so while
// the lights only go on accumulating, a step makes a new picture only when the last one is at
// least this old (a change the user made, the last step and a moved view are shown at once).
inline constexpr double kCpuPictureIntervalMs = 500.0;
// Whatever the estimates say, each frame sends at least this share of a banded step, so a step
// always ends within a bounded number of frames. A step grows with the lights (a thousand
// lights' step is minutes of work), so where that share is more than a frame's budget it is
// this share of one pass (of the step's mean) instead: the step then ends within 16 frames a
// pass, and a frame stays near its budget.
inline constexpr double kMinBandShare = 1.0 / 16.0;
inline double least_band_ms(double step_estimate_ms, size_t passes) {
    const double share = kMinBandShare * step_estimate_ms;
    if (share <= kCpuFrameBudgetMs) return share;
    return std::max(kCpuFrameBudgetMs, share / double(std::max<size_t>(passes, 1)));
}

std::vector<Light> lights_as_lit(const std::vector<Light>& lights, const std::vector<bool>& switches);
std::vector<Air> lights_air(const Edit& edit);
std::vector<std::pair<size_t, Light>> switched_on_lights(const std::vector<Light>& lit);
// The white-balance multipliers the view applies.
std::array<float, 3> view_multipliers(const Edit& edit, const Meta& meta);
// Whether the scene buffers must be rebuilt for this edit.
bool scene_outdated(const PhotoState& st, const Edit& edit);
// Takes a rebuilt scene's values: scene key, generation, cleared mix key.
void take_scene(PhotoState& st, const SceneData& scene, const Edit& edit);

struct StepPlan {
    size_t slot_count = 0;             // slots after the step
    std::vector<size_t> make_air;      // slots that get an air buffer
    std::vector<size_t> drop_air;      // slots whose air buffer goes
    std::vector<size_t> make_acc;      // slots that get their sums buffer
    std::vector<size_t> drop_acc;      // slots whose sums buffer goes (an unlit light's, for room)
    std::vector<PassRun> passes;       // in recording order
    bool more = false;                 // more frames wanted
};
// Decides the step from the keys (the scene must be current) and advances the keys and counters.
StepPlan plan_step(PhotoState& st, const WorkingCopy& wc, const Edit& edit, ViewMode mode, bool clip);

// An export's pieces on a device that runs on the processor are sized so that the window keeps
// a little over five frames a second: each gets the frame interval aimed at, less what the rest
// of a frame was seen to cost (the time from one piece to the next less the GPU's time on the
// piece), so a slower window or a busier machine takes from the lighting, not from the frames.
inline constexpr double kCpuExportFrameMs = 190.0;
struct ExportPacing {
    double frame_ms = 20.0;  // what a frame costs besides its piece, as seen so far
    double budget_ms = kCpuExportFrameMs - 20.0;
};
// Takes the time from one piece to the next and the GPU's time on the first.
void pace_export(ExportPacing& p, double interval_ms, double piece_ms);

// The export's LightTotals bytes (8 + 24 × P) from the mix's gain and add buffers.
std::vector<uint8_t> light_totals(uint32_t w, uint32_t h, const std::vector<std::byte>& gain,
                                  const std::vector<std::byte>& add);

}  // namespace qm
