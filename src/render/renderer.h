// The lighting renderer: the per-photo GPU state, the render step (a pure planner and an
// executor that records its passes), the export render and the uniform records of the passes.
#pragma once
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "model/edit.h"
#include "model/working_copy.h"
#include "platform/os/threads.h"
#include "platform/gpu/vulkan.h"
#include "base/result.h"

namespace qm {

enum class ViewMode : uint32_t {
    LitPhoto = 0,
    Original = 1,
    LightOnly = 2,
    Depth = 3,
    Direction = 4,
    Thickness = 5,
    Material = 6,
    Translucency = 7,
};
// The view-mode menu's labels, in value order.
const std::array<const char*, 8>& view_mode_labels();

inline constexpr uint32_t kFrameLimit = 96;
inline constexpr uint32_t kLightSamples = 3;
inline constexpr uint32_t kShadowSteps = 56;
inline constexpr uint32_t kAirSamples = 2;
inline constexpr size_t kMaxPathPoints = 16;
// The export gives up after this many render steps (a light needs at most 96).
inline constexpr uint32_t kExportStepLimit = 2 * kFrameLimit + 2;

// ---- uniform records (std140 with the offsets of the shaders) ----

struct LightU {
    float pos[3];
    float size;
    float fx, fy;
    uint32_t w, h;
    uint32_t frame, samples, steps, shadows;
    float reach, spread, inner, outer;
    float aim[3];
    uint32_t cone;
    uint32_t glow, count;
    float long_;
    uint32_t band;  // the first row of groups of the dispatch (set as it is recorded)
    float path[16][4];
};
static_assert(sizeof(LightU) == 352);
static_assert(offsetof(LightU, aim) == 64 && offsetof(LightU, cone) == 76 && offsetof(LightU, path) == 96);

struct AirU {
    float pos[3];
    float size;
    float fx, fy;
    uint32_t w, h;
    uint32_t frame, samples, shadows, on;
    float reach, spread, inner, outer;
    float aim[3];
    uint32_t cone;
    uint32_t glow, seed;
    float scene, ground;
    float mist[4];
    float smoke[4];
    float dust[4];
    float rays[4];
};
static_assert(sizeof(AirU) == 160);
static_assert(offsetof(AirU, aim) == 64 && offsetof(AirU, glow) == 80 && offsetof(AirU, mist) == 96 &&
              offsetof(AirU, rays) == 144);

struct MixU {
    float color[4];
    float shine, haze, white;
    uint32_t first;
    uint32_t w, h, lights, aired;
    float air[4];
    float dust[4];
};
static_assert(sizeof(MixU) == 80);
static_assert(offsetof(MixU, shine) == 16 && offsetof(MixU, w) == 32 && offsetof(MixU, air) == 48 &&
              offsetof(MixU, dust) == 64);

struct ViewU {
    float m0[4], m1[4], m2[4];
    float exposure, white, zmin, zmax;
    uint32_t w, h, mode, finished;
    uint32_t clip, glow, _a, _b;
    // The part of the photo the picture covers: its first photo pixel and photo pixels per
    // picture pixel. (0, 0, 1, 1) is the whole photo at its own size.
    float rx = 0, ry = 0, sx = 1, sy = 1;
};
static_assert(sizeof(ViewU) == 112);
static_assert(offsetof(ViewU, exposure) == 48 && offsetof(ViewU, w) == 64 && offsetof(ViewU, clip) == 80 &&
              offsetof(ViewU, rx) == 96);

// Keys compare equal when both hold the same values; two NaNs count as the same value, so a NaN
// in an edit does not restart its light in every step.
bool same_f32(float a, float b);
bool same_air_u(const AirU& a, const AirU& b);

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

// The light budget: what a photo's lights may hold on this machine and device, at most 512 MB
// (with the window's copy, an export's copy and the program, under 2 GB besides the photo), and
// at most 1000 lights, whatever their size.
inline constexpr uint64_t kLightBudgetCap = uint64_t(512) << 20;
inline constexpr size_t kMostLitLights = 1000;
uint64_t light_budget(uint64_t machine_memory, uint64_t device_memory);
// The photo's sentence when lights were left dark; empty when every switched-on light is lit.
std::string refused_lights_sentence(const PhotoState& st);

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

// A step sent to the GPU a band of rows at a time, over several frames.
struct StepInFlight {
    std::vector<PassRun> passes;
    size_t pass = 0;        // the next pass to record
    uint32_t group_row = 0; // its next row of 8 × 8 groups
    bool more = false;      // the plan's answer, given once every pass is recorded
    bool banded = false;    // sent over several frames (else in one submission)
    double estimate_ms = 0; // what the whole step was expected to cost when it began
    std::optional<ViewTarget> target;  // the picture the view pass under way makes
};

// Every element is written by the preparation, so the buffers are allocated without filling.
struct SceneData {
    FloatBuffer geo;    // 4 per pixel
    FloatBuffer aux;    // 4 per pixel
    FloatBuffer fine;   // 2 per pixel; empty without maps
    FloatBuffer trans;  // 1 per pixel; empty without a glow map
    FloatBuffer back;   // 4 per pixel; empty without a glow map
    // 4 per pixel, what the shadow march reads of a pixel in one place: distance, thickness, the
    // larger of depth step and detail height, translucency (0 without a glow map). Empty
    // without maps.
    FloatBuffer march;
    float zmin = 1.0f, zmax = 10.0f, scene = 3.0f, ground = 1.0f, ground_slope = 0.0f;
};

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

// Two GPU timestamps around a band submission: what the GPU itself spent on it.
struct BandClock {
    BandClock() = default;
    BandClock(const BandClock&) = delete;
    BandClock& operator=(const BandClock&) = delete;
    ~BandClock();
    vk::Context* ctx = nullptr;
    VkQueryPool pool = VK_NULL_HANDLE;
    double ns_per_tick = 1.0;
    uint64_t mask = ~0ull;
};

struct GpuRenderer {
    vk::Context* ctx = nullptr;
    std::shared_ptr<vk::TextureRegistry> textures;
    vk::ComputePipeline light, air, mix, view;
    SceneData scene;  // the last prepared scene's buffers, kept for their memory
    // On screen, the time a frame may give to the GPU's lighting work; 0 sends a whole step at
    // once. On a device that runs on the processor the window's frames wait behind that work.
    double frame_budget_ms = 0.0;
    // Milliseconds per 8 × 8 group of each pass (light, air, mix, view), learnt from the frames.
    std::array<double, 4> group_ms = {0.1, 0.2, 0.005, 0.002};
    struct Sent {
        vk::Ticket ticket;
        std::chrono::steady_clock::time_point at;
        std::array<uint64_t, 4> groups{};
    };
    std::optional<Sent> sent;  // the last band submission, measured when its fence is seen
    // Timestamps of band submissions; none when the device cannot time its queue, and then the
    // time until the fence is seen stands in.
    std::shared_ptr<BandClock> clock;
    bool timed = false;  // the last band submission wrote the clock's timestamps
};

struct SlotBuffers {
    vk::Buffer acc;
    vk::Buffer air;  // empty when the light has no air
};

struct PhotoGpu {
    PhotoGpu() = default;
    PhotoGpu(PhotoGpu&&) noexcept = default;
    PhotoGpu& operator=(PhotoGpu&&) noexcept;
    PhotoGpu(const PhotoGpu&) = delete;
    PhotoGpu& operator=(const PhotoGpu&) = delete;
    ~PhotoGpu();  // drop_photo_gpu

