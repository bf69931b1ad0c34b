// The renderer's GPU side: pipelines, per-photo buffers and textures, the executor of planned
// render steps and the export render.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "render/renderer.h"
#include "render/shaders.h"
#include "base/numeric.h"
#include "model/tree.h"
#include "platform/gpu/shader_compile.h"

namespace qm {

namespace {

using vk::BindingKind;

std::vector<BindingKind> layout_of(const std::string& name) {
    // Each pass's record changes from one dispatch to the next (frames, flags, bands): see record.
    const BindingKind U = BindingKind::record, S = BindingKind::storage, T = BindingKind::sampled_image,
                      I = BindingKind::storage_image;
    if (name == "light_pass") return {U, S, S, S, S, S, S, S};
    if (name == "air_pass") return {U, S, S, S, S, S};
    if (name == "mix_pass") return {U, S, S, S, S, T, S, S};
    return {U, T, S, S, S, S, I, S};
}

uint32_t groups(uint32_t n) { return (n + 7) / 8; }

template <class T>
std::span<const std::byte> bytes_of(const T& v) {
    return std::as_bytes(std::span<const T>(&v, 1));
}

template <class T, class A>
std::span<const std::byte> bytes_of(const std::vector<T, A>& v) {
    return std::as_bytes(std::span<const T>(v.data(), v.size()));
}

}  // namespace

namespace {

// A pass from its text, through the program's shader cache.
Result<vk::ComputePipeline> make_pass(vk::Context& ctx, const char* name) {
    const char* text = nullptr;
    for (const auto& s : gpu_shader_texts())
        if (std::strcmp(s.name, name) == 0) text = s.text;
    if (!text) return Err{std::string("The shader ") + name + " is missing."};
    auto spirv = cached_glsl(text, ShaderStage::compute, name, shader_cache_dir());
    if (!spirv) return Err{spirv.error()};
    return ctx.create_compute_pipeline(name, *spirv, layout_of(name));
}

}  // namespace

Result<GpuRenderer> create_renderer(vk::Context& ctx, std::shared_ptr<vk::TextureRegistry> textures) {
    GpuRenderer r;
    r.ctx = &ctx;
    r.textures = std::move(textures);
    // The air pass is made when a light first has air: most photos never need it.
    vk::ComputePipeline* slots[3] = {&r.light, &r.mix, &r.view};
    const char* names[3] = {"light_pass", "mix_pass", "view_pass"};
    for (int k = 0; k < 3; ++k) {
        auto p = make_pass(ctx, names[k]);
        if (!p) return Err{p.error()};
        *slots[k] = std::move(*p);
    }
    // Timestamps for the band sender, when the queue can write them.
    if (auto timer = vk::GpuTimer::create(ctx)) r.clock = std::make_shared<vk::GpuTimer>(std::move(*timer));
    return r;
}

Status run_compute_pass(GpuRenderer&, vk::Batch& batch, const vk::ComputePipeline& pipeline,
                        std::span<const std::byte> uniform, std::span<const vk::Resource> resources, uint32_t width,
                        uint32_t height, uint32_t first_group_row, std::optional<uint32_t> group_rows) {
    return batch.dispatch(pipeline, uniform, resources, groups(width), group_rows.value_or(groups(height)),
                          first_group_row);
}

namespace {

struct PassGrid {
    int kind;  // 0 light, 1 air, 2 mix, 3 view
    uint32_t cols, rows;  // in 8 × 8 groups
};

PassGrid pass_grid(const PhotoState& st, const PassRun& run, const ViewTarget& view) {
    const int kind = static_cast<int>(run.index());
    if (kind == 3) return {kind, groups(view.w), groups(view.h)};
    return {kind, groups(st.map_w), groups(st.map_h)};
}

// The picture a step makes: on a banded step the one the window asks for, else the whole photo.
ViewTarget wanted_view(const PhotoGpu& photo, bool banded) {
    if (banded && photo.asked) return *photo.asked;
    return whole_photo(photo.st.photo_w, photo.st.photo_h);
}

// The image the view pass writes, made at the picture's size when it is not: on a banded step
// the next picture, else the shown one.
Status ready_view_image(GpuRenderer& r, PhotoGpu& photo, bool banded, const ViewTarget& t) {
    vk::Image& img = banded ? photo.next : photo.out;
    if (img && img.width() == t.w && img.height() == t.h) return ok_status();
    vk::TextureId& id = banded ? photo.next_id : photo.out_id;
    bool& registered = banded ? photo.next_registered : photo.registered;
    auto made = r.ctx->create_image(t.w, t.h, vk::output_format, vk::output_usage);
    if (!made) return Err{made.error()};
    if (photo.textures) {
        std::unique_lock lock(photo.textures->lock());
        if (registered) photo.textures->unregister_texture(id);
        registered = false;
        id = nullptr;
        auto got = photo.textures->register_texture(made->view());
        if (!got) return Err{got.error()};
        id = *got;
        registered = true;
    }
    img = std::move(*made);
    return ok_status();
}

// Records rows [first, first + rows) of the pass's groups. Every invocation of a pass reads and
// writes only its own pixel of what that pass writes, so bands give the same bytes as one dispatch.
Status record_pass(GpuRenderer& r, PhotoGpu& photo, vk::Batch& batch, const PassRun& run, uint32_t first,
                   uint32_t rows, bool banded, const ViewTarget& view) {
    const PhotoState& st = photo.st;
    // A light's sums are made as its first pass is recorded (begin_step leaves them).
    const std::optional<size_t> acc_slot = std::holds_alternative<LightPassRun>(run)
                                               ? std::optional<size_t>(std::get<LightPassRun>(run).slot)
                                           : std::holds_alternative<MixPassRun>(run) ? std::get<MixPassRun>(run).slot
                                                                                    : std::nullopt;
    if (acc_slot && *acc_slot < photo.slot_buffers.size() && !photo.slot_buffers[*acc_slot].acc) {
        auto acc = r.ctx->create_buffer(buffer_sizes(st.map_w, st.map_h, st.glow).acc, vk::MemoryKind::device);
        if (!acc) return Err{acc.error()};
        photo.slot_buffers[*acc_slot].acc = std::move(*acc);
    }
    if (auto* l = std::get_if<LightPassRun>(&run)) {
        vk::Resource res[] = {&photo.geo, &photo.aux,  &photo.slot_buffers[l->slot].acc,
                              &photo.trans, &photo.back, &photo.fine, &photo.march};
        LightU u = l->u;
        u.band = first;
        return run_compute_pass(r, batch, r.light, bytes_of(u), res, st.map_w, st.map_h, first, rows);
    }
    if (auto* a = std::get_if<AirPassRun>(&run)) {
        if (!r.air) {
            auto made = make_pass(*r.ctx, "air_pass");
            if (!made) return Err{made.error()};
            r.air = std::move(*made);
        }
        vk::Resource res[] = {&photo.geo, &photo.aux, &photo.trans, &photo.back, &photo.slot_buffers[a->slot].air};
        return run_compute_pass(r, batch, r.air, bytes_of(a->u), res, st.map_w, st.map_h, first, rows);
    }
    if (auto* m = std::get_if<MixPassRun>(&run)) {
        const vk::Buffer* acc = m->slot ? &photo.slot_buffers[*m->slot].acc : &photo.geo;
        const vk::Buffer* air = (m->slot && m->with_air && photo.slot_buffers[*m->slot].air)
                                    ? &photo.slot_buffers[*m->slot].air
                                    : &photo.placeholder;
        vk::Resource res[] = {acc, &photo.gain, &photo.add, &photo.aux, &photo.cam, air, &photo.geo};
        return run_compute_pass(r, batch, r.mix, bytes_of(m->u), res, st.map_w, st.map_h, first, rows);
    }
    ViewU u = std::get<ViewPassRun>(run).u;
    u.rx = float(view.x0);
    u.ry = float(view.y0);
    u.sx = float(double(view.x1 - view.x0) / view.w);
    u.sy = float(double(view.y1 - view.y0) / view.h);
    const vk::Image* img = banded ? &photo.next : &photo.out;
    vk::Resource res[] = {&photo.cam, &photo.gain, &photo.add, &photo.geo, &photo.aux, img, &photo.trans};
    return run_compute_pass(r, batch, r.view, bytes_of(u), res, view.w, view.h, first, rows);
}

double predicted_ms(const GpuRenderer& r, const std::array<uint64_t, 4>& groups_sent) {
    double ms = 0.0;
    for (int k = 0; k < 4; ++k) ms += double(groups_sent[k]) * r.group_ms[k];
    return ms;
}

// What the last band submission took, once its fence is seen: the estimates move halfway to it.
// The GPU's own time comes from its timestamps, so a slow frame of the window does not make the
// lighting look slower than it is. Answers the GPU's time on it, once seen.
std::optional<double> learn_from_sent(GpuRenderer& r) {
    if (!r.sent || !r.ctx->done(r.sent->ticket)) return std::nullopt;
    const double predicted = predicted_ms(r, r.sent->groups);
    double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r.sent->at).count();
    if (r.timed && r.clock)
        if (auto gpu_ms = r.clock->elapsed_ms(r.sent->ticket)) took = *gpu_ms;
    if (predicted > 0.0) {
        const double ratio = std::clamp(took / predicted, 0.25, 4.0);
        for (int k = 0; k < 4; ++k)
            if (r.sent->groups[k] > 0) r.group_ms[k] = std::clamp(r.group_ms[k] * (0.5 + 0.5 * ratio), 1e-7, 1e3);
    }
    r.sent.reset();
    r.timed = false;
    return took;
}

// A step given up half sent leaves some rows of the sums a frame ahead and some of the totals
// of another mix: every light starts over and the next step mixes again.
void abandon_bands(PhotoGpu& photo) {
    photo.going.reset();
    for (LightSlot& slot : photo.st.slots) {
        slot.light_key.reset();
        slot.air_key.reset();
    }
    photo.st.mix_key.reset();
}

// The estimated cost of a step's passes.
double step_estimate(const GpuRenderer& r, const PhotoState& st, const std::vector<PassRun>& passes,
                     const ViewTarget& view) {
    double ms = 0.0;
    for (const PassRun& run : passes) {
        const PassGrid g = pass_grid(st, run, view);
        ms += r.group_ms[g.kind] * double(g.cols) * g.rows;
    }
    return ms;
}

// One submission being recorded: the bands of a step on screen, or of as many export steps as
// its budget holds.
struct Piece {
    explicit Piece(vk::Batch b) : batch(std::move(b)) {}
    vk::Batch batch;
    bool timing = false;                // writes the clock's timestamps
    std::array<uint64_t, 4> groups{};   // 8 × 8 groups recorded, per pass kind
    double spent = 0.0;                 // their estimated milliseconds
    bool viewed = false;                // a view pass wrote to the picture
    std::optional<ViewTarget> finished_view;  // the picture whose last band is in it
};

Result<Piece> open_piece(GpuRenderer& r, bool banded) {
    auto batch = r.ctx->begin();
    if (!batch) return Err{batch.error()};
    Piece piece(std::move(*batch));
    piece.timing = banded && r.clock && !r.sent;
    if (piece.timing) r.clock->start(piece.batch);
    return piece;
}

// Records the next bands of the photo's step into the piece while the piece's estimated cost
// stays within `budget_ms`, and at least one row of groups. A step whose last band is
// recorded is finished: `going` is cleared, and the plan's answer (more frames wanted) given.
Result<std::optional<bool>> record_bands(GpuRenderer& r, PhotoGpu& photo, Piece& piece, double budget_ms) {
    StepInFlight& going = *photo.going;
    while (going.pass < going.passes.size()) {
        const PassRun& run = going.passes[going.pass];
        if (std::holds_alternative<ViewPassRun>(run) && !going.target) {
            // One picture a piece: a step run on into in the same piece makes its picture in
            // the next one, so the picture this piece shows is never half overwritten.
            if (piece.finished_view) return std::optional<bool>{};
            // The picture is fixed when its pass begins; later requests wait for the next one.
            const ViewTarget t = wanted_view(photo, going.banded);
            if (Status s = ready_view_image(r, photo, going.banded, t); !s) return Err{s.error()};
            if (going.banded) {
                // The window may still be drawing what this image held before.
                piece.batch.barrier_after_graphics();
            }
            going.target = t;
        }
        const ViewTarget view = going.target.value_or(photo.shown);
        const PassGrid grid = pass_grid(photo.st, run, view);
        const double row_ms = std::max(1e-9, r.group_ms[grid.kind] * grid.cols);
        const double left = budget_ms - piece.spent;
        if (piece.spent > 0.0 && left < row_ms) return std::optional<bool>{};
        const uint32_t want = std::max(1u, saturate_cast<uint32_t>(std::floor(left / row_ms)));
        const uint32_t rows = std::min(want, grid.rows - going.group_row);
        if (rows > 0) {
            if (Status s = record_pass(r, photo, piece.batch, run, going.group_row, rows, going.banded, view); !s)
                return Err{s.error()};
            piece.batch.barrier();
        }
        piece.viewed = piece.viewed || grid.kind == 3;
        piece.groups[grid.kind] += uint64_t(rows) * grid.cols;
        piece.spent += rows * row_ms;
        going.group_row += rows;
        if (going.group_row >= grid.rows) {
            ++going.pass;
            going.group_row = 0;
            if (grid.kind == 3) {
                piece.finished_view = view;
                going.target.reset();
                // Set as it is recorded, so a step run on into in this piece sees it as new.
                photo.picture_at = std::chrono::steady_clock::now();
            }
        }
    }
    const bool more = going.more;
    photo.going.reset();
    return std::optional<bool>(more);
}

// Submits the piece. A view pass whose last band went out makes its picture the one shown: the
// window's drawing comes after it on the queue.
Status submit_piece(GpuRenderer& r, PhotoGpu& photo, Piece&& piece, bool banded) {
    if (piece.viewed) piece.batch.barrier_to_graphics();
    if (piece.timing) r.clock->stop(piece.batch);
    auto t = r.ctx->submit(std::move(piece.batch));
    if (!t) return Err{t.error()};
    photo.last = *t;
    if (banded && !r.sent) {
        r.sent = GpuRenderer::Sent{*t, std::chrono::steady_clock::now(), piece.groups};
        r.timed = piece.timing;
    }
    if (piece.finished_view) {
        if (banded) {
            std::swap(photo.out, photo.next);
            std::swap(photo.out_id, photo.next_id);
            std::swap(photo.registered, photo.next_registered);
        }
        photo.shown = *piece.finished_view;
        photo.has_picture = true;
    }
    return ok_status();
}

// Begins the photo's next step within the piece being recorded; false when it must wait for a
// piece of its own (a scene upload goes ahead of a whole submission).
using BeginNext = std::function<Result<bool>()>;

// Sends the next bands of the photo's step, as many as `budget_ms` holds, and at least the
// fixed share of the step (an unbanded step goes whole). A banded step that ends with budget
// left runs on into the next one (`next`), so a frame's budget is spent on lighting rather
// than the device waiting for the next frame. True while a step has bands left or the plan
// wants more frames.
Result<bool> send_bands(GpuRenderer& r, PhotoGpu& photo, double budget_ms, const BeginNext& next = {}) {
    const bool banded = photo.going->banded;
    // The least share moves the step under way on; only the frame's own budget starts another.
    const double frame_ms = budget_ms;
    if (std::isfinite(budget_ms)) budget_ms = std::max(budget_ms, least_band_ms(photo.going->estimate_ms, photo.going->passes.size()));
    auto piece = open_piece(r, banded);
    if (!piece) {
        abandon_bands(photo);
        return Err{piece.error()};
    }
    auto finished = record_bands(r, photo, *piece, budget_ms);
    while (finished && *finished && **finished && banded && next && piece->spent < frame_ms) {
        auto began = next();
        if (!began) {
            finished = Err{began.error()};
            break;
        }
        if (!*began) break;
        finished = record_bands(r, photo, *piece, budget_ms);
    }
    if (!finished) {
        abandon_bands(photo);
        return Err{finished.error()};
    }
    if (Status s = submit_piece(r, photo, std::move(*piece), banded); !s) {
        abandon_bands(photo);
        return Err{s.error()};
    }
    return finished->value_or(true);
}

// Whether a step's passes only take lights further that are already lit on the shown picture:
// no light or air starts over, the picture's values and its part of the photo are those shown.
bool only_goes_on(const PhotoGpu& photo, const std::vector<PassRun>& passes) {
    if (!photo.has_picture || !photo.last_view || wanted_view(photo, true) != photo.shown) return false;
    bool lights = false;
    for (const PassRun& run : passes) {
        if (auto* l = std::get_if<LightPassRun>(&run)) {
            if (l->u.frame == 0) return false;
            lights = true;
        } else if (auto* a = std::get_if<AirPassRun>(&run)) {
            if (a->u.frame == 0) return false;
            lights = true;
        } else if (auto* v = std::get_if<ViewPassRun>(&run)) {
            if (std::memcmp(&v->u, &*photo.last_view, sizeof(ViewU)) != 0) return false;
        }
    }
    return lights;
}

// Plans the photo's next step and makes what it needs (scene, sums), leaving it in `going` to be
// sent. For an export only the totals matter: the mix runs in the last step alone (each re-mix
// starts from zero, so the totals are the same) and the view never runs.
Status begin_step(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit, ViewMode mode,
                  bool clip, bool exporting, double budget_ms) {
    vk::Context& ctx = *r.ctx;
    PhotoState& st = photo.st;

    if (scene_outdated(st, edit)) {
        SceneData& scene = r.scene;
        prepare_scene_into(scene, wc, edit, scene_threads());
        Status s = ctx.write_buffer(photo.geo, 0, bytes_of(scene.geo));
        if (s) s = ctx.write_buffer(photo.aux, 0, bytes_of(scene.aux));
        if (s && st.has_maps) s = ctx.write_buffer(photo.fine, 0, bytes_of(scene.fine));
        if (s && st.has_maps) s = ctx.write_buffer(photo.march, 0, bytes_of(scene.march));
        if (s && st.glow && !scene.trans.empty()) s = ctx.write_buffer(photo.trans, 0, bytes_of(scene.trans));
        if (s && st.glow && !scene.back.empty()) s = ctx.write_buffer(photo.back, 0, bytes_of(scene.back));
        if (!s) return s;
        take_scene(st, scene, edit);
    }

    StepPlan plan = plan_step(st, wc, edit, mode, clip);
    if (exporting) {
        const bool last = !plan.more;
        std::erase_if(plan.passes, [last](const PassRun& p) {
            return std::holds_alternative<ViewPassRun>(p) || (!last && std::holds_alternative<MixPassRun>(p));
        });
        if (!last) st.mix_key.reset();
    }
    // A whole step in one submission, except on screen with a frame budget.
    const bool banded = std::isfinite(budget_ms);
    if (!exporting && banded && r.picture_interval_ms > 0.0 && plan.more && only_goes_on(photo, plan.passes) &&
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - photo.picture_at).count() <
            r.picture_interval_ms) {
        // The lights only go on: no mix and no picture this step (the next one mixes afresh).
        std::erase_if(plan.passes, [](const PassRun& p) {
            return std::holds_alternative<ViewPassRun>(p) || std::holds_alternative<MixPassRun>(p);
        });
        st.mix_key.reset();
    }
    if (!exporting) {
        for (const PassRun& run : plan.passes)
            if (auto* v = std::get_if<ViewPassRun>(&run)) photo.last_view = v->u;
        if (banded && !photo.has_picture && plan.passes.size() > 1 && photo.last_view) {
            // The photo's first picture comes at once, unlit (its totals are still zero), so
            // the window never waits for the lights before it shows the photo.
            plan.passes.insert(plan.passes.begin(), ViewPassRun{*photo.last_view});
        } else if (banded && plan.passes.empty() && photo.last_view && photo.has_picture &&
                   wanted_view(photo, true) != photo.shown) {
            // Zoomed or panned: the same picture again for the new part of the photo.
            plan.passes.push_back(ViewPassRun{*photo.last_view});
        }
    }

