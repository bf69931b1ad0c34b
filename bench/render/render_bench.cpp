// The renderer's cost on the present device: a render step and a full export for 1, 3 and 8
// lights with and without atmosphere on a 512 × 341 map under a 3072 × 2048 photo, the host
// side of a step, and the scene preparation on one core and on all.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>

#include <sys/resource.h>

#include "render/renderer.h"
#include "render/render_fixture.h"
#include "render/bench_scene.h"

using namespace qm;
using namespace qm::fixture;
using qm::bench::big_scene;

namespace {

struct Setup {
    std::unique_ptr<vk::Context> ctx;
    std::optional<GpuRenderer> r;
    WorkingCopy wc;
};

std::unique_ptr<Setup>& setup_slot() {
    static std::unique_ptr<Setup> s;
    return s;
}

Setup& setup() {
    auto& slot = setup_slot();
    if (!slot) slot = std::make_unique<Setup>([] {
        Setup s;
        s.ctx = qm::bench::bench_device();
        auto r = create_renderer(*s.ctx, nullptr);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            std::exit(1);
        }
        s.r = std::move(*r);
        s.wc = big_scene(512, 341, 3072, 2048);
        std::fprintf(stderr, "device: %s\n", s.ctx->device_name().c_str());
        return s;
    }());
    return *slot;
}

// The working copy of the folder QM_BENCH_WORK names (engine.py prepare, then maps), else
// `fallback`; none (the benchmark skipped) when that folder holds no maps.
std::optional<WorkingCopy> bench_working_copy(const WorkingCopy& fallback, benchmark::State& state) {
    const char* dir = std::getenv("QM_BENCH_WORK");
    if (!dir) return fallback;
    PhotoPaths paths;
    paths.work = dir;
    auto got = load_working_copy(paths);
    if (!got || got->map_w == 0) {
        state.SkipWithError("QM_BENCH_WORK holds no working copy with maps");
        return std::nullopt;
    }
    return std::move(*got);
}

Edit lights_edit(int n, bool air) {
    Edit e;
    Group g;
    g.id = 1000;
    g.name = "Group";
    g.air.mist.on = air;
    g.air.dust.on = air;
    g.air.rays.on = air;
    for (int k = 0; k < n; ++k) {
        // Eight places in turn, for as many lights as asked.
        const int at = k % 8;
        Light l = light_at(uint32_t(k + 1), 0.15f + 0.1f * at, 0.4f + 0.03f * at, 2.0f + 0.2f * at + 0.001f * (k / 8));
        l.size = 0.1f;
        e.lights.push_back(l);
        g.items.push_back(Node::light(l.id));
    }
    e.tree = {Node::group(g)};
    return e;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Every light and air of the photo starts over: an export from zero (it goes on from the sums).
void restart(PhotoGpu& p) {
    for (auto& slot : p.st.slots) {
        slot.light_key.reset();
        slot.air_key.reset();
    }
}

// One render step in which every light runs (its key just cleared): passes, mix and view.
void BM_RenderStep(benchmark::State& state) {
    Setup& s = setup();
    const int n = int(state.range(0));
    const bool air = state.range(1) != 0;
    Edit e = lights_edit(n, air);
    auto p = upload_photo(*s.r, s.wc);
    if (!p) {
        state.SkipWithError(p.error().c_str());
        return;
    }
    (void)render_step(*s.r, **p, s.wc, e, ViewMode::LitPhoto, false);  // scene and first frame
    (void)s.ctx->wait((*p)->last);
    double host = 0;
    for (auto _ : state) {
        for (auto& slot : (*p)->st.slots) {
            slot.light_key.reset();
            slot.air_key.reset();
        }
        auto t0 = std::chrono::steady_clock::now();
        auto more = render_step(*s.r, **p, s.wc, e, ViewMode::LitPhoto, false);
        host += ms_since(t0);
        (void)s.ctx->wait((*p)->last);
        benchmark::DoNotOptimize(more);
    }
    state.counters["host_ms"] = benchmark::Counter(host, benchmark::Counter::kAvgIterations);
}

void BM_Export(benchmark::State& state) {
    Setup& s = setup();
    Edit e = lights_edit(int(state.range(0)), state.range(1) != 0);
    auto p = upload_photo(*s.r, s.wc);
    if (!p) {
        state.SkipWithError(p.error().c_str());
        return;
    }
    for (auto _ : state) {
        restart(**p);
        auto t = render_for_export(*s.r, **p, s.wc, e);
        if (!t) state.SkipWithError(t.error().c_str());
        benchmark::DoNotOptimize(t);
    }
}

void BM_ScenePrep(benchmark::State& state) {
    Setup& s = setup();
    const unsigned threads = state.range(0) == 0 ? scene_threads() : unsigned(state.range(0));
    Edit e;
    // As on screen: the renderer keeps the last scene's buffers and fills them again. With a
    // second argument of 1 the caches are emptied before each run, as after a frame drawn and
    // lit between two edits; otherwise the whole 20 MB stays in one core's cache.
    const bool cold = state.range(1) != 0;
    std::vector<uint8_t> flush(cold ? 96u << 20 : 0);
    SceneData scene;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            for (size_t i = 0; i < flush.size(); i += 64) flush[i] = uint8_t(flush[i] + 1);
            benchmark::ClobberMemory();
            state.ResumeTiming();
        }
        prepare_scene_into(scene, s.wc, e, threads);
        benchmark::DoNotOptimize(scene.geo.data());
    }
    state.counters["threads"] = threads;
}

