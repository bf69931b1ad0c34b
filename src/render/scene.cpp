// Scene preparation: the per-pixel buffers and scene values the passes read, made on the CPU
// from a working copy's maps and the edit's map settings.
#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <sched.h>

#include "render/scene.h"
#include "base/numeric.h"

namespace qm {

namespace {

float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// IEEE total order of 32-bit floats as a signed integer key.
int32_t total_key(float v) {
    int32_t i;
    std::memcpy(&i, &v, 4);
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

bool total_less(float a, float b) { return total_key(a) < total_key(b); }

}  // namespace

// Blocks are taken as threads come free, so a thread that starts late or not at all leaves its
// share to the others; what a block writes must not depend on which thread runs it. There is no
// barrier: on a virtual machine every wake-up of a sleeping thread costs about as much as a
// tenth of the work, so work that depends on other blocks is started by the block that finishes
// last (see prepare_scene_into).
void run_blocks(unsigned n, uint64_t count, const std::function<void(uint64_t)>& block, const StartThread& start) {
    const unsigned T = static_cast<unsigned>(std::clamp<uint64_t>(count, 1, std::max(1u, n)));
    std::atomic<uint64_t> next{0};
    std::exception_ptr error;
    std::mutex error_lock;
    std::atomic<bool> failed{false};
    auto member = [&] {
        while (!failed.load(std::memory_order_relaxed)) {
            const uint64_t b = next.fetch_add(1, std::memory_order_relaxed);
            if (b >= count) break;
            try {
                block(b);
            } catch (...) {
                std::lock_guard lock(error_lock);
                if (!error) error = std::current_exception();
                failed = true;
            }
        }
    };
    std::vector<threads::Thread> team;
    team.reserve(T - 1);
    for (unsigned k = 1; k < T; ++k) {
        try {
            threads::Thread t = start ? start(member) : threads::Thread(member);
            if (t.joinable()) team.push_back(std::move(t));  // room reserved: cannot throw
        } catch (...) {
            // The others take this one's blocks.
        }
    }
    member();
    for (auto& t : team) t.join();
    if (error) std::rethrow_exception(error);
}

namespace {

struct Curve {
    const std::vector<float>& curve;
    const Adjust& depth;
    float operator()(float code) const { return depth_distance(curve, depth, code); }
};

}  // namespace

unsigned scene_threads() {
    // The processors this process may run on (taskset, cgroups), not all the machine has.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

float depth_distance(const std::vector<float>& curve, const Adjust& depth, float code) {
    const size_t n = curve.size();
    if (n == 0) return 3.0f;
    if (n == 1) return curve[0];
    float a = clamp01(adjusted_code(depth, code));
    float g = a * static_cast<float>(n - 1);
    size_t f = g >= 0.0f ? saturate_cast<size_t>(std::floor(g)) : 0;
    f = std::min(f, n - 2);
    float t = g - static_cast<float>(f);
    return 1.0f / ((1.0f - t) / curve[f] + t / curve[f + 1]);
}

float pick_fraction(std::vector<float> values, float fraction) {
    if (values.empty()) return NAN;
    // Under a total order the element at a rank is unique, so selecting it equals sorting.
    float at = fraction * static_cast<float>(values.size());
    auto nth = values.begin() + static_cast<std::ptrdiff_t>(to_index(at, values.size()));
    std::nth_element(values.begin(), nth, values.end(), total_less);
    return *nth;
}

namespace {

// Rows [r0, r1) of the floating-pixel test; `found` gets each floating pixel's index.
template <class Found>
void floating_rows(uint32_t h, uint32_t w, std::span<const float> geo, float fx, float fy, uint64_t r0, uint64_t r1,
                   Found&& found) {
    const float fxw = fx * static_cast<float>(w);
    const float fyh = fy * static_cast<float>(h);
    auto dist = [&](uint64_t i) { return geo[i * 4 + 3]; };
    for (uint64_t y = r0; y < r1; ++y) {
        for (uint64_t x = 2; x + 2 < w; ++x) {
            const uint64_t i = y * w + x;
            const float nz = geo[i * 4 + 2];
            if (!(std::fabs(nz) >= 0.35f)) continue;
            const float d = dist(i);
            auto test = [&](float L, float R, float scale) {
                float lo = std::fmin(L, R), hi = std::fmax(L, R);
                float q = (hi - lo) / 4.0f;
                return lo + q < d && d < hi - q && std::fabs(R - L) * scale * 0.25f / d > 12.0f;
            };
            if (test(dist(i - 2), dist(i + 2), fxw) || test(dist(i - 2 * uint64_t(w)), dist(i + 2 * uint64_t(w)), fyh))
                found(i);
        }
    }
}

}  // namespace

std::vector<uint32_t> find_floating_pixels(uint32_t h, uint32_t w, std::span<const float> geo, float fx, float fy) {
    std::vector<uint32_t> out;
    if (w < 5 || h < 5 || geo.size() != uint64_t(w) * h * 4) return out;
    floating_rows(h, w, geo, fx, fy, 2, h - 2, [&](uint64_t i) { out.push_back(static_cast<uint32_t>(i)); });
    return out;
}

std::vector<std::array<float, 4>> drawn_light_points(const Light& light, const WorkingCopy& wc, const Edit& edit,
                                                     float offset) {
    std::vector<std::array<float, 4>> pts;
    const size_t n = std::min(light.path.size(), kMaxPathPoints);
    for (size_t k = 0; k < n; ++k) {
        float x = light.x + light.path[k][0];
        float y = light.y + light.path[k][1];
        float Z = std::fmax(distance_at(wc, x, y, edit.depth) - offset, 0.05f);
        pts.push_back({(x - 0.5f) / wc.meta.fx * Z, (y - 0.5f) / wc.meta.fy * Z, Z, 0.0f});
    }
    return pts;
}

namespace {

uint64_t tiles_across(uint32_t n, uint32_t l) { return (uint64_t(n) + (uint64_t(1) << l) - 1) >> l; }

// Sized to n without keeping old contents: a smaller buffer is dropped rather than copied over.
void size_for(FloatBuffer& v, uint64_t n) {
    if (v.capacity() < n) FloatBuffer().swap(v);
    v.resize(n);
}

// The reduced depth map from the march's pixels. Plain tiles first (level 1 from 2 × 2 pixels,
// each further level from 2 × 2 tiles of the one before), each stored tile then taking in its
// neighbours to the right and below.
void reduce_depths(FloatBuffer& m, uint32_t w, uint32_t h) {
    const uint32_t top = march_levels(w, h);
    std::vector<float> plain, below;  // one level's plain tiles, and the level before's
    uint64_t bw = w, bh = h;
    for (uint32_t l = 1; l <= top; ++l) {
        const uint64_t tw = tiles_across(w, l), th = tiles_across(h, l);
        plain.assign(tw * th * 2, 0.0f);
        for (uint64_t ty = 0; ty < th; ++ty)
            for (uint64_t tx = 0; tx < tw; ++tx) {
                float nearest = INFINITY, farthest = -INFINITY;
                for (uint64_t y = ty * 2; y < std::min(ty * 2 + 2, bh); ++y)
                    for (uint64_t x = tx * 2; x < std::min(tx * 2 + 2, bw); ++x) {
                        if (l > 1) {
                            nearest = std::fmin(nearest, below[(y * bw + x) * 2]);
                            farthest = std::fmax(farthest, below[(y * bw + x) * 2 + 1]);
                            continue;
                        }
                        const float* e = &m[(y * w + x) * 4];
                        // A pixel blocks only with a thickness of 0 or more and a distance, and
                        // only a ray point less than its thickness + 0.01 behind it (rounded up).
                        if (!(e[1] >= 0.0f) || std::isnan(e[0])) continue;
                        const float back = std::nextafter(float(double(e[0]) + double(e[1]) + 0.01), INFINITY);
                        nearest = std::fmin(nearest, e[0]);
                        farthest = std::fmax(farthest, std::isnan(back) ? INFINITY : back);
                    }
                plain[(ty * tw + tx) * 2] = nearest;
                plain[(ty * tw + tx) * 2 + 1] = farthest;
            }
        float* out = &m[march_level_at(w, h, l) * 2];
        for (uint64_t ty = 0; ty < th; ++ty)
            for (uint64_t tx = 0; tx < tw; ++tx) {
                float nearest = INFINITY, farthest = -INFINITY;
                for (uint64_t y = ty; y < std::min(ty + 2, th); ++y)
                    for (uint64_t x = tx; x < std::min(tx + 2, tw); ++x) {
                        nearest = std::fmin(nearest, plain[(y * tw + x) * 2]);
                        farthest = std::fmax(farthest, plain[(y * tw + x) * 2 + 1]);
                    }
                out[(ty * tw + tx) * 2] = nearest;
                out[(ty * tw + tx) * 2 + 1] = farthest;
            }
        below.swap(plain);
        bw = tw;
        bh = th;
    }
}

}  // namespace

uint32_t march_levels(uint32_t w, uint32_t h) {
    uint32_t l = 1;
    while (uint64_t(std::max(w, h)) > (uint64_t(2) << l)) ++l;
    return l;
}

uint64_t march_level_at(uint32_t w, uint32_t h, uint32_t l) {
    uint64_t at = uint64_t(w) * h * 2;
    for (uint32_t i = 1; i < l; ++i) at += tiles_across(w, i) * tiles_across(h, i);
    return at;
}

uint64_t march_floats(uint32_t w, uint32_t h) {
    return march_level_at(w, h, march_levels(w, h) + 1) * 2;
}

SceneData prepare_scene_data(const WorkingCopy& wc, const Edit& edit, unsigned threads) {
    SceneData s;
    prepare_scene_into(s, wc, edit, threads);
    return s;
}

void prepare_scene_into(SceneData& s, const WorkingCopy& wc, const Edit& edit, unsigned threads) {
    {
        // Every value anew, the buffers' memory kept.
        SceneData fresh;
        fresh.geo.swap(s.geo);
        fresh.aux.swap(s.aux);
        fresh.fine.swap(s.fine);
        fresh.trans.swap(s.trans);
        fresh.back.swap(s.back);
        fresh.march.swap(s.march);
        s = std::move(fresh);
    }
    const bool maps = wc.map_w > 0 && wc.map_h > 0 && !wc.maps.empty();
    const uint32_t W = maps ? wc.map_w : 1, H = maps ? wc.map_h : 1;
    const uint64_t P = uint64_t(W) * H;
    const float sx = edit.flip[0] ? -1.0f : 1.0f;
    const float sy = edit.flip[1] ? -1.0f : 1.0f;
    const unsigned T = std::max(1u, threads);
    const Curve D{wc.meta.depth_curve, edit.depth};

    if (!maps) {
        s.geo.assign({0.0f, 0.0f, -1.0f, 3.0f});
        s.aux.assign(4, 0.0f);
        s.fine.clear();
        s.trans.clear();
        s.back.clear();
        s.march.clear();
        return;
    }

    // Blocks of whole rows; pixels past the end of a short map file are zero. A block's
    // floating-pixel test reads the distances of two rows on either side, so it runs once its own
    // block and its neighbours are done, on the thread that finished the last of them.
    const bool glow = !wc.glow.empty();
    size_for(s.geo, P * 4);
    size_for(s.aux, P * 4);
    size_for(s.fine, P * 2);
    size_for(s.trans, glow ? P : 0);
    size_for(s.back, glow ? P * 4 : 0);
    size_for(s.march, march_floats(W, H));
    const uint64_t mapped = std::min<uint64_t>(P, wc.maps.size() / 8);
    const uint64_t loose = std::min(mapped, uint64_t(wc.loose.size()));
    const uint64_t G = std::min<uint64_t>(P, wc.glow.size() / 5);
    constexpr uint64_t kPixels = 2048, kEvery = 97;
    const uint64_t R = std::max<uint64_t>(1, kPixels / W);  // rows per block
    const uint64_t blocks = (H + R - 1) / R;
    // Rows [2, H - 2) are tested; block j tests those of its own rows.
    const bool testable = W >= 5 && H >= 5;
    auto tested_rows = [&](uint64_t j) {
        const uint64_t r0 = std::max<uint64_t>(2, j * R), r1 = std::min<uint64_t>(H - 2, (j + 1) * R);
        return std::pair{r0, std::max(r0, r1)};
    };
    auto has_test = [&](uint64_t j) {
        auto [r0, r1] = tested_rows(j);
        return testable && r0 < r1;
    };
    auto needs = [&](uint64_t j) {  // first and last block whose distances block j's test reads
        auto [r0, r1] = tested_rows(j);
        return std::pair{(r0 - 2) / R, (r1 + 1) / R};
    };
    std::vector<std::atomic<uint32_t>> waiting(blocks);
    for (uint64_t j = 0; j < blocks; ++j) {
        auto [lo, hi] = needs(j);
        waiting[j].store(has_test(j) ? static_cast<uint32_t>(hi - lo + 1) : 0, std::memory_order_relaxed);
    }
    // Depth steps by depth code, for the detail heights: made when first needed. Every thread
    // that makes an entry makes the same value, and no entry is NaN, so NaN marks "not yet".
    std::vector<std::atomic<float>> table(1025);
    for (auto& t : table) t.store(NAN, std::memory_order_relaxed);
    auto step = [&](uint64_t t) {
        float v = table[t].load(std::memory_order_relaxed);
        if (!std::isnan(v)) return v;
        float c = static_cast<float>(t) / 1024.0f;
        float Dj[7];
        for (int j = -3; j <= 3; ++j) Dj[j + 3] = D(c + static_cast<float>(j) / 255.0f);
        float M = 0.0f;
        for (int j = 0; j < 6; ++j) {
            float diff = std::fabs(Dj[j + 1] - Dj[j]);
            if (!std::isnan(diff)) M = std::max(M, diff);
        }
        v = std::fmin(M, 0.04f * Dj[3]);
        table[t].store(v, std::memory_order_relaxed);
        return v;
    };
    // Per block, merged in block order: ties keep the first value seen whatever the threads.
    std::vector<float> lows(blocks, FLT_MAX), highs(blocks, 0.0f);
    // Every 97th pixel, for the subject distance and the ground line.
    const uint64_t S = (P + kEvery - 1) / kEvery;
    std::vector<float> sample_d(S), sample_h(S);
    std::vector<int32_t> sample_key(S);
    std::vector<uint8_t> sample_skin(S);

    auto surface = [&](uint64_t j) {
        const uint64_t a = j * R * W, b = std::min(P, (j + 1) * R * W);
        float lo = FLT_MAX, hi = 0.0f;
        for (uint64_t i = a; i < b; ++i) {
            float* g = &s.geo[i * 4];
            float* x = &s.aux[i * 4];
            float* f = &s.fine[i * 2];
            f[0] = 0.0f;
            f[1] = 0.0f;
            if (i < mapped) {
                const float* m = &wc.maps[i * 8];
                g[0] = m[1] * sx;
                g[1] = m[2] * sy;
                g[2] = m[3];
                g[3] = D(m[0]);
                float u = adjusted_code(edit.thickness, m[4]);
                float w = clamp01((u - 0.8f) / 0.14f);
                x[0] = u + (5.0f - u) * w * w * (3.0f - 2.0f * w);
                x[1] = m[5];
                x[2] = m[6];
                x[3] = m[7];
                const float code = m[0];
                f[0] = std::isnan(code) ? step(0) : step(to_index(clamp01(code) * 1024.0f, table.size()));
                if (i < loose) {
                    const float e = wc.loose[i];
                    if (e > 0.0f) f[1] = 0.5f * std::fabs(D(clamp01(code - e)) - D(clamp01(code + e)));
                }
            } else {
                std::fill_n(g, 4, 0.0f);
                std::fill_n(x, 4, 0.0f);
            }
            const float d = g[3];
            if (!std::isnan(d)) {
                lo = std::min(lo, d);
                hi = std::max(hi, d);
            }
            if (glow) {
                // Translucency and what lies behind clear glass.
                float* bk = &s.back[i * 4];
                if (i < G) {
                    const float* q = &wc.glow[i * 5];
                    s.trans[i] = clamp01(adjusted_code(edit.translucency, q[0]));
                    bk[0] = q[2] * sx;
                    bk[1] = q[3] * sy;
                    bk[2] = q[4];
                    bk[3] = D(q[1]);
                } else {
                    s.trans[i] = 0.0f;
                    std::fill_n(bk, 4, 0.0f);
                }
            }
        }
        lows[j] = lo;
        highs[j] = hi;
        for (uint64_t i = (a + kEvery - 1) / kEvery * kEvery; i < b; i += kEvery) {
            const uint64_t k = i / kEvery;
            const float d = s.geo[i * 4 + 3];
            sample_d[k] = d;
            sample_skin[k] = s.aux[i * 4 + 3] > 0.4f;
            const float r = static_cast<float>(i / W);
            sample_h[k] = (r / static_cast<float>(H) - 0.5f) / wc.meta.fy * d;
            sample_key[k] = saturate_cast<int32_t>(std::floor(5.0f * std::log(std::fmax(d, 0.05f))));
        }
    };
    // The floating-pixel test reads finished distances only; its marks go into aux.
    auto floating = [&](uint64_t j) {
        auto [r0, r1] = tested_rows(j);
        floating_rows(H, W, s.geo, wc.meta.fx, wc.meta.fy, r0, r1, [&](uint64_t i) { s.aux[i * 4] = -1.0f; });
    };
    run_blocks(T, blocks, [&](uint64_t k) {
        surface(k);
        // Release what this block wrote to the block that runs the test; its acquire sees it.
        for (uint64_t j = k >= 2 ? k - 2 : 0; j <= k + 2 && j < blocks; ++j) {
            auto [lo, hi] = needs(j);
            if (!has_test(j) || k < lo || k > hi) continue;
            if (waiting[j].fetch_sub(1, std::memory_order_acq_rel) == 1) floating(j);
        }
    });

    // The march's reads of each pixel side by side, once the floating marks are in aux.
    run_blocks(T, blocks, [&](uint64_t k) {
        const uint64_t a = k * R * W, b = std::min<uint64_t>(P, (k + 1) * R * W);
        for (uint64_t i = a; i < b; ++i) {
            float* m = &s.march[i * 4];
            m[0] = s.geo[i * 4 + 3];
            m[1] = s.aux[i * 4];
            m[2] = std::max(s.fine[i * 2], s.fine[i * 2 + 1]);
            m[3] = glow ? s.trans[i] : 0.0f;
        }
    });
    reduce_depths(s.march, W, H);

    s.zmin = FLT_MAX;
    s.zmax = 0.0f;
    for (uint64_t k = 0; k < blocks; ++k) {
        s.zmin = std::min(s.zmin, lows[k]);
        s.zmax = std::max(s.zmax, highs[k]);
    }

    // Subject distance, skin first.
    std::vector<float> skin;
    for (uint64_t k = 0; k < S; ++k)
        if (sample_skin[k]) skin.push_back(sample_d[k]);
    auto at_least = [](float v) { return std::isnan(v) ? 0.1f : std::fmax(v, 0.1f); };
    // There is at least one sample: the map has a pixel.
    s.scene = at_least(pick_fraction(skin.size() > P / 9700 ? std::move(skin) : sample_d, 0.5f));

    // Ground line: the low edge of what is seen at each distance, fitted by a straight line.
    std::map<int32_t, std::vector<std::pair<float, float>>> bins;
    const uint64_t N = S;
    for (uint64_t k = 0; k < S; ++k) bins[sample_key[k]].push_back({sample_d[k], sample_h[k]});
    struct Sample {
        float d, h, w;
    };
    std::vector<Sample> ground;
    for (auto& [key, pairs] : bins) {
        if (!(uint64_t(pairs.size()) * 200 > N)) continue;
        std::sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return total_less(a.second, b.second); });
        auto& p = pairs[to_index(0.95f * static_cast<float>(pairs.size()), pairs.size())];
        ground.push_back({p.first, p.second, std::sqrt(static_cast<float>(pairs.size())) / p.first});
    }
    if (ground.empty()) {
        s.ground = 0.0f;
        s.ground_slope = 0.0f;
    } else {
        float ws = 0, wd = 0, wh = 0;
        for (auto& g : ground) {
            ws += g.w;
            wd += g.w * g.d;
            wh += g.w * g.h;
        }
        if (!(ws > 1e-6f)) ws = 1e-6f;
        float dm = wd / ws, hm = wh / ws;
        float cov = 0, var = 0;
        for (auto& g : ground) {
            cov += g.w * (g.d - dm) * (g.h - hm);
            var += g.w * (g.d - dm) * (g.d - dm);
        }
        if (!(var > 1e-6f)) var = 1e-6f;
        float slope = std::fmin(std::fmax(cov / var, -0.8f), 0.8f);
        s.ground_slope = slope;
        s.ground = hm - slope * dm;
    }

}

}  // namespace qm