    // Slots: drop the surplus; sums only for the lights lit, as the plan says. A new light's
    // sums are made when its first pass is recorded, so a thousand new lights do not fill
    // gigabytes in one frame.
    const uint64_t acc_size = buffer_sizes(st.map_w, st.map_h, st.glow).acc;
    photo.slot_buffers.resize(plan.slot_count);
    for (size_t i : plan.drop_acc) photo.slot_buffers[i].acc.reset();
    for (size_t i : plan.drop_air) photo.slot_buffers[i].air.reset();
    for (size_t i : plan.make_acc) photo.slot_buffers[i].acc.reset();
    for (size_t i : plan.make_air) {
        auto air = ctx.create_buffer(acc_size, vk::MemoryKind::device);
        if (!air) {
            st.slots[i].has_air = false;
            st.slots[i].air_key.reset();
            st.mix_key.reset();
            return Err{air.error()};
        }
        photo.slot_buffers[i].air = std::move(*air);
    }

    StepInFlight going;
    going.passes = std::move(plan.passes);
    going.more = plan.more;
    going.banded = banded;
    if (banded) going.estimate_ms = step_estimate(r, st, going.passes, wanted_view(photo, !exporting));
    photo.going = std::move(going);
    return ok_status();
}

// A step on screen: the rest of a banded step, or the next one.
Result<bool> run_step(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit, ViewMode mode,
                      bool clip, double budget_ms) {
    // One step in flight at a time: the caller asks for another frame meanwhile.
    if (!r.ctx->done(photo.last)) return true;
    learn_from_sent(r);
    if (!photo.going) {
        if (Status s = begin_step(r, photo, wc, edit, mode, clip, false, budget_ms); !s) return Err{s.error()};
    }
    const BeginNext next = [&]() -> Result<bool> {
        if (scene_outdated(photo.st, edit)) return false;
        if (Status s = begin_step(r, photo, wc, edit, mode, clip, false, budget_ms); !s) return Err{s.error()};
        return true;
    };
    return send_bands(r, photo, budget_ms, next);
}

