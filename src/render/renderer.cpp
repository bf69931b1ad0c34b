// The renderer's GPU side: pipelines, per-photo buffers and textures, the executor of planned
// render steps and the export render.
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "render/renderer.h"
#include "render/shaders.h"
#include "base/numeric.h"
#include "model/tree.h"
#include "platform/shader_compile.h"

namespace qm {

namespace {

using vk::BindingKind;

std::vector<BindingKind> layout_of(const std::string& name) {
    const BindingKind U = BindingKind::uniform, S = BindingKind::storage, T = BindingKind::sampled_image,
                      I = BindingKind::storage_image;
    if (name == "light_pass") return {U, S, S, S, S, S, S};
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

const char* kTooLarge = "This photo is too large for the GPU.";

}  // namespace

Result<GpuRenderer> create_renderer(vk::Context& ctx, std::shared_ptr<vk::TextureRegistry> textures) {
    GpuRenderer r;
    r.ctx = &ctx;
    r.textures = std::move(textures);
    vk::ComputePipeline* slots[4] = {&r.light, &r.air, &r.mix, &r.view};
    const char* names[4] = {"light_pass", "air_pass", "mix_pass", "view_pass"};
    for (int k = 0; k < 4; ++k) {
        const char* text = nullptr;
        for (const auto& s : gpu_shader_texts())
            if (std::strcmp(s.name, names[k]) == 0) text = s.text;
        if (!text) return Err{std::string("The shader ") + names[k] + " is missing."};
        auto spirv = compile_glsl(text, ShaderStage::compute, names[k]);
        if (!spirv) return Err{spirv.error()};
        auto p = ctx.create_compute_pipeline(names[k], *spirv, layout_of(names[k]));
        if (!p) return Err{p.error()};
        *slots[k] = std::move(*p);
    }
    return r;
}

PhotoGpu& PhotoGpu::operator=(PhotoGpu&& o) noexcept {
    if (this != &o) {
        drop_photo_gpu(*this);
        out_id = o.out_id;
        st = std::move(o.st);
        slot_buffers = std::move(o.slot_buffers);
        cam = std::move(o.cam);
        out = std::move(o.out);
        geo = std::move(o.geo);
        aux = std::move(o.aux);
        trans = std::move(o.trans);
        back = std::move(o.back);
        fine = std::move(o.fine);
        gain = std::move(o.gain);
        add = std::move(o.add);
        placeholder = std::move(o.placeholder);
        textures = std::move(o.textures);
        last = o.last;
        going = std::move(o.going);
        o.going.reset();
        registered = o.registered;
        o.registered = false;
        o.out_id = nullptr;
    }
    return *this;
}

PhotoGpu::~PhotoGpu() { drop_photo_gpu(*this); }

void drop_photo_gpu(PhotoGpu& p) {
    if (p.registered && p.textures) {
        std::unique_lock lock(p.textures->lock());
        p.textures->unregister_texture(p.out_id);
    }
    p.registered = false;
    p.out_id = nullptr;
    p.going.reset();
    p.slot_buffers.clear();
    p.st.slots.clear();
    p.st.scene_key.reset();
    p.st.mix_key.reset();
    for (vk::Buffer* b : {&p.geo, &p.aux, &p.trans, &p.back, &p.fine, &p.gain, &p.add, &p.placeholder}) b->reset();
    p.cam.reset();
    p.out.reset();
    p.textures.reset();
}

Result<std::unique_ptr<PhotoGpu>> upload_photo(GpuRenderer& r, const WorkingCopy& wc) {
    vk::Context& ctx = *r.ctx;
    const vk::Limits& L = ctx.limits();
    auto p = std::make_unique<PhotoGpu>();
    PhotoState& st = p->st;
    st.has_maps = wc.map_w > 0 && wc.map_h > 0 && !wc.maps.empty();
    st.glow = st.has_maps && !wc.glow.empty();
    st.map_w = st.has_maps ? wc.map_w : 1;
    st.map_h = st.has_maps ? wc.map_h : 1;
    st.photo_w = wc.cam_w;
    st.photo_h = wc.cam_h;
    if (st.photo_w == 0 || st.photo_h == 0 || uint64_t(wc.cam.size()) != uint64_t(st.photo_w) * st.photo_h * 8)
        return Err{"The working copy of this photo is damaged."};

    // Everything the device must hold, checked before anything is made.
    const BufferSizes sz = buffer_sizes(st.map_w, st.map_h, st.glow);
    const uint64_t largest = std::max({sz.geo, sz.back, sz.fine});
    if (st.photo_w > L.max_image_2d || st.photo_h > L.max_image_2d || largest > L.max_storage_range ||
        largest > L.max_buffer_size)
        return Err{kTooLarge};
    const uint64_t photo_px = uint64_t(st.photo_w) * st.photo_h;
    const uint64_t total = photo_px * 12 + sz.geo + sz.aux + sz.trans + sz.back + sz.fine + sz.gain + sz.add;
    if (L.device_memory && total > L.device_memory) return Err{kTooLarge};

    auto cam = ctx.create_image(st.photo_w, st.photo_h, vk::camera_format, vk::camera_usage);
    if (!cam) return Err{cam.error()};
    p->cam = std::move(*cam);
    if (auto s = ctx.write_image(p->cam, std::as_bytes(std::span(wc.cam.data(), wc.cam.size()))); !s)
        return Err{s.error()};
    auto out = ctx.create_image(st.photo_w, st.photo_h, vk::output_format, vk::output_usage);
    if (!out) return Err{out.error()};
    p->out = std::move(*out);

    struct Want {
        vk::Buffer* b;
        uint64_t size;
    } wants[] = {{&p->geo, sz.geo},   {&p->aux, sz.aux},   {&p->trans, sz.trans},
                 {&p->back, sz.back}, {&p->fine, sz.fine}, {&p->gain, sz.gain},
                 {&p->add, sz.add},   {&p->placeholder, 16}};
    for (auto& w : wants) {
        auto b = ctx.create_buffer(w.size, vk::MemoryKind::device);
        if (!b) return Err{b.error()};
        *w.b = std::move(*b);
    }
    st.to_camera = invert3(wc.meta.cam_to_srgb);

    if (r.textures) {
        std::unique_lock lock(r.textures->lock());
        auto id = r.textures->register_texture(p->out.view());
        if (!id) return Err{id.error()};
        p->out_id = *id;
        p->registered = true;
    }
    p->textures = r.textures;
    return p;
}

Status run_compute_pass(GpuRenderer&, vk::Batch& batch, const vk::ComputePipeline& pipeline,
                        std::span<const std::byte> uniform, std::span<const vk::Resource> resources, uint32_t width,
                        uint32_t height, uint32_t first_group_row, std::optional<uint32_t> group_rows) {
    return batch.dispatch(pipeline, uniform, resources, groups(width), group_rows.value_or(groups(height)),
                          first_group_row);
}

Result<std::vector<std::byte>> read_back_buffer(GpuRenderer& r, const vk::Buffer& buffer) {
    return r.ctx->read_back(buffer);
}

namespace {

struct PassGrid {
    int kind;  // 0 light, 1 air, 2 mix, 3 view
    uint32_t cols, rows;  // in 8 × 8 groups
};

PassGrid pass_grid(const PhotoState& st, const PassRun& run) {
    const int kind = static_cast<int>(run.index());
    if (kind == 3) return {kind, groups(st.photo_w), groups(st.photo_h)};
    return {kind, groups(st.map_w), groups(st.map_h)};
}

// Records rows [first, first + rows) of the pass's groups. Every invocation of a pass reads and
// writes only its own pixel of what that pass writes, so bands give the same bytes as one dispatch.
Status record_pass(GpuRenderer& r, PhotoGpu& photo, vk::Batch& batch, const PassRun& run, uint32_t first,
                   uint32_t rows) {
    const PhotoState& st = photo.st;
    if (auto* l = std::get_if<LightPassRun>(&run)) {
        vk::Resource res[] = {&photo.geo, &photo.aux, &photo.slot_buffers[l->slot].acc,
                              &photo.trans, &photo.back, &photo.fine};
        return run_compute_pass(r, batch, r.light, bytes_of(l->u), res, st.map_w, st.map_h, first, rows);
    }
    if (auto* a = std::get_if<AirPassRun>(&run)) {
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
    const auto& v = std::get<ViewPassRun>(run);
    vk::Resource res[] = {&photo.cam, &photo.gain, &photo.add, &photo.geo, &photo.aux, &photo.out, &photo.trans};
    return run_compute_pass(r, batch, r.view, bytes_of(v.u), res, st.photo_w, st.photo_h, first, rows);
}

// What the last band submission took, once its fence is seen: the estimates move halfway to it.
// The time runs to the frame that sees the fence, so it holds the window's own drawing too, and
// the bands settle where a whole frame fits the budget.
void learn_from_sent(GpuRenderer& r) {
    if (!r.sent || !r.ctx->done(r.sent->ticket)) return;
    double predicted = 0.0;
    for (int k = 0; k < 4; ++k) predicted += double(r.sent->groups[k]) * r.group_ms[k];
    const double took =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - r.sent->at).count();
    if (predicted > 0.0) {
        const double ratio = std::clamp(took / predicted, 0.25, 4.0);
        for (int k = 0; k < 4; ++k)
            if (r.sent->groups[k] > 0) r.group_ms[k] = std::clamp(r.group_ms[k] * (0.5 + 0.5 * ratio), 1e-7, 1e3);
    }
    r.sent.reset();
}

// A step given up half sent leaves some rows of the sums a frame ahead: every light starts over.
void abandon_bands(PhotoGpu& photo) {
    photo.going.reset();
    for (LightSlot& slot : photo.st.slots) {
        slot.light_key.reset();
        slot.air_key.reset();
    }
    photo.st.mix_key.reset();
}

// Sends the next bands of the photo's step, as many as `budget_ms` holds (at least one row of
// groups; an infinite budget sends the whole step). True while the step has bands left or the
// plan wants more frames.
Result<bool> send_bands(GpuRenderer& r, PhotoGpu& photo, double budget_ms) {
    vk::Context& ctx = *r.ctx;
    StepInFlight& going = *photo.going;
    auto batch = ctx.begin();
    if (!batch) return Err{batch.error()};
    std::array<uint64_t, 4> sent{};
    double spent = 0.0;
    bool viewed = false;
    while (going.pass < going.passes.size()) {
        const PassRun& run = going.passes[going.pass];
        const PassGrid grid = pass_grid(photo.st, run);
        const double row_ms = std::max(1e-9, r.group_ms[grid.kind] * grid.cols);
        const double left = budget_ms - spent;
        if (spent > 0.0 && left < row_ms) break;
        const uint32_t want = std::max(1u, saturate_cast<uint32_t>(std::floor(left / row_ms)));
        const uint32_t rows = std::min(want, grid.rows - going.group_row);
        if (rows > 0) {
            if (Status s = record_pass(r, photo, *batch, run, going.group_row, rows); !s) {
                abandon_bands(photo);
                return Err{s.error()};
            }
            batch->barrier();
        }
        viewed = viewed || grid.kind == 3;
        sent[grid.kind] += uint64_t(rows) * grid.cols;
        spent += rows * row_ms;
        going.group_row += rows;
        if (going.group_row >= grid.rows) {
            ++going.pass;
            going.group_row = 0;
        }
    }
    if (viewed) batch->barrier_to_graphics();
    auto t = ctx.submit(std::move(*batch));
    if (!t) {
        abandon_bands(photo);
        return Err{t.error()};
    }
    photo.last = *t;
    if (std::isfinite(budget_ms)) r.sent = GpuRenderer::Sent{*t, std::chrono::steady_clock::now(), sent};
    if (going.pass < going.passes.size()) return true;
    const bool more = going.more;
    photo.going.reset();
    return more;
}

// The executor. For an export only the totals matter: the mix runs in the last step alone (each
// re-mix starts from zero, so the totals are the same) and the view never runs.
Result<bool> run_step(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit, ViewMode mode,
                      bool clip, bool exporting, double budget_ms) {
    vk::Context& ctx = *r.ctx;
    // One step in flight at a time: the caller asks for another frame meanwhile.
    if (!ctx.done(photo.last)) return true;
    learn_from_sent(r);
    if (photo.going) {
        if (!exporting) return send_bands(r, photo, r.frame_budget_ms);
        // An export restarts every light, so the rest of a banded step is not needed.
        photo.going.reset();
    }
    PhotoState& st = photo.st;

    if (scene_outdated(st, edit)) {
        SceneData& scene = r.scene;
        prepare_scene_into(scene, wc, edit, scene_threads());
        Status s = ctx.write_buffer(photo.geo, 0, bytes_of(scene.geo));
        if (s) s = ctx.write_buffer(photo.aux, 0, bytes_of(scene.aux));
        if (s && st.has_maps) s = ctx.write_buffer(photo.fine, 0, bytes_of(scene.fine));
        if (s && st.glow && !scene.trans.empty()) s = ctx.write_buffer(photo.trans, 0, bytes_of(scene.trans));
        if (s && st.glow && !scene.back.empty()) s = ctx.write_buffer(photo.back, 0, bytes_of(scene.back));
        if (!s) return Err{s.error()};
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

    // Slots: drop the surplus, make the new ones' sums.
    const uint64_t acc_size = buffer_sizes(st.map_w, st.map_h, st.glow).acc;
    photo.slot_buffers.resize(std::min(photo.slot_buffers.size(), plan.slot_count));
    while (photo.slot_buffers.size() < plan.slot_count) {
        auto acc = ctx.create_buffer(acc_size, vk::MemoryKind::device);
        if (!acc) {
            st.slots.resize(photo.slot_buffers.size());
            st.mix_key.reset();
            return Err{acc.error()};
        }
        photo.slot_buffers.push_back(SlotBuffers{std::move(*acc), {}});
    }
    for (size_t i : plan.drop_air) photo.slot_buffers[i].air.reset();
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

    photo.going = StepInFlight{std::move(plan.passes), 0, 0, plan.more};
    return send_bands(r, photo, budget_ms);
}

constexpr double kWholeStep = std::numeric_limits<double>::infinity();

}  // namespace

Result<bool> render_step(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc, const Edit& edit, ViewMode mode,
                         bool clip) {
    // The export's steps own the sums until it ends; the view keeps its last picture meanwhile.
    if (photo.exporting) return true;
    // A whole step in one submission, except with a frame budget.
    return run_step(r, photo, wc, edit, mode, clip, false, r.frame_budget_ms > 0.0 ? r.frame_budget_ms : kWholeStep);
}

std::vector<uint8_t> light_totals(uint32_t w, uint32_t h, const std::vector<std::byte>& gain,
                                  const std::vector<std::byte>& add) {
    const uint64_t n = std::min(gain.size() / 16, add.size() / 16);
    std::vector<uint8_t> out(8 + 24 * n);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) out[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    put32(0, w);
    put32(4, h);
    for (uint64_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            uint32_t g, a;
            std::memcpy(&g, gain.data() + i * 16 + c * 4, 4);
            std::memcpy(&a, add.data() + i * 16 + c * 4, 4);
            put32(8 + 24 * i + 4 * c, g);
            put32(8 + 24 * i + 12 + 4 * c, a);
        }
    }
    return out;
}

ExportRun begin_export(PhotoGpu& photo, const Edit& edit, uint32_t step_limit) {
    // A step the screen left half sent is dropped with its mix key, so the export's last step
    // mixes the totals afresh rather than trusting rows of that step.
    abandon_bands(photo);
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
        if (photo.going) abandon_bands(photo);
        photo.exporting = false;
        return Err{std::move(why)};
    };
    if (!ctx.done(photo.last)) return std::optional<std::vector<uint8_t>>{};
    if (run.rendered) {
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
    Result<bool> more = true;
    if (photo.going) {
        more = send_bands(r, photo, budget_ms);
    } else {
        if (run.steps >= run.step_limit) return fail("The lighting didn't finish rendering.");
        ++run.steps;
        more = run_step(r, photo, wc, edit, ViewMode::LitPhoto, false, true, budget_ms);
    }
    if (!more) return fail(more.error());
    if (!photo.going && !*more) run.rendered = true;
    return std::optional<std::vector<uint8_t>>{};
}

Result<std::vector<uint8_t>> render_for_export(GpuRenderer& r, PhotoGpu& photo, const WorkingCopy& wc,
                                               const Edit& edit, uint32_t step_limit) {
    vk::Context& ctx = *r.ctx;
    ExportRun run = begin_export(photo, edit, step_limit);
    for (;;) {
        if (auto s = ctx.wait(photo.last); !s) {
            end_export(photo);
            return Err{s.error()};
        }
        auto got = advance_export(r, photo, wc, edit, run, kWholeStep);
        if (!got) return Err{got.error()};
        if (*got) return std::move(**got);
    }
}

}  // namespace qm