    vk::TextureId out_id = nullptr;
    PhotoState st;
    std::vector<SlotBuffers> slot_buffers;  // one per st.slots entry
    vk::Image cam, out;
    vk::Buffer geo, aux, trans, back, fine, gain, add, placeholder;
    vk::Buffer march;  // the shadow march's reads, packed (SceneData::march)
    std::shared_ptr<vk::TextureRegistry> textures;
    vk::Ticket last;  // the last render step's submission
    std::optional<StepInFlight> going;  // a step still being sent in bands
    bool registered = false;
    // An export render runs on this state: the on-screen steps leave it alone until it ends.
    bool exporting = false;
    // Sent in bands, the view pass makes the next picture in `next` while the window shows the
    // last whole one in `out`; they change places once the view's last band is sent.
    vk::Image next;
    vk::TextureId next_id = nullptr;
    bool next_registered = false;
    ViewTarget shown;                  // what `out` covers
    bool has_picture = false;          // `out` holds a whole picture
    std::optional<ViewTarget> asked;   // the picture the window asks for (banded steps only)
    std::optional<ViewU> last_view;    // the last view pass's values, to make the picture again
    std::chrono::steady_clock::time_point picture_at{};  // when the last picture's last band was sent
};

// Compiles the four passes; a failure is one sentence.
Result<GpuRenderer> create_renderer(vk::Context& ctx, std::shared_ptr<vk::TextureRegistry> textures);
// The GPU state of one working copy. Sizes past the device's limits fail with a sentence.
// Without `camera` the camera pixels stay behind (the copy may have none): for an export that
// leaves the mix to the window, which never mixes or shows anything itself.
Result<std::unique_ptr<PhotoGpu>> upload_photo(GpuRenderer& r, const WorkingCopy& wc, bool camera = true);
// Unregisters the output texture (exactly once) and hands every GPU object to the deletion queue.
void drop_photo_gpu(PhotoGpu& photo);
// Whether a step of the photo is half sent: its picture is not whole yet.
inline bool step_half_sent(const PhotoGpu& photo) { return photo.going.has_value(); }

// Records one compute pass over width × height pixels (8 × 8 workgroups) with the uniform record
// at binding 0 and the resources at bindings 1 … n; with `group_rows`, only the rows of groups
// [first_group_row, first_group_row + group_rows) of it.
Status run_compute_pass(GpuRenderer& r, vk::Batch& batch, const vk::ComputePipeline& pipeline,
                        std::span<const std::byte> uniform, std::span<const vk::Resource> resources, uint32_t width,
                        uint32_t height, uint32_t first_group_row = 0, std::optional<uint32_t> group_rows = {});
// A storage buffer's whole content, waiting for the GPU.
Result<std::vector<std::byte>> read_back_buffer(GpuRenderer& r, const vk::Buffer& buffer);

// ---- scene preparation (CPU) ----

// Processors to use: those available to the process, 4 when unknown.
unsigned scene_threads();
// Starts one member of a team; throws when the system has no thread to give.
using StartThread = std::function<threads::Thread(std::function<void()>)>;
// Runs blocks 0 .. count-1 on up to n threads, the calling thread taking part; each block runs
// once, on whichever thread takes it. A thread that cannot be started leaves its share to the
// others. A failure inside a block is raised again on the calling thread.
void run_blocks(unsigned n, uint64_t count, const std::function<void(uint64_t)>& block, const StartThread& start = {});
SceneData prepare_scene_data(const WorkingCopy& wc, const Edit& edit, unsigned threads);
// The same into `s`, reusing the memory of its buffers (no fresh pages to fault in on every rebuild).
void prepare_scene_into(SceneData& s, const WorkingCopy& wc, const Edit& edit, unsigned threads);
// Distance of a depth code through the depth Adjust and the depth curve (harmonic interpolation).
float depth_distance(const std::vector<float>& curve, const Adjust& depth, float code);
// The indices of floating pixels, in order (the scene marks the same ones in its aux buffer).
std::vector<uint32_t> find_floating_pixels(uint32_t h, uint32_t w, std::span<const float> geo, float fx, float fy);
// Median / percentile by IEEE total order at index floor(fraction × count).
float pick_fraction(std::vector<float> values, float fraction);
std::vector<std::array<float, 4>> drawn_light_points(const Light& light, const WorkingCopy& wc, const Edit& edit,
                                                     float offset);

// ---- the render step ----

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

// One render step on screen or for export. While the previous step's submission is still
// running nothing is recorded and true is returned (ask for another frame). An error is a
// sentence for the photo (a buffer the device cannot hold).
Result<bool> render_step(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit, ViewMode mode,
                         bool clip);
// Renders every switched-on light to completion; the LightTotals bytes (8 + 24 × P). Fails with
// a sentence when the lighting has not finished after `step_limit` steps.
// Told after each step of the blocking loop: the steps begun and the most there can be; false
// gives the export up.
using StepsTold = std::function<bool(uint32_t steps, uint32_t most)>;
Result<std::vector<uint8_t>> render_for_export(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc,
                                               const Edit& edit, uint32_t step_limit = kExportStepLimit,
                                               const StepsTold& told = {});

// The export render a piece at a time, so that the window keeps drawing between the pieces:
// begin_export, then advance_export once a frame until it hands over the totals or an error.
// render_for_export is the same run with whole steps, each waited for.
// On a device that runs on the processor an export's pieces are sized so that the window keeps a
// little over five frames a second: each gets the frame interval aimed at, less what the rest of
// a frame was seen to cost (the time from one piece to the next less the GPU's time on the
// piece), so a slower window or a busier machine takes from the lighting, not from the frames.
inline constexpr double kCpuExportFrameMs = 190.0;
struct ExportPacing {
    double frame_ms = 20.0;  // what a frame costs besides its piece, as seen so far
    double budget_ms = kCpuExportFrameMs - 20.0;
};
// Takes the time from one piece to the next and the GPU's time on the first.
void pace_export(ExportPacing& p, double interval_ms, double piece_ms);

struct ExportRun {
    uint32_t step_limit = kExportStepLimit;
    uint32_t steps = 0;     // render steps begun
    uint32_t most = 0;      // the most render steps the lighting can take
    bool rendered = false;  // the last step is sent; the totals are read once it has run
    bool sums_only = false; // no mix: the run ends with the sums (render_sums_for_export)
    ExportPacing pacing;    // for advance_paced_export
};
// Every light of the photo starts over, and its on-screen steps do nothing until the run ends.
// With the working copy, `most` counts only the steps the photo's sums still need.
ExportRun begin_export(PhotoGpu& photo, const Edit& edit, uint32_t step_limit = kExportStepLimit,
                       const WorkingCopy* wc = nullptr);
// Sends about `budget_ms` of the export's GPU work, running on from one step into the next (an
// infinite budget: the rest of one whole step) without waiting for it; nothing is sent while
// the last submission runs. The totals once the lighting is done, none while it runs; an error
// ends the run.
Result<std::optional<std::vector<uint8_t>>> advance_export(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc,
                                                           const Edit& edit, ExportRun& run, double budget_ms);
// The same, once a frame, with pieces sized by the run's pacing.
Result<std::optional<std::vector<uint8_t>>> advance_paced_export(GpuRenderer& r, PhotoGpu& photo,
                                                                 const WorkingCopy& wc, const Edit& edit,
                                                                 ExportRun& run);
// Gives an unfinished run up: what it half did is forgotten, and the on-screen steps go on.
void end_export(PhotoGpu& photo);

std::vector<uint8_t> light_totals(uint32_t w, uint32_t h, const std::vector<std::byte>& gain,
                                  const std::vector<std::byte>& add);

// ---- sums handed between the window and an export ----

// The per-light sums of whole steps, with the slots' keys and counters they belong to. A light's
// runs are numbered and seeded, so sums of k runs taken on to 96 are those of 96 runs from zero.
struct LightSums {
    PhotoState st;
    std::vector<std::vector<std::byte>> acc, air;  // per slot; empty where the slot has none
};
// The photo's sums, read back (a step half sent is sent whole first).
Result<LightSums> take_sums(GpuRenderer& r, PhotoGpu& photo);
// Takes the given sums of this edit's lights, except where the photo's own are the same light's
// and as far along; the next step mixes afresh. Sums of another map or scene are left alone.
Status give_sums(GpuRenderer& r, PhotoGpu& photo, const Edit& edit, const LightSums& sums);
// Whether the photo's sums hold every run of the edit's lights: an export is one mix away.
bool lighting_done(const PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit);
// The working copy without its camera pixels (what an export that does not mix needs).
WorkingCopy without_camera(const WorkingCopy& wc);
// The export render up to the sums alone, no mix: the photo's sums afterwards. For a window
// that mixes them itself (give_sums, then render_for_export there: one mix).
Result<LightSums> render_sums_for_export(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit,
                                         uint32_t step_limit = kExportStepLimit, const StepsTold& told = {});

}  // namespace qm