constexpr double kWholeStep = std::numeric_limits<double>::infinity();

}  // namespace

Result<bool> render_step(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit, ViewMode mode,
                         bool clip) {
    // The export's steps own the sums until it ends; the view keeps its last picture meanwhile.
    if (photo.exporting) return true;
    // A whole step in one submission, except with a frame budget.
    return run_step(r, photo, wc, edit, mode, clip, r.frame_budget_ms > 0.0 ? r.frame_budget_ms : kWholeStep);
}

ExportRun begin_export(PhotoGpu& photo, const Edit& edit, uint32_t step_limit, const WorkingCopy* wc) {
    // The sums of whole steps are those of the loop's own first steps, so the export goes on
    // from them. A step the screen left half sent is dropped (every light starts over), and the
    // export's last step mixes the totals afresh.
    if (photo.going) abandon_bands(photo);
    photo.st.mix_key.reset();
    photo.exporting = true;
    ExportRun run;
    run.step_limit = step_limit;
    const PhotoState& st = photo.st;
    const std::vector<bool> shining = st.has_maps ? lights_shining(edit) : std::vector<bool>{};
    bool any = false, aired = false;
    const std::vector<Air> airs = lights_air(edit);
    for (size_t i = 0; i < shining.size() && i < edit.lights.size(); ++i) {
        if (!shining[i] || !edit.lights[i].on) continue;
        any = true;
        if (i < airs.size() && airs[i].any_on()) aired = true;
    }
    // A light needs 96 runs, two a step with a glow map; its air 96 steps.
    run.most = !any ? 1 : (st.glow && !aired ? (kFrameLimit + 1) / 2 : kFrameLimit);
    run.most = std::min(run.most, step_limit);
    if (wc && any) {
        // The steps the sums still need, planned ahead on a copy (as if the scene were current:
        // a rebuild that restarts air only makes the figure larger).
        PhotoState sim = photo.st;
        if (scene_outdated(sim, edit)) {
            sim.scene_key = edit;
            sim.generation += 1;
        }
        uint32_t n = 1;
        while (n < run.most && plan_step(sim, *wc, edit, ViewMode::LitPhoto, false).more) ++n;
        run.most = n;
    }
    return run;
}

