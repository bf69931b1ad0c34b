// The lighting renderer's GPU side: the passes, the per-photo GPU state, the render step that
// records what the plan (plan.h) decides, the export render and the sums handed between the
// window and an export.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/gpu/gpu_timer.h"
#include "platform/gpu/vulkan.h"
#include "render/plan.h"
#include "render/scene.h"

namespace qm {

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
struct GpuRenderer {
    vk::Context* ctx = nullptr;
    std::shared_ptr<vk::TextureRegistry> textures;
    vk::ComputePipeline light, air, mix, view;  // air is made when a light first has air
    SceneData scene;  // the last prepared scene's buffers, kept for their memory
    // On screen, the time a frame may give to the GPU's lighting work; 0 sends a whole step at
    // once. On a device that runs on the processor the window's frames wait behind that work.
    double frame_budget_ms = 0.0;
    // With a frame budget, while the lights only go on accumulating, a new picture at most this
    // often (0: every step makes one).
    double picture_interval_ms = 0.0;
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
    std::shared_ptr<vk::GpuTimer> clock;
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
    std::chrono::steady_clock::time_point picture_at{};  // when the last picture's last band was recorded
};

// Compiles the four passes; a failure is one sentence.
Result<GpuRenderer> create_renderer(vk::Context& ctx, std::shared_ptr<vk::TextureRegistry> textures);
// The GPU state of one working copy. Sizes past the device's limits fail with a sentence.
// Without `camera` the camera pixels stay behind (the copy may have none): for an export that
// leaves the mix to the window, which never mixes or shows anything itself.
Result<std::unique_ptr<PhotoGpu>> upload_photo(GpuRenderer& r, const WorkingCopy& wc, bool camera = true);
// upload_photo in halves, so that the camera pixels' copy can leave the window's thread:
// begin_upload makes the GPU state; camera.fill with the copy's camera pixels may then run on
// any thread (with `camera` false it is done already); finish_upload, on the window's thread
// once the fill has returned, makes the state usable. Nothing may use it before.
struct PhotoUpload {
    std::unique_ptr<PhotoGpu> photo;
    vk::ImageWrite camera;
    bool wants_pixels = true;  // camera.fill is still to be done
};
Result<PhotoUpload> begin_upload(GpuRenderer& r, const WorkingCopy& wc, bool camera = true);
Result<std::unique_ptr<PhotoGpu>> finish_upload(GpuRenderer& r, PhotoUpload&& up);
// The camera pixels' half of an upload, on a few threads (192 MB at 24 MP take one thread about
// 50 ms), each piece's memory given back once copied so that the pixels are never held twice
// over; `pixels` is empty afterwards. False, with nothing written, when they are not the image's size.
bool fill_camera(const vk::ImageWrite& w, ByteBuffer& pixels);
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
