// Scene preparation: the per-pixel buffers and scene values the passes read, made on the CPU
// from a working copy's maps and the edit's map settings.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <thread>

#include "gpu.h"
#include "numeric.h"

namespace qm {

namespace {

// NaN comes out as 0, because fmax and fmin return the other operand when one is NaN.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

// IEEE total order of 32-bit floats as a signed integer key.
int32_t total_key(float v) {
    int32_t i;
    std::memcpy(&i, &v, 4);
    // For a negative float the mask is 0x7fffffff, so every bit but the sign flips and larger
    // magnitudes get smaller keys. -0.0 becomes -1, just below +0.0 at 0, and NaNs land beyond the
    // infinities.
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

// Plain < is no strict weak order once a NaN is present, and std::sort and std::nth_element
// require one.
bool total_less(float a, float b) { return total_key(a) < total_key(b); }

// Runs work(k) for k = 0 .. n-1 on scoped threads, the calling thread taking part. A thread that
// cannot be started leaves its share to the calling thread.
// A failure inside a worker is caught there and raised again on the calling thread after the join.
template <class F>
void run_parallel(unsigned n, F&& work) {
    // One slot per k, so workers record failures without a lock.
    std::vector<std::exception_ptr> errors(n);
    auto guarded = [&work, &errors](unsigned k) {
        try {
            work(k);
        } catch (...) {
            errors[k] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    std::vector<unsigned> inline_jobs;
    threads.reserve(n);
    for (unsigned k = 1; k < n; ++k) {
        try {
            threads.emplace_back(guarded, k);
        } catch (...) {
            inline_jobs.push_back(k);
        }
    }
    if (n > 0) guarded(0u);
    for (unsigned k : inline_jobs) guarded(k);
    for (auto& t : threads) t.join();
    // The failure with the lowest k is raised; later ones are dropped.
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// Holds references, so it must not outlive the working copy and the edit behind them.
struct Curve {
    const std::vector<float>& curve;
    const Adjust& depth;
    float operator()(float code) const { return depth_distance(curve, depth, code); }
};

}  // namespace

// hardware_concurrency may return 0 when the count is unknown.
unsigned scene_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

// Interpolates linearly in 1/distance, not in distance: with curve {1, 3} and an adjusted code of
// 0.5 the result is 1 / (0.5/1 + 0.5/3) = 1.5, not 2. An empty curve gives 3 and a single entry is
// returned as it is.
float depth_distance(const std::vector<float>& curve, const Adjust& depth, float code) {
    const size_t n = curve.size();
    if (n == 0) return 3.0f;
    if (n == 1) return curve[0];
    float a = clamp01(adjusted_code(depth, code));
    float g = a * static_cast<float>(n - 1);
    size_t f = g >= 0.0f ? saturate_cast<size_t>(std::floor(g)) : 0;
    // A code of 1 gives g = n - 1; stepping back to n - 2 keeps curve[f + 1] in range and makes t
    // = 1, which yields the last entry.
    f = std::min(f, n - 2);
    float t = g - static_cast<float>(f);
    return 1.0f / ((1.0f - t) / curve[f] + t / curve[f + 1]);
}

// Takes the values by copy because the selection reorders them. An empty list gives NaN, which
// callers must handle.
float pick_fraction(std::vector<float> values, float fraction) {
    if (values.empty()) return NAN;
    // Under a total order the element at a rank is unique, so selecting it equals sorting.
    float at = fraction * static_cast<float>(values.size());
    auto nth = values.begin() + static_cast<std::ptrdiff_t>(to_index(at, values.size()));
    std::nth_element(values.begin(), nth, values.end(), total_less);
    return *nth;
}

// Returns, in ascending order, the pixels hanging between a near and a far surface: their distance
// lies well inside a steep jump between the neighbours two pixels to either side. The result does
// not depend on the thread count.
std::vector<uint32_t> find_floating_pixels(uint32_t h, uint32_t w, const std::vector<float>& geo, float fx,
                                           float fy, unsigned threads) {
    std::vector<uint32_t> out;
    if (w < 5 || h < 5 || geo.size() != uint64_t(w) * h * 4) return out;
    const unsigned T = std::max(1u, threads);
    // Rounded up so the bands cover every row but the two at each edge: h = 14 and T = 4 give b =
    // 3, so rows 2-4, 5-7, 8-10 and 11.
    const uint32_t b = (h - 4 + T - 1) / T;
    std::vector<std::vector<uint32_t>> bands(T);
    const float fxw = fx * static_cast<float>(w);
    const float fyh = fy * static_cast<float>(h);
    auto dist = [&](uint64_t i) { return geo[i * 4 + 3]; };
    auto band = [&](unsigned k) {
        const uint64_t r0 = 2 + uint64_t(k) * b;
        const uint64_t r1 = std::min<uint64_t>(2 + uint64_t(k + 1) * b, h - 2);
        auto& list = bands[k];
        for (uint64_t y = r0; y < r1; ++y) {
            for (uint64_t x = 2; x + 2 < w; ++x) {
                const uint64_t i = y * w + x;
                const float nz = geo[i * 4 + 2];
                // Written as a negation so that a NaN is skipped too.
                if (!(std::fabs(nz) >= 0.35f)) continue;
                const float d = dist(i);
                auto test = [&](float L, float R, float scale) {
                    float lo = std::fmin(L, R), hi = std::fmax(L, R);
                    float q = (hi - lo) / 4.0f;
                    // d must lie in the middle half of the gap: between 1 and 3, only 1.5 to 2.5
                    // passes. The last term is the distance change per pixel over the width of a
                    // pixel at d; with scale 1000 and d = 2 that gap gives 250, well above 12.
                    return lo + q < d && d < hi - q && std::fabs(R - L) * scale * 0.25f / d > 12.0f;
                };
                if (test(dist(i - 2), dist(i + 2), fxw) || test(dist(i - 2 * uint64_t(w)), dist(i + 2 * uint64_t(w)), fyh))
                    list.push_back(static_cast<uint32_t>(i));
            }
        }
    };
    run_parallel(T, band);
    for (auto& l : bands) out.insert(out.end(), l.begin(), l.end());
    return out;
}

// Path entries are offsets from the light's own position, in picture fractions. Each point sits
// `offset` in front of the surface seen there, at least 0.05 away, and is projected back into
// space: x = 0.75, fx = 1 and Z = 2 give 0.5.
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

SceneData prepare_scene_data(const WorkingCopy& wc, const Edit& edit, unsigned threads) {
    SceneData s;
    const bool maps = wc.map_w > 0 && wc.map_h > 0 && !wc.maps.empty();
    const uint32_t W = maps ? wc.map_w : 1, H = maps ? wc.map_h : 1;
    const uint64_t P = uint64_t(W) * H;
    const float sx = edit.flip[0] ? -1.0f : 1.0f;
    const float sy = edit.flip[1] ? -1.0f : 1.0f;
    s.geo.assign(P * 4, 0.0f);
    s.aux.assign(P * 4, 0.0f);
    const unsigned T = std::max(1u, threads);
    const Curve D{wc.meta.depth_curve, edit.depth};

    // Without maps the scene is a single pixel at distance 3, and the remaining steps are skipped.
    if (!maps) {
        s.geo[2] = -1.0f;
        s.geo[3] = 3.0f;
        return s;
    }

    // Surface buffers, in chunks of consecutive pixels.
    const uint64_t mapped = std::min<uint64_t>(P, wc.maps.size() / 8);
    const uint64_t chunk = (P + T - 1) / T;
    run_parallel(T, [&](unsigned k) {
        // With more threads than pixels a may exceed b, and the loop then does nothing. Chunks do
        // not overlap, so no lock is needed.
        const uint64_t a = uint64_t(k) * chunk, b = std::min(mapped, a + chunk);
        for (uint64_t i = a; i < b; ++i) {
            const float* m = &wc.maps[i * 8];
            float* g = &s.geo[i * 4];
            g[0] = m[1] * sx;
            g[1] = m[2] * sy;
            g[2] = m[3];
            g[3] = D(m[0]);
            float u = adjusted_code(edit.thickness, m[4]);
            float w = clamp01((u - 0.8f) / 0.14f);
            float* x = &s.aux[i * 4];
            // A smooth step lifts thickness to 5 as u goes from 0.8 to 0.94: u = 0.87 gives w =
            // 0.5 and 0.87 + 4.13 * 0.5 = 2.935.
            x[0] = u + (5.0f - u) * w * w * (3.0f - 2.0f * w);
            x[1] = m[5];
            x[2] = m[6];
            x[3] = m[7];
        }
    });

    s.zmin = FLT_MAX;
    s.zmax = 0.0f;
    for (uint64_t i = 0; i < P; ++i) {
        float d = s.geo[i * 4 + 3];
        if (std::isnan(d)) continue;
        s.zmin = std::min(s.zmin, d);
        s.zmax = std::max(s.zmax, d);
    }

    // Subject distance from every 97th pixel, skin first.
    std::vector<float> skin, all;
    for (uint64_t i = 0; i < P; i += 97) {
        all.push_back(s.geo[i * 4 + 3]);
        if (s.aux[i * 4 + 3] > 0.4f) skin.push_back(s.geo[i * 4 + 3]);
    }
    auto at_least = [](float v) { return std::isnan(v) ? 0.1f : std::fmax(v, 0.1f); };
    // Skin decides only when it is over about 1% of the samples: 970000 pixels give 10000 samples
    // and need more than 100.
    if (skin.size() > P / 9700) {
        s.scene = at_least(pick_fraction(skin, 0.5f));
    } else {
        s.scene = all.empty() ? 3.0f : at_least(pick_fraction(all, 0.5f));
    }

    // Ground line: the low edge of what is seen at each distance, fitted by a straight line.
    std::map<int32_t, std::vector<std::pair<float, float>>> bins;
    uint64_t N = 0;
    for (uint64_t i = 0; i < P; i += 97) {
        ++N;
        float d = s.geo[i * 4 + 3];
        float r = static_cast<float>(i / W);
        float h = (r / static_cast<float>(H) - 0.5f) / wc.meta.fy * d;
        // Each bin spans a factor of about 1.22 in distance: d = 2 falls in bin 3, d = 3 in bin 5.
        int32_t key = saturate_cast<int32_t>(std::floor(5.0f * std::log(std::fmax(d, 0.05f))));
        bins[key].push_back({d, h});
    }
    struct Sample {
        float d, h, w;
    };
    std::vector<Sample> ground;
    for (auto& [key, pairs] : bins) {
        // Bins with 0.5% of the samples or fewer are too thin to show an edge.
        if (!(uint64_t(pairs.size()) * 200 > N)) continue;
        std::sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return total_less(a.second, b.second); });
        // h grows downwards, so the 95% rank is near the lowest point while the last few outliers
        // are ignored.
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
        // With one bin var is 0; the floor avoids 0/0, so the slope is 0 and the line stays level
        // at hm.
        if (!(var > 1e-6f)) var = 1e-6f;
        float slope = std::fmin(std::fmax(cov / var, -0.8f), 0.8f);
        s.ground_slope = slope;
        s.ground = hm - slope * dm;
    }

    // Overwrites the thickness as a marker, so it must come after the surface buffers are filled.
    for (uint32_t i : find_floating_pixels(H, W, s.geo, wc.meta.fx, wc.meta.fy, T)) s.aux[uint64_t(i) * 4] = -1.0f;

    // Depth steps and detail heights.
    std::vector<float> table(1025);
    for (int k = 0; k <= 1024; ++k) {
        float c = static_cast<float>(k) / 1024.0f;
        float Dj[7];
        for (int j = -3; j <= 3; ++j) Dj[j + 3] = D(c + static_cast<float>(j) / 255.0f);
        float M = 0.0f;
        for (int j = 0; j < 6; ++j) {
            float diff = std::fabs(Dj[j + 1] - Dj[j]);
            if (!std::isnan(diff)) M = std::max(M, diff);
        }
        // The largest distance change over one 1/255 code step near c, capped at 4% of the
        // distance there. Tabulated once, so pixels need no curve lookups of their own.
        table[k] = std::fmin(M, 0.04f * Dj[3]);
    }
    s.fine.assign(P * 2, 0.0f);
    for (uint64_t i = 0; i < mapped; ++i) {
        float code = wc.maps[i * 8];
        s.fine[i * 2] = std::isnan(code) ? table[0] : table[to_index(clamp01(code) * 1024.0f, table.size())];
    }
    const uint64_t loose = std::min({P, mapped, uint64_t(wc.loose.size())});
    for (uint64_t i = 0; i < loose; ++i) {
        float e = wc.loose[i];
        if (!(e > 0.0f)) continue;
        float code = wc.maps[i * 8];
        // Turns a spread of e in code into half the distance it covers.
        s.fine[i * 2 + 1] = 0.5f * std::fabs(D(clamp01(code - e)) - D(clamp01(code + e)));
    }

    // Translucency and what lies behind clear glass.
    if (!wc.glow.empty()) {
        // trans and back stay empty when there is no glow map; pixels beyond a short one keep
        // zeros.
        const uint64_t G = std::min<uint64_t>(P, wc.glow.size() / 5);
        s.trans.assign(P, 0.0f);
        s.back.assign(P * 4, 0.0f);
        for (uint64_t i = 0; i < G; ++i) {
            const float* g = &wc.glow[i * 5];
            s.trans[i] = clamp01(adjusted_code(edit.translucency, g[0]));
            float* b = &s.back[i * 4];
            b[0] = g[2] * sx;
            b[1] = g[3] * sy;
            b[2] = g[4];
            b[3] = D(g[1]);
        }
    }
    return s;
}

}  // namespace qm