void end_export(PhotoGpu& photo) {
    if (!photo.exporting) return;
    abandon_bands(photo);
    photo.exporting = false;
}

Result<std::optional<std::vector<uint8_t>>> advance_export(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc,
                                                           const Edit& edit, ExportRun& run, double budget_ms) {
    vk::Context& ctx = *r.ctx;
    auto fail = [&photo](std::string why) -> Result<std::optional<std::vector<uint8_t>>> {
        // Rows of a half-sent step would be a step ahead of the rest: every light starts over.
        abandon_bands(photo);
        photo.exporting = false;
        return Err{std::move(why)};
    };
    if (!ctx.done(photo.last)) return std::optional<std::vector<uint8_t>>{};
    learn_from_sent(r);
    if (run.rendered && run.sums_only) {
        photo.exporting = false;
        return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>{});
    }
    if (run.rendered) {
        // A file that lacks lights the user switched on would pass for the edit: none is made.
        if (std::string dark = export_dark_lights_sentence(photo.st); !dark.empty()) return fail(std::move(dark));
        // The last step has run: the read-backs wait only for their own copies.
        auto gain = read_back_buffer(r, photo.gain);
        if (!gain) return fail(gain.error());
        auto add = read_back_buffer(r, photo.add);
        if (!add) return fail(add.error());
        std::vector<uint8_t> bytes = light_totals(photo.st.map_w, photo.st.map_h, *gain, *add);
        photo.st.mix_key.reset();
        photo.exporting = false;
        return std::optional<std::vector<uint8_t>>(std::move(bytes));
    }
    // A piece with a budget runs on from one step into the next, so no frame is spent on the
    // short end of a step; the blocking loop sends one whole step a submission.
    const bool banded = std::isfinite(budget_ms);
    auto piece = open_piece(r, banded);
    if (!piece) return fail(piece.error());
    for (bool first = true;; first = false) {
        if (!photo.going) {
            if (run.steps >= run.step_limit) return fail("The lighting didn't finish rendering.");
            // Scene uploads go ahead of the whole submission: they wait for a piece of their own.
            if (!first && scene_outdated(photo.st, edit)) break;
            ++run.steps;
            if (Status s = begin_step(r, photo, wc, edit, ViewMode::LitPhoto, false, true, budget_ms); !s)
                return fail(s.error());
            if (run.sums_only)
                std::erase_if(photo.going->passes, [](const PassRun& p) { return std::holds_alternative<MixPassRun>(p); });
        }
        if (first && banded) budget_ms = std::max(budget_ms, least_band_ms(photo.going->estimate_ms, photo.going->passes.size()));
        auto finished = record_bands(r, photo, *piece, budget_ms);
        if (!finished) return fail(finished.error());
        if (!*finished) break;  // the budget is spent within the step
        if (!**finished) {
            run.rendered = true;
            break;
        }
        if (!banded || piece->spent >= budget_ms) break;
    }
    if (Status s = submit_piece(r, photo, std::move(*piece), banded); !s) return fail(s.error());
    return std::optional<std::vector<uint8_t>>{};
}