// The first preparation of a photo: fresh buffers each time.
void BM_ScenePrepFresh(benchmark::State& state) {
    Setup& s = setup();
    const unsigned threads = state.range(0) == 0 ? scene_threads() : unsigned(state.range(0));
    Edit e;
    for (auto _ : state) benchmark::DoNotOptimize(prepare_scene_data(s.wc, e, threads));
    state.counters["threads"] = threads;
}

}  // namespace

// The start-up's share of the renderer: making the passes with no shader cache (0: every pass
// compiled, as at every start before the cache) and with a warm one (1), in a cache folder of
// the benchmark's own.
void BM_CreateRenderer(benchmark::State& state) {
    Setup& s = setup();
    char tmpl[] = "/tmp/qm_bench_cache_XXXXXX";
    if (!::mkdtemp(tmpl)) return state.SkipWithError("no temporary folder");
    const char* old = std::getenv("XDG_CACHE_HOME");
    const std::string keep = old ? old : "";
    ::setenv("XDG_CACHE_HOME", tmpl, 1);
    if (state.range(0) == 1) (void)create_renderer(*s.ctx, nullptr);
    for (auto _ : state) {
        if (state.range(0) == 0) {
            state.PauseTiming();
            std::filesystem::remove_all(std::filesystem::path(tmpl) / "Quillmoor");
            state.ResumeTiming();
        }
        auto r = create_renderer(*s.ctx, nullptr);
        if (!r) return state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(r->light);
    }
    if (old) ::setenv("XDG_CACHE_HOME", keep.c_str(), 1);
    else ::unsetenv("XDG_CACHE_HOME");
    std::filesystem::remove_all(tmpl);
}
BENCHMARK(BM_CreateRenderer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

// A 24 MP photo's upload: the part on the window's thread (begin and finish: 0) and the camera
// pixels' copy that runs on threads of their own meanwhile (1).
void BM_Upload24MP(benchmark::State& state) {
    Setup& s = setup();
    WorkingCopy wc = big_scene(512, 341, 6000, 4000);
    for (auto _ : state) {
        state.PauseTiming();
        ByteBuffer pixels(wc.cam.begin(), wc.cam.end());
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        auto up = begin_upload(*s.r, wc);
        if (!up) return state.SkipWithError(up.error().c_str());
        auto t1 = std::chrono::steady_clock::now();
        fill_camera(up->camera, pixels);
        auto t2 = std::chrono::steady_clock::now();
        auto p = finish_upload(*s.r, std::move(*up));
        auto t3 = std::chrono::steady_clock::now();
        if (!p) return state.SkipWithError(p.error().c_str());
        const double window = std::chrono::duration<double>((t1 - t0) + (t3 - t2)).count();
        const double copy = std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(state.range(0) == 0 ? window : copy);
        state.PauseTiming();
        p->reset();
        (void)s.ctx->wait_idle();
        s.ctx->collect();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Upload24MP)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

BENCHMARK(BM_RenderStep)->ArgsProduct({{1, 3, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Export)->ArgsProduct({{1, 3, 8}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScenePrep)->ArgsProduct({{1, 2, 4, 8, 0}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScenePrepFresh)->Arg(1)->Arg(8)->Arg(0)->Unit(benchmark::kMillisecond);

// The export a piece at a time as the window runs it on a processor-run device (a paced piece a
// frame, frames that cost `frame_ms` of the processor themselves, here a sleep once the piece ran),
// against the blocking loop just before it on the same photo: the time of each, and their ratio.
void BM_ExportInPieces(benchmark::State& state) {
    Setup& s = setup();
    Edit e = lights_edit(int(state.range(0)), false);
    const double frame_ms = double(state.range(1));
    auto p = upload_photo(*s.r, s.wc);
    if (!p) {
        state.SkipWithError(p.error().c_str());
        return;
    }
    const auto learnt = s.r->group_ms;
    double blocking = 0, pieces = 0;
    uint64_t frames = 0;
    for (auto _ : state) {
        restart(**p);
        auto t0 = std::chrono::steady_clock::now();
        auto whole = render_for_export(*s.r, **p, s.wc, e);
        blocking += ms_since(t0);
        restart(**p);
        t0 = std::chrono::steady_clock::now();
        ExportRun run = begin_export(**p, e);
        std::vector<uint8_t> got;
        for (;;) {
            auto a = advance_paced_export(*s.r, **p, s.wc, e, run);
            if (!a) {
                state.SkipWithError(a.error().c_str());
                return;
            }
            ++frames;
            if (*a) {
                got = std::move(**a);
                break;
            }
            // The window's frame: its drawing waits behind the piece, then takes its own time.
            (void)s.ctx->wait((**p).last);
            if (frame_ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(frame_ms));
        }
        pieces += ms_since(t0);
        if (!whole || got != *whole) state.SkipWithError("the two exports differ");
    }
    s.r->group_ms = learnt;
    state.counters["blocking_ms"] = benchmark::Counter(blocking, benchmark::Counter::kAvgIterations);
    state.counters["pieces_ms"] = benchmark::Counter(pieces, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = pieces / std::max(blocking, 1e-9);
    state.counters["frames_per_s"] = double(frames) / std::max(pieces / 1000.0, 1e-9);
}
BENCHMARK(BM_ExportInPieces)->ArgsProduct({{1, 3}, {0, 15, 30}})->Unit(benchmark::kMillisecond)->Iterations(1);

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Exporting the shown photo, in rounds of three (paired): as the export worker did before it went
// on from the window's sums (a second upload of the whole photo, every light from zero), from a
// window whose lighting has converged (one mix), and from one halfway (the worker goes on from the
// window's sums without the camera pixels and the window mixes). The maps of a real photo when
// QM_BENCH_WORK names a working folder (engine.py prepare, then maps), else the bench scene.
void BM_ShownExport(benchmark::State& state) {
    Setup& s = setup();
    auto bench_wc = bench_working_copy(s.wc, state);
    if (!bench_wc) return;
    WorkingCopy wc = std::move(*bench_wc);
    Edit e = lights_edit(int(state.range(0)), false);
    auto window = upload_photo(*s.r, wc);
    if (!window) {
        state.SkipWithError(window.error().c_str());
        return;
    }
    std::vector<double> before, converged, halfway;
    for (auto _ : state) {
        for (int round = 0; round < 3; ++round) {
            // Before: a second copy of the photo, lit from zero.
            auto t0 = std::chrono::steady_clock::now();
            std::vector<uint8_t> ref;
            {
                auto second = upload_photo(*s.r, wc);
                if (!second) {
                    state.SkipWithError(second.error().c_str());
                    return;
                }
                auto t = render_for_export(*s.r, **second, wc, e);
                if (!t) {
                    state.SkipWithError(t.error().c_str());
                    return;
                }
                ref = std::move(*t);
            }
            before.push_back(ms_since(t0));
            // Converged on screen (lit here by the blocking loop, whose sums the screen's are).
            restart(**window);
            (void)render_for_export(*s.r, **window, wc, e);
            t0 = std::chrono::steady_clock::now();
            auto one = render_for_export(*s.r, **window, wc, e);
            converged.push_back(ms_since(t0));
            // Halfway on screen.
            restart(**window);
            {
                ExportRun run = begin_export(**window, e);
                for (int k = 0; k < 48; ++k) {
                    (void)advance_export(*s.r, **window, wc, e, run, std::numeric_limits<double>::infinity());
                    (void)s.ctx->wait((*window)->last);
                }
                (*window)->exporting = false;  // 48 whole steps' sums, as the screen leaves them
            }
            t0 = std::chrono::steady_clock::now();
            std::optional<std::vector<uint8_t>> half;
            {
                auto sums = take_sums(*s.r, **window);
                const WorkingCopy bare = without_camera(wc);
                auto worker = upload_photo(*s.r, bare, false);
                if (sums && worker && give_sums(*s.r, **worker, e, *sums)) {
                    auto back = render_sums_for_export(*s.r, **worker, bare, e);
                    if (back && give_sums(*s.r, **window, e, *back)) {
                        auto t = render_for_export(*s.r, **window, wc, e);
                        if (t) half = std::move(*t);
                    }
                }
            }
            halfway.push_back(ms_since(t0));
            if (!one || *one != ref || !half || *half != ref) {
                state.SkipWithError("the exports differ");
                return;
            }
        }
    }
    state.counters["before_ms"] = median_of(before);
    state.counters["converged_ms"] = median_of(converged);
    state.counters["halfway_ms"] = median_of(halfway);
    state.counters["converged_ratio"] = median_of(converged) / std::max(median_of(before), 1e-9);
    state.counters["halfway_ratio"] = median_of(halfway) / std::max(median_of(before), 1e-9);
}
BENCHMARK(BM_ShownExport)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);



namespace {
// A step on a map of a few dozen pixels: the fixed cost of a step on this device.
void BM_TinyStep(benchmark::State& state) {
    Setup& s = setup();
    WorkingCopy wc = wall_and_floor();
    Light l = light_at(1, 0.5f, 0.35f, 1.0f);
    l.shadows = state.range(0) != 0;
    Edit e = edit_with({l});
    auto p = upload_photo(*s.r, wc);
    for (auto _ : state) {
        if (state.range(0) < 2 && !(*p)->st.slots.empty()) (*p)->st.slots[0].light_key.reset();
        (void)render_step(*s.r, **p, wc, e, ViewMode::LitPhoto, false);
        (void)s.ctx->wait((*p)->last);
    }
}
}  // namespace
BENCHMARK(BM_TinyStep)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

namespace {
// One pass of one kind alone on the small map: 0 light, 1 mix, 2 view.
void BM_TinyPass(benchmark::State& state) {
    Setup& s = setup();
    WorkingCopy wc = wall_and_floor();
    Light l = light_at(1, 0.5f, 0.35f, 1.0f);
    l.shadows = false;
    Edit e = edit_with({l});
    auto p = upload_photo(*s.r, wc);
    PhotoGpu& ph = **p;
    (void)render_step(*s.r, ph, wc, e, ViewMode::LitPhoto, false);
    (void)s.ctx->wait(ph.last);
    PhotoState copy = ph.st;
    copy.slots[0].light_key.reset();
    copy.mix_key.reset();
    StepPlan plan = plan_step(copy, wc, e, ViewMode::LitPhoto, false);
    const int kind = int(state.range(0));
    for (auto _ : state) {
        auto b = s.ctx->begin();
        for (const PassRun& run : plan.passes) {
            if (auto* lp = std::get_if<LightPassRun>(&run); lp && kind == 0) {
                vk::Resource res[] = {&ph.geo,  &ph.aux,  &ph.slot_buffers[0].acc, &ph.trans,
                                      &ph.back, &ph.fine, &ph.march};
                (void)b->dispatch(s.r->light, std::as_bytes(std::span(&lp->u, 1)), res, 3, 2);
            }
            if (auto* m = std::get_if<MixPassRun>(&run); m && (kind == 1 || kind == 3)) {
                vk::Resource res[] = {&ph.slot_buffers[0].acc, &ph.gain, &ph.add, &ph.aux, &ph.cam, &ph.placeholder, &ph.geo};
                (void)b->dispatch(s.r->mix, std::as_bytes(std::span(&m->u, 1)), res, 3, 2);
                if (kind == 3) (void)b->dispatch(s.r->mix, std::as_bytes(std::span(&m->u, 1)), res, 3, 2);
            }
            if (auto* v = std::get_if<ViewPassRun>(&run); v && kind == 2) {
                vk::Resource res[] = {&ph.cam, &ph.gain, &ph.add, &ph.geo, &ph.aux, &ph.out, &ph.trans};
                (void)b->dispatch(s.r->view, std::as_bytes(std::span(&v->u, 1)), res, 3, 2);
            }
        }
        auto t = s.ctx->submit(std::move(*b));
        (void)s.ctx->wait(*t);
    }
}
}  // namespace
BENCHMARK(BM_TinyPass)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

namespace {
// The working copies of the on-screen figures: the same 512 × 384 maps under photos of about
// 1, 12 and 24 MP, made once each.
const WorkingCopy& screen_scene(int mp) {
    static std::map<int, WorkingCopy> made;
    auto it = made.find(mp);
    if (it != made.end()) return it->second;
    const uint32_t pw = mp == 1 ? 1152 : mp == 12 ? 4000 : 5664, ph = pw * 3 / 4;
    return made.emplace(mp, big_scene(512, 384, pw, ph)).first->second;
}

// The view's request as the window shows a photo fitted to a 1043 × 782 area.
void ask_for_window(PhotoGpu& p) { p.asked = view_target_for(p.st.photo_w, p.st.photo_h, {0, 0, 1, 1}, 1043, 782); }

// One render step on screen, every band of it: with no light a re-mix and view (a change of
// stops), with one a light pass too. Arguments: photo MP, lights.
void BM_ScreenStep(benchmark::State& state) {
    Setup& s = setup();
    const WorkingCopy& wc = screen_scene(int(state.range(0)));
    Edit e = lights_edit(int(state.range(1)), false);
    auto p = upload_photo(*s.r, wc);
    if (!p) {
        state.SkipWithError(p.error().c_str());
        return;
    }
    ask_for_window(**p);
    s.r->frame_budget_ms = kCpuFrameBudgetMs;
    do {
        (void)render_step(*s.r, **p, wc, e, ViewMode::LitPhoto, false);
        (void)s.ctx->wait((*p)->last);
    } while ((*p)->going);
    float stops = 0.0f;
    for (auto _ : state) {
        for (auto& slot : (*p)->st.slots) slot.light_key.reset();
        stops = stops == 0.0f ? 0.1f : 0.0f;
        e.stops = stops;
        do {
            auto more = render_step(*s.r, **p, wc, e, ViewMode::LitPhoto, false);
            benchmark::DoNotOptimize(more);
            (void)s.ctx->wait((*p)->last);
        } while ((*p)->going);
    }
    s.r->frame_budget_ms = 0.0;
}

// Frames of the window while a photo lights up, on the processor's schedule: each frame sends
// its bands, then stands in for the window's own drawing (a submission behind them and some
// milliseconds of the window's work: 15 on a quiet machine, 150 on a busy one). Reports the
// median interval against the band budget, the time to the first whole picture and the steps
// of the first light a second (a frame may end one step and begin the next), and the lights lit.
// Arguments: photo MP, lights, window ms.
void BM_FramesWhileLighting(benchmark::State& state) {
    Setup& s = setup();
    const WorkingCopy& wc = screen_scene(int(state.range(0)));
    Edit e = lights_edit(int(state.range(1)), false);
    const double budget = kCpuFrameBudgetMs;
    const int window_ms = int(state.range(2));
    std::vector<double> gaps;
    double first_whole = 0, steps = 0, total_ms = 0, lit = 0;
    for (auto _ : state) {
        auto p = upload_photo(*s.r, wc);
        if (!p) {
            state.SkipWithError(p.error().c_str());
            return;
        }
        ask_for_window(**p);
        s.r->frame_budget_ms = budget;
        s.r->picture_interval_ms = kCpuPictureIntervalMs;
        auto last = std::chrono::steady_clock::now();
        const auto start = last;
        first_whole = -1;
        for (int frame = 0; frame < 40; ++frame) {
            auto more = render_step(*s.r, **p, wc, e, ViewMode::LitPhoto, false);
            if (!more) break;
            if (first_whole < 0 && (*p)->has_picture) first_whole = ms_since(start);
            auto b = s.ctx->begin();
            auto t = s.ctx->submit(std::move(*b));
            (void)s.ctx->wait(*t);
            std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
            gaps.push_back(ms_since(last));
            last = std::chrono::steady_clock::now();
        }
        total_ms = ms_since(start);
        // A frame may end one step and begin the next: the steps are the first light's runs.
        steps = (*p)->st.slots.empty() ? 0.0 : double((*p)->st.slots[0].frames);
        lit = double((*p)->st.lit);
        s.r->frame_budget_ms = 0.0;
        s.r->picture_interval_ms = 0.0;
        (void)s.ctx->wait((*p)->last);
    }
    std::sort(gaps.begin(), gaps.end());
    const double median = gaps.empty() ? 0 : gaps[gaps.size() / 2];
    state.counters["median_frame_ms"] = median;
    state.counters["longest_frame_ms"] = gaps.empty() ? 0 : gaps.back();
    state.counters["frames"] = double(gaps.size());
    state.counters["median_per_budget"] = median / budget;
    state.counters["first_whole_ms"] = first_whole;
    state.counters["steps_per_s"] = steps * 1000.0 / std::max(total_ms, 1.0);
    // What the figures are for: the lights the last plan lit, of those switched on.
    state.counters["lit"] = lit;
    state.counters["frames_per_s"] = median > 0 ? 1000.0 / median : 0.0;
}
}  // namespace
BENCHMARK(BM_ScreenStep)->ArgsProduct({{1, 24}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(8);
BENCHMARK(BM_FramesWhileLighting)->ArgsProduct({{12}, {1, 3}, {15, 150}})->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FramesWhileLighting)->Args({12, 1000, 15})->Unit(benchmark::kMillisecond)->Iterations(1);

namespace {
// The process's processor time so far, every thread's.
double process_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + 1e-6 * double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// The blocking loop from zero (the export on a device of its own) with 1 or 3 lights, on the
// working copy of QM_BENCH_WORK when set: its time and how many of the machine's cores the
// process kept busy meanwhile (processor time over wall time).
void BM_BlockingExport(benchmark::State& state) {
    Setup& s = setup();
    auto bench_wc = bench_working_copy(s.wc, state);
    if (!bench_wc) return;
    WorkingCopy wc = std::move(*bench_wc);
    Edit e = lights_edit(int(state.range(0)), false);
    auto p = upload_photo(*s.r, wc);
    if (!p) {
        state.SkipWithError(p.error().c_str());
        return;
    }
    double wall_ms = 0, cpu_s = 0;
    for (auto _ : state) {
        restart(**p);
        const double c0 = process_cpu_s();
        const auto t0 = std::chrono::steady_clock::now();
        auto t = render_for_export(*s.r, **p, wc, e);
        wall_ms += ms_since(t0);
        cpu_s += process_cpu_s() - c0;
        if (!t) state.SkipWithError(t.error().c_str());
    }
    const double cores = double(std::max(1u, std::thread::hardware_concurrency()));
    state.counters["export_ms"] = benchmark::Counter(wall_ms, benchmark::Counter::kAvgIterations);
    state.counters["cores_busy"] = cpu_s * 1000.0 / std::max(wall_ms, 1e-9);
    state.counters["machine_share"] = cpu_s * 1000.0 / std::max(wall_ms, 1e-9) / cores;
}
// A photo lit to the end on screen, frames as in BM_FramesWhileLighting (15 ms of the window's
// own work after each), against the blocking loop lighting the same edit from zero in the same
// process. Arguments: lights. On the working copy of QM_BENCH_WORK when set (else 12 MP).
void BM_ScreenConvergence(benchmark::State& state) {
    Setup& s = setup();
    auto bench_wc = bench_working_copy(screen_scene(12), state);
    if (!bench_wc) return;
    WorkingCopy wc = std::move(*bench_wc);
    Edit e = lights_edit(int(state.range(0)), false);
    double screen_ms = 0, blocking_ms = 0, frames = 0, screen_cpu = 0, blocking_cpu = 0;
    for (auto _ : state) {
        auto p = upload_photo(*s.r, wc);
        if (!p) {
            state.SkipWithError(p.error().c_str());
            return;
        }
        ask_for_window(**p);
        s.r->frame_budget_ms = kCpuFrameBudgetMs;
        s.r->picture_interval_ms = kCpuPictureIntervalMs;
        double c0 = process_cpu_s();
        auto t0 = std::chrono::steady_clock::now();
        for (;;) {
            auto more = render_step(*s.r, **p, wc, e, ViewMode::LitPhoto, false);
            if (!more) {
                state.SkipWithError(more.error().c_str());
                return;
            }
            if (!*more && !(*p)->going) break;
            auto b = s.ctx->begin();
            auto t = s.ctx->submit(std::move(*b));
            (void)s.ctx->wait(*t);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            frames += 1;
        }
        (void)s.ctx->wait((*p)->last);
        screen_ms += ms_since(t0);
        screen_cpu += process_cpu_s() - c0;
        s.r->frame_budget_ms = 0.0;
        s.r->picture_interval_ms = 0.0;
        restart(**p);
        c0 = process_cpu_s();
        t0 = std::chrono::steady_clock::now();
        auto done = render_for_export(*s.r, **p, wc, e);
        blocking_ms += ms_since(t0);
        blocking_cpu += process_cpu_s() - c0;
        if (!done) state.SkipWithError(done.error().c_str());
    }
    state.counters["screen_ms"] = benchmark::Counter(screen_ms, benchmark::Counter::kAvgIterations);
    state.counters["blocking_ms"] = benchmark::Counter(blocking_ms, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = screen_ms / std::max(blocking_ms, 1e-9);
    state.counters["frames_per_s"] = frames * 1000.0 / std::max(screen_ms, 1e-9);
    state.counters["screen_cores"] = screen_cpu * 1000.0 / std::max(screen_ms, 1e-9);
    state.counters["blocking_cores"] = blocking_cpu * 1000.0 / std::max(blocking_ms, 1e-9);
}
}  // namespace
BENCHMARK(BM_ScreenConvergence)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK(BM_BlockingExport)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The driver's exit handlers may run before static destructors: close the device here.
    setup_slot().reset();
    return 0;
}
