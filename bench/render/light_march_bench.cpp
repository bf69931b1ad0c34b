// The light pass's shadow march on this device against the same march as a plain C++ loop on
// every processor: shadow-march steps a second, and what in the pass costs most.
//   [QM_LIGHT_Z=METRES] [QM_LIGHT_PASS_BEFORE=FILE:FILE...] bench_light_march [RUNS] [WORKING_FOLDER]
// One light with shadows over a 512 × 341 map (the scene of bench_gpu), or over the maps of a
// working folder the engine made of a real photo (prepare, then maps). The GPU figures time the
// whole pass, the pass without shadows (so the march's own share is the difference) and variants
// of the shader text that leave out one part of the march each; the C++ loop replays the pass's
// random numbers, sample points and march exactly, and counts the steps both take.
#include <algorithm>
#include <optional>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/gpu/shader_compile.h"
#include "platform/os/files.h"
#include "render/render_fixture.h"
#include "render/bench_scene.h"
#include "render/renderer.h"
#include "render/shaders.h"

using namespace qm;
using namespace qm::fixture;
using qm::bench::big_scene;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct V3 {
    float x, y, z;
};
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator-(V3 a, V3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
V3 operator*(V3 a, float k) { return {a.x * k, a.y * k, a.z * k}; }
float dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float len(V3 a) { return std::sqrt(dot(a, a)); }
float clampw(float e, float lo, float hi) { return std::min(std::max(e, lo), hi); }
float sstep(float e0, float e1, float x) {
    float t = clampw((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

struct Rng {
    uint32_t state;
    float next() {
        state = state * 747796405u + 2891336453u;
        uint32_t v = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
        return float((v >> 22u) ^ v) / 4294967296.0f;
    }
    V3 sphere() {
        float z = 2.0f * next() - 1.0f;
        float a = 6.2831853f * next();
        float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
        return {r * std::cos(a), r * std::sin(a), z};
    }
};

struct Maps {
    uint32_t w = 0, h = 0;
    std::vector<float> geo, aux, fine;  // 4, 4 and 2 a pixel, as the scene preparation made them
};

// The pass's march for a ball light without spread, cone, drawn path or glow map (the bench's
// light): the steps taken and a sum of the light seen, so the work is not optimised away.
struct MarchCount {
    uint64_t steps = 0;
    double lit = 0;
};

MarchCount march_rows(const Maps& m, const LightU& u, uint32_t y0, uint32_t y1) {
    MarchCount out;
    const V3 pos{u.pos[0], u.pos[1], u.pos[2]};
    const float far = len(pos);
    const V3 axis = pos * (1.0f / far);
    for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t x = 0; x < m.w; ++x) {
            const uint32_t i = y * m.w + x;
            Rng rng{i * 7919u + 104729u};
            rng.next();
            rng.next();  // start: unused for a light without spread
            rng.state = i * 1973u + u.frame * 9277u + 26699u;
            rng.next();
            const float* g = &m.geo[size_t(i) * 4];
            const float* a = &m.aux[size_t(i) * 4];
            const float z = g[3];
            const V3 n{g[0], g[1], g[2]};
            const float uu = (float(x) + 0.5f) / float(m.w) - 0.5f;
            const float vv = (float(y) + 0.5f) / float(m.h) - 0.5f;
            const V3 P{uu / u.fx * z, vv / u.fy * z, z};
            const float unsure = m.fine[size_t(i) * 2];
            const float fiy = m.fine[size_t(i) * 2 + 1];
            for (uint32_t sm = 0; sm < u.samples; ++sm) {
                const V3 jitter = rng.sphere() * u.size;
                const V3 shift = jitter + axis * ((2.0f * rng.next() - 1.0f) * unsure * 1.8f);
                const V3 Lp = pos + shift;
                const V3 d = Lp - P;
                const V3 l = d * (1.0f / std::max(len(d), 1e-3f));
                const float ndl = dot(n, l);
                const float wrap = 0.12f + (0.25f - 0.12f) * a[3];
                const float diffuse = std::max(0.0f, ndl * (1.0f - wrap) + wrap);
                if (diffuse <= 0.0f) continue;
                const V3 o = P + n * (0.004f * z);
                const V3 dir = Lp - o;
                const float jit = rng.next();
                float most = 0.0f, next = 0.0f;
                for (uint32_t k = 0; k < u.steps; ++k) {
                    out.steps += 1;
                    const V3 q = o + dir * (0.98f * std::pow((float(k) + jit) / float(u.steps), 1.5f));
                    if (q.z <= 0.02f) break;
                    const float px = q.x / q.z * u.fx + 0.5f, py = q.y / q.z * u.fy + 0.5f;
                    if (!(px >= 0.0f && px < 1.0f && py >= 0.0f && py < 1.0f)) break;
                    const uint32_t jx = uint32_t(clampw(std::floor(px * float(m.w)), 0.0f, float(m.w - 1)));
                    const uint32_t jy = uint32_t(clampw(std::floor(py * float(m.h)), 0.0f, float(m.h - 1)));
                    const uint32_t j = jy * m.w + jx;
                    const float* gj = &m.geo[size_t(j) * 4];
                    const float behind = q.z - gj[3];
                    const float f = std::max(std::max(m.fine[size_t(j) * 2], unsure), std::max(m.fine[size_t(j) * 2 + 1], fiy));
                    const float thick = m.aux[size_t(j) * 4];
                    if (behind > 0.0f && thick >= 0.0f && behind < thick + 0.01f) {
                        float block = sstep(std::max(0.6f * f, 0.006f * q.z), std::max(1.6f * f, 0.01f * q.z), behind);
                        const V3 gn{gj[0], gj[1], gj[2]};
                        block *= std::max(sstep(0.985f, 0.95f, dot(gn, n)),
                                          sstep(std::max(0.012f * z, 1.25f * f), std::max(0.02f * z, 1.7f * f),
                                                std::fabs(dot(q * (gj[3] / q.z) - P, n))));
                        if (block > most) {
                            next = most;
                            most = block;
                        } else if (block > next) {
                            next = block;
                        }
                        if (next > 0.99f) break;
                    }
                }
                out.lit += 1.0 - 0.4 * most - 0.6 * next;
            }
        }
    return out;
}

// Every row on `threads` threads, rows handed out a block at a time.
MarchCount march_all(const Maps& m, const LightU& u, unsigned threads) {
    std::atomic<uint32_t> next_row{0};
    std::vector<MarchCount> parts(threads);
    std::vector<std::thread> team;
    for (unsigned t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            for (;;) {
                const uint32_t y0 = next_row.fetch_add(4);
                if (y0 >= m.h) return;
                MarchCount c = march_rows(m, u, y0, std::min(y0 + 4, m.h));
                parts[t].steps += c.steps;
                parts[t].lit += c.lit;
            }
        });
    for (auto& th : team) th.join();
    MarchCount all;
    for (const MarchCount& c : parts) {
        all.steps += c.steps;
        all.lit += c.lit;
    }
    return all;
}

std::vector<float> floats_of(vk::Context& ctx, const vk::Buffer& b) {
    auto bytes = ctx.read_back(b);
    if (!bytes) return {};
    std::vector<float> v(bytes->size() / 4);
    std::memcpy(v.data(), bytes->data(), v.size() * 4);
    return v;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The light shader's text with one piece replaced, or the text itself when `from` is empty.
std::string variant(const std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    const size_t at = text.find(from);
    if (at == std::string::npos) return {};
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// The march loop of the shader's text, from its first line up to the line after it.
const char* kMarchBegin = "            // The steps go in runs:";
const char* kMarchEnd = "            lit = 1.0 - 0.4 * most - 0.6 * next;";
std::string march_of(const std::string& text) {
    const size_t a = text.find(kMarchBegin), b = text.find(kMarchEnd);
    if (a == std::string::npos || b == std::string::npos || b < a) return {};
    return text.substr(a, b - a);
}

// The march as it was: three reads a step (distance and direction, thickness, fine), each of a
// buffer of its own, f taken in the order the formula writes it.
const char* kMarchBefore = R"(            for (uint k = 0u; k < u.steps; k++) {
                vec3 q = o + dir * 0.98 * pow((float(k) + jit) / float(u.steps), 1.5);
                if (q.z <= 0.02) break;
                vec2 p = vec2(q.x / q.z * u.fx + 0.5, q.y / q.z * u.fy + 0.5);
                if (!(p.x >= 0.0 && p.x < 1.0 && p.y >= 0.0 && p.y < 1.0)) break;
                uint j = pixel_of(p);
                vec4 gj = geo[j];
                float behind = q.z - gj.w;
                vec2 fj = fine[j];
                float f = max(max(fj.x, unsure), max(fj.y, fi.y));
                float thick = aux[j].x;
                if (behind > 0.0 && thick >= 0.0 && behind < thick + 0.01) {
                    float block = s(max(0.6 * f, 0.006 * q.z), max(1.6 * f, 0.01 * q.z), behind);
                    if (u.glow == 1u) block *= 1.0 - trans_at(j) * 0.95;
                    block *= max(s(0.985, 0.95, dot(gj.xyz, n)),
                                 s(max(0.012 * z, 1.25 * f), max(0.02 * z, 1.7 * f),
                                   abs(dot(q * gj.w / q.z - P, n))));
                    if (block > most) {
                        next = most;
                        most = block;
                    } else if (block > next) {
                        next = block;
                    }
                    if (next > 0.99) break;
                }
            }
)";

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto ctx = std::optional(qm::bench::bench_device());
    auto r = create_renderer(**ctx, nullptr);
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    std::printf("device: %s\n", (*ctx)->device_name().c_str());
    WorkingCopy wc;
    if (argc > 2) {
        PhotoPaths paths;
        paths.work = argv[2];
        auto got = load_working_copy(paths);
        if (!got) {
            std::fprintf(stderr, "%s\n", got.error().c_str());
            return 1;
        }
        if (got->map_w == 0) {
            std::fprintf(stderr, "%s has no maps\n", argv[2]);
            return 1;
        }
        wc = std::move(*got);
        std::printf("maps of %s: %u x %u under a %u x %u photo\n", argv[2], wc.map_w, wc.map_h, wc.cam_w, wc.cam_h);
    } else {
        wc = big_scene(512, 341, 640, 427);
    }
    // QM_LIGHT_Z: the light's distance in metres (2 unless set).
    const char* lz = std::getenv("QM_LIGHT_Z");
    Light light = light_at(1, 0.35f, 0.45f, lz ? std::strtof(lz, nullptr) : 2.0f);
    light.size = 0.1f;
    Edit edit = edit_with({light});
    auto up = upload_photo(*r, wc);
    if (!up) {
        std::fprintf(stderr, "%s\n", up.error().c_str());
        return 1;
    }
    PhotoGpu& ph = **up;
    // The first step builds the scene; its plan gives the pass's uniform record.
    PhotoState plan_state = ph.st;
    (void)render_step(*r, ph, wc, edit, ViewMode::LitPhoto, false);
    (void)(*ctx)->wait(ph.last);
    plan_state = ph.st;
    plan_state.slots[0].light_key.reset();
    StepPlan plan = plan_step(plan_state, wc, edit, ViewMode::LitPhoto, false);
    LightU lu{};
    for (const PassRun& run : plan.passes)
        if (auto* l = std::get_if<LightPassRun>(&run)) lu = l->u;
    Maps m{ph.st.map_w, ph.st.map_h, floats_of(**ctx, ph.geo), floats_of(**ctx, ph.aux), floats_of(**ctx, ph.fine)};

    // The C++ march on every processor, and on one.
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    MarchCount cpu;
    std::vector<double> cpu_ms;
    for (int k = 0; k < runs; ++k) {
        auto t0 = Clock::now();
        cpu = march_all(m, lu, threads);
        cpu_ms.push_back(ms_since(t0));
    }
    auto t1 = Clock::now();
    MarchCount one = march_all(m, lu, 1);
    const double one_ms = ms_since(t1);
    double cpu_rate = double(cpu.steps) / (median(cpu_ms) / 1000.0);
    std::printf("march steps of one run: %llu over %u x %u pixels, %u samples (%.1f a sample)\n",
                static_cast<unsigned long long>(cpu.steps), m.w, m.h, lu.samples,
                double(cpu.steps) / (double(m.w) * m.h * lu.samples));
    std::printf("C++ loop, %u threads: %.1f ms, %.3g steps/s (one thread: %.1f ms, %.3g steps/s)\n", threads,
                median(cpu_ms), cpu_rate, one_ms, double(one.steps) / (one_ms / 1000.0));

    // The pass on the device, whole and as variants.
    std::string text;
    for (const auto& s : gpu_shader_texts())
        if (std::strcmp(s.name, "light_pass") == 0) text = s.text;
    using vk::BindingKind;
    const std::vector<BindingKind> layout = {BindingKind::record, BindingKind::storage, BindingKind::storage,
                                             BindingKind::storage, BindingKind::storage, BindingKind::storage,
                                             BindingKind::storage, BindingKind::storage};
    const std::string march_now = march_of(text);
    struct Variant {
        const char* name;
        std::string from, to;
        bool shadows = true;
        std::string from2 = {}, to2 = {};  // a second piece replaced
    };
    // The first variant's sums are the reference: the march as it was, read from three buffers.
    const std::vector<Variant> variants = {
        {"march as before (3 reads a step)", march_now, kMarchBefore},
        {"the pass as it is", "", ""},
        {"without shadows (no march)", "", "", false},
        {"march: pow(t, 1.5) as t * sqrt(t)", "pow((float(k) + jit) / float(u.steps), 1.5)",
         "((float(k) + jit) / float(u.steps)) * sqrt((float(k) + jit) / float(u.steps))"},
        {"march: reads clamped to the buffer", "vec2 mj = marks[2u * j];",
         "vec2 mj = marks[min(2u * j, uint(marks.length()) - 2u)];"},
        {"groups in plain order (rows one after another)", "uvec2 block = block_of_group();",
         "uvec2 block = gl_WorkGroupID.xy;"},
        {"march: no blocker test", "if (behind > 0.0 && mj.y >= 0.0 && behind < mj.y + 0.01) {", "if (false) {"},
        {"march: step by step, no test of runs", "if (run_is_clear(", "if (false && run_is_clear("},
    };
    const uint32_t gx = (m.w + 7) / 8, gy = (m.h + 7) / 8;
    struct Built {
        const Variant* v;
        vk::ComputePipeline pipe;
        std::vector<double> ms;
        bool same = false;
    };
    std::vector<Built> built;
    std::vector<std::byte> own_sums;
    auto run_once = [&](Built& b, uint32_t frame) {
        LightU u = lu;
        u.shadows = b.v->shadows ? 1 : 0;
        u.frame = frame;
        auto batch = (*ctx)->begin();
        vk::Resource res[] = {&ph.geo, &ph.aux, &ph.slot_buffers[0].acc, &ph.trans, &ph.back, &ph.fine, &ph.march};
        (void)batch->dispatch(b.pipe, std::as_bytes(std::span(&u, 1)), res, gx, gy);
        auto t0 = Clock::now();
        auto t = (*ctx)->submit(std::move(*batch));
        (void)(*ctx)->wait(*t);
        return ms_since(t0);
    };
    // QM_LIGHT_PASS_BEFORE names other texts of the pass (older ones, separated by ':') to time in
    // the same rounds.
    std::vector<std::string> labels, others;
    if (const char* list = std::getenv("QM_LIGHT_PASS_BEFORE")) {
        std::string rest = list;
        while (!rest.empty()) {
            const size_t cut = rest.find(':');
            const std::string f = rest.substr(0, cut);
            rest = cut == std::string::npos ? "" : rest.substr(cut + 1);
            auto got = files::read_all(f);
            if (!got) {
                std::fprintf(stderr, "QM_LIGHT_PASS_BEFORE: %s\n", got.error().c_str());
                continue;
            }
            others.push_back(std::move(*got));
            labels.push_back("the pass of " + f);
        }
    }
    std::vector<Variant> all = variants;
    for (const std::string& l : labels) all.push_back({l.c_str(), "", ""});
    for (const Variant& v : all) {
        const size_t nth = size_t(&v - all.data());
        std::string src = nth >= variants.size() ? others[nth - variants.size()]
                                                 : variant(variant(text, v.from, v.to), v.from2, v.to2);
        if (src.empty()) {
            std::printf("  %-44s (text not found)\n", v.name);
            continue;
        }
        auto spirv = compile_glsl(src, ShaderStage::compute, "light_pass");
        if (!spirv) {
            std::printf("  %-44s %s\n", v.name, spirv.error().c_str());
            continue;
        }
        auto pipe = (*ctx)->create_compute_pipeline("light_pass", *spirv, layout);
        if (!pipe) {
            std::printf("  %-44s %s\n", v.name, pipe.error().c_str());
            continue;
        }
        Built b{&v, std::move(*pipe), {}, false};
        // The sums of one run (after a warm-up run), to tell which variants give the reference's.
        run_once(b, 1);
        run_once(b, 0);
        auto sums = (*ctx)->read_back(ph.slot_buffers[0].acc);
        if (built.empty() && sums) own_sums = *sums;
        b.same = sums && *sums == own_sums;
        built.push_back(std::move(b));
    }
    // Rounds of every variant in turn and the C++ loop, so a busy machine weighs on all alike.
    std::vector<double> loop_ms;
    for (int k = 0; k < runs; ++k) {
        for (Built& b : built) b.ms.push_back(run_once(b, uint32_t(k + 1)));
        auto t0 = Clock::now();
        (void)march_all(m, lu, threads);
        loop_ms.push_back(ms_since(t0));
    }
    const double loop_med = median(loop_ms);
    std::printf("interleaved rounds: %d; C++ loop %.1f ms in them\n", runs, loop_med);
    double before_ms = 0, whole_ms = 0, unshadowed_ms = 0;
    for (Built& b : built) {
        const double med = median(b.ms);
        if (b.v == &all[0]) before_ms = med;
        if (b.v == &all[1]) whole_ms = med;
        if (b.v == &all[2]) unshadowed_ms = med;
        std::printf("  %-44s %8.1f ms  %.2f of the C++ loop%s\n", b.v->name, med, loop_med / med,
                    b.same ? "  (the same sums)" : "");
    }
    const double cpu_rate_paired = double(cpu.steps) / (loop_med / 1000.0);
    const double march_ms = std::max(whole_ms - unshadowed_ms, 1e-3);
    cpu_rate = cpu_rate_paired;
    const double gpu_rate = double(cpu.steps) / (whole_ms / 1000.0);
    const double gpu_march_rate = double(cpu.steps) / (march_ms / 1000.0);
    std::printf("device: whole pass %.3g steps/s, the march alone (pass less the pass without shadows) %.3g steps/s\n",
                gpu_rate, gpu_march_rate);
    std::printf("ratio device / C++ loop: %.2f for the whole pass, %.2f for the march alone\n", gpu_rate / cpu_rate,
                gpu_march_rate / cpu_rate);
    if (before_ms > 0)
        std::printf("the march as before: whole pass %.2f of the C++ loop; the pass now / as before: %.2fx faster\n",
                    (double(cpu.steps) / (before_ms / 1000.0)) / cpu_rate, before_ms / whole_ms);
    return 0;
}