Result<std::optional<std::vector<uint8_t>>> advance_paced_export(GpuRenderer& r, PhotoGpu& photo,
                                                                 const WorkingCopy& wc, const Edit& edit,
                                                                 ExportRun& run) {
    if (!r.ctx->done(photo.last)) return std::optional<std::vector<uint8_t>>{};
    // The export's own last piece: when it was sent, and what the GPU spent on it.
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    if (r.sent && r.sent->ticket.serial == photo.last.serial) sent_at = r.sent->at;
    if (std::optional<double> took = learn_from_sent(r); took && sent_at) {
        const double interval =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *sent_at).count();
        pace_export(run.pacing, interval, *took);
    }
    return advance_export(r, photo, wc, edit, run, run.pacing.budget_ms);
}

namespace {

Result<std::vector<uint8_t>> export_loop(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit,
                                         ExportRun& run, const StepsTold& told) {
    vk::Context& ctx = *r.ctx;
    for (;;) {
        if (auto s = ctx.wait(photo.last); !s) {
            end_export(photo);
            return Err{s.error()};
        }
        auto got = advance_export(r, photo, wc, edit, run, kWholeStep);
        if (!got) return Err{got.error()};
        if (*got) return std::move(**got);
        if (told && !told(run.steps, run.most)) {
            (void)ctx.wait(photo.last);
            end_export(photo);
            return Err{"The export was stopped."};
        }
    }
}

}  // namespace

Result<std::vector<uint8_t>> render_for_export(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc,
                                               const Edit& edit, uint32_t step_limit, const StepsTold& told) {
    ExportRun run = begin_export(photo, edit, step_limit, &wc);
    return export_loop(r, photo, wc, edit, run, told);
}

Result<LightSums> render_sums_for_export(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit,
                                         uint32_t step_limit, const StepsTold& told) {
    ExportRun run = begin_export(photo, edit, step_limit, &wc);
    run.sums_only = true;
    auto done = export_loop(r, photo, wc, edit, run, told);
    if (!done) return Err{done.error()};
    return take_sums(r, photo);
}

Result<LightSums> take_sums(GpuRenderer& r, PhotoGpu& photo) {
    if (photo.going) {
        // The rest of a half-sent step, whole: its rows would otherwise be a step apart.
        auto sent = send_bands(r, photo, kWholeStep);
        if (!sent) return Err{sent.error()};
    }
    LightSums sums;
    sums.st = photo.st;
    sums.acc.resize(photo.st.slots.size());
    sums.air.resize(photo.st.slots.size());
    for (size_t i = 0; i < photo.st.slots.size() && i < photo.slot_buffers.size(); ++i) {
        const LightSlot& slot = photo.st.slots[i];
        if (slot.light_key && photo.slot_buffers[i].acc) {
            auto b = read_back_buffer(r, photo.slot_buffers[i].acc);
            if (!b) return Err{b.error()};
            sums.acc[i] = std::move(*b);
        }
        if (slot.air_key && slot.has_air && photo.slot_buffers[i].air) {
            auto b = read_back_buffer(r, photo.slot_buffers[i].air);
            if (!b) return Err{b.error()};
            sums.air[i] = std::move(*b);
        }
    }
    return sums;
}

Status give_sums(GpuRenderer& r, PhotoGpu& photo, const Edit& edit, const LightSums& sums) {
    vk::Context& ctx = *r.ctx;
    PhotoState& st = photo.st;
    const PhotoState& from = sums.st;
    if (from.map_w != st.map_w || from.map_h != st.map_h || from.glow != st.glow || !from.has_maps ||
        scene_outdated(from, edit))
        return ok_status();
    if (photo.going) abandon_bands(photo);
    // The generation this edit's scene has here: the next rebuild raises it by one.
    const uint32_t gen = scene_outdated(st, edit) ? st.generation + 1 : st.generation;
    const uint64_t size = buffer_sizes(st.map_w, st.map_h, st.glow).acc;
    for (size_t i = 0; i < from.slots.size() && i < sums.acc.size() && i < sums.air.size(); ++i) {
        const LightSlot& g = from.slots[i];
        const bool light = g.light_key && g.generation == from.generation && sums.acc[i].size() == size;
        const bool air = g.air_key && g.has_air && g.air_generation == from.generation && sums.air[i].size() == size;
        if (!light && !air) continue;
        if (st.slots.size() <= i) {
            st.slots.resize(i + 1);
            photo.slot_buffers.resize(i + 1);
        }
        LightSlot& mine = st.slots[i];
        SlotBuffers& buf = photo.slot_buffers[i];
        const bool mine_light = mine.light_key && *mine.light_key == *g.light_key && mine.shadows == g.shadows &&
                                mine.generation == gen;
        if (light && !(mine_light && mine.frames >= g.frames)) {
            if (!buf.acc) {
                auto b = ctx.create_buffer(size, vk::MemoryKind::device);
                if (!b) return Err{b.error()};
                buf.acc = std::move(*b);
            }
            if (Status s = ctx.write_buffer(buf.acc, 0, sums.acc[i]); !s) return s;
            mine.has_acc = true;
            mine.light_key = g.light_key;
            mine.shadows = g.shadows;
            mine.generation = gen;
            mine.frames = g.frames;
        }
        const bool mine_air = mine.air_key && *mine.air_key == *g.air_key && mine.has_air && buf.air &&
                              same_air_u(mine.air_u, g.air_u) && mine.air_generation == gen;
        if (air && !(mine_air && mine.air_frames >= g.air_frames)) {
            if (!buf.air) {
                auto b = ctx.create_buffer(size, vk::MemoryKind::device);
                if (!b) return Err{b.error()};
                buf.air = std::move(*b);
            }
            if (Status s = ctx.write_buffer(buf.air, 0, sums.air[i]); !s) return s;
            mine.air_key = g.air_key;
            mine.air_u = g.air_u;
            mine.has_air = true;
            mine.air_generation = gen;
            mine.air_frames = g.air_frames;
        }
    }
    st.mix_key.reset();
    return ok_status();
}

bool lighting_done(const PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit) {
    if (photo.going || scene_outdated(photo.st, edit)) return false;
    PhotoState st = photo.st;
    const StepPlan plan = plan_step(st, wc, edit, ViewMode::LitPhoto, false);
    if (!plan.make_air.empty()) return false;
    for (const PassRun& p : plan.passes)
        if (std::holds_alternative<LightPassRun>(p) || std::holds_alternative<AirPassRun>(p)) return false;
    return true;
}

WorkingCopy without_camera(const WorkingCopy& wc) {
    WorkingCopy c;
    c.meta = wc.meta;
    c.maps = wc.maps;
    c.glow = wc.glow;
    c.loose = wc.loose;
    c.cam_w = wc.cam_w;
    c.cam_h = wc.cam_h;
    c.map_w = wc.map_w;
    c.map_h = wc.map_h;
    return c;
}

}  // namespace qm
