// The noise figure of a prepared picture and the simplification of a drawn stroke.
#include <algorithm>
#include <cmath>
#include <memory>

#include "model/noise.h"

namespace qm {

// Measures how noisy an 8-bit RGB picture is, and reduces a drawn line to a few points around its
// middle; the two jobs share no state. estimate_noise blurs the grey picture with the
// gaussian_kernel weights, which it first scales to sum to 1, and takes the spread of grey minus
// blur in each block. Rows pass through small ring buffers, so the whole grey picture is never
// held. simplify_stroke keeps the points that shape the line most and stores them relative to the
// point halfway along it.
std::array<float, 13> gaussian_kernel() {
    std::array<float, 13> w{};
    for (int i = -6; i <= 6; ++i) w[static_cast<std::size_t>(i + 6)] = std::exp(-static_cast<float>(i * i) / 4.5f);
    return w;
}

namespace {

constexpr int kBlock = 24;
// Row r lives in slot r % kRing, so row 16 replaces row 0. The column pass for row y needs rows y
// - 6 to y + 6, and rows mirrored at the top or bottom edge fall inside that same window.
constexpr int kRing = 16;  // rows of row-blurred grey kept for the column pass (13 needed)

// Mirror without repeating the edge: -1 -> 1, size -> size - 2.
inline int mirror(int p, int size) {
    // Reflects once only, so size must be at least 7 for the six steps the blur reaches outside.
    // With size 24, -6 gives 6 and 25 gives 21.
    if (p < 0) return -p;
    if (p >= size) return 2 * size - 2 - p;
    return p;
}

// One row of the horizontal blur: out[x] for x in [0, n) from grey[0, n). The interior is a
// fixed 13-tap sum per pixel, which the compiler vectorises across pixels.
void blur_row(const float* __restrict g, float* __restrict out, int n, const float* __restrict k) {
    // The outer max keeps the three loops from overlapping on narrow rows. With n = 24, columns 0
    // to 5 and 18 to 23 are mirrored and 6 to 17 read directly; with n = 8 no column takes the
    // direct path.
    int lo = std::min(6, n), hi = std::max(lo, n - 6);
    for (int x = 0; x < lo; ++x) {
        float s = 0;
        for (int i = 0; i < 13; ++i) s += k[i] * g[mirror(x + i - 6, n)];
        out[x] = s;
    }
    const float k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6],
                k7 = k[7], k8 = k[8], k9 = k[9], k10 = k[10], k11 = k[11], k12 = k[12];
    for (int x = lo; x < hi; ++x) {
        const float* p = g + x - 6;
        out[x] = k0 * p[0] + k1 * p[1] + k2 * p[2] + k3 * p[3] + k4 * p[4] + k5 * p[5] + k6 * p[6] +
                 k7 * p[7] + k8 * p[8] + k9 * p[9] + k10 * p[10] + k11 * p[11] + k12 * p[12];
    }
    for (int x = hi; x < n; ++x) {
        float s = 0;
        for (int i = 0; i < 13; ++i) s += k[i] * g[mirror(x + i - 6, n)];
        out[x] = s;
    }
}

// One row of the vertical blur from the 13 row-blurred rows around it.
void blur_column(const float* const* __restrict rows, float* __restrict out, int n, const float* __restrict k) {
    const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3], *r4 = rows[4],
                *r5 = rows[5], *r6 = rows[6], *r7 = rows[7], *r8 = rows[8], *r9 = rows[9],
                *r10 = rows[10], *r11 = rows[11], *r12 = rows[12];
    const float k0 = k[0], k1 = k[1], k2 = k[2], k3 = k[3], k4 = k[4], k5 = k[5], k6 = k[6],
                k7 = k[7], k8 = k[8], k9 = k[9], k10 = k[10], k11 = k[11], k12 = k[12];
    for (int x = 0; x < n; ++x)
        out[x] = k0 * r0[x] + k1 * r1[x] + k2 * r2[x] + k3 * r3[x] + k4 * r4[x] + k5 * r5[x] +
                 k6 * r6[x] + k7 * r7[x] + k8 * r8[x] + k9 * r9[x] + k10 * r10[x] + k11 * r11[x] +
                 k12 * r12[x];
}

// Grey values (R + G + B) / 3 of one row.
void grey_row(const uint8_t* __restrict p, float* __restrict g, int n) {
    for (int x = 0; x < n; ++x)
        g[x] = static_cast<float>(p[3 * x] + p[3 * x + 1] + p[3 * x + 2]) / 3.0f;
}

// Running sums for one block, enough to get its mean grey and the variance of the difference
// without keeping its pixels.
struct BlockSums {
    double grey = 0, d = 0, d2 = 0;
};

}  // namespace

// Returns the standard deviation of fine detail, in grey levels, at the lowest fifth of the
// blocks: smooth blocks show mostly noise, while textured ones would raise the figure. A result of
// 0 also stands for a picture that could not be measured. Rows must be packed, three bytes a
// pixel, without padding.
float estimate_noise(uint32_t width, uint32_t height, std::span<const uint8_t> rgb) {
    if (width < kBlock || height < kBlock) return 0;
    // Dividing the size avoids an overflowing product. A 100 x 50 picture needs 15000 bytes; with
    // 14999 the division gives 49 rows and the result is 0.
    if (width > (1u << 30) || height > (1u << 30) || rgb.size() / 3 / width < height) return 0;
    const int W = static_cast<int>(width), H = static_cast<int>(height);
    const int bw = W / kBlock, bh = H / kBlock;
    // At least 21 whole blocks are needed: 120 x 96 has 5 x 4 = 20 and gives 0.
    if (static_cast<int64_t>(bw) * bh <= 20) return 0;

    std::array<float, 13> k = gaussian_kernel();
    float sum = 0;
    for (float v : k) sum += v;
    // With weights summing to 1, a flat area blurs to itself and its difference is 0.
    for (float& v : k) v /= sum;

    // Only the block area is measured, but its blur reads up to six rows and columns beyond.
    const int used_w = bw * kBlock, used_h = bh * kBlock;
    const int rows_needed = std::min(H, used_h + 6);
    std::unique_ptr<float[]> ring(new float[static_cast<std::size_t>(kRing) * W]);
    std::unique_ptr<float[]> grey_keep(new float[static_cast<std::size_t>(kRing) * W]);
    std::unique_ptr<float[]> col(new float[static_cast<std::size_t>(used_w)]);
    std::vector<BlockSums> sums(static_cast<std::size_t>(bw));
    std::vector<float> figures;
    figures.reserve(static_cast<std::size_t>(bw) * bh);

    // Must be called for rows in rising order. The unblurred grey is kept as well, because row y
    // is compared with its blur only after the rows below it, up to y + 6, have been made.
    auto make_row = [&](int r) {
        const uint8_t* p = rgb.data() + static_cast<std::size_t>(r) * W * 3;
        float* g = grey_keep.get() + static_cast<std::size_t>(r % kRing) * W;
        grey_row(p, g, W);
        blur_row(g, ring.get() + static_cast<std::size_t>(r % kRing) * W, W, k.data());
    };

    int made = 0;  // rows 0 .. made-1 are in the ring
    for (int y = 0; y < used_h; ++y) {
        int need = std::min(rows_needed, y + 7);
        while (made < need) make_row(made++);
        // Column pass for this row over the measured width.
        const float* rows[13];
        // Mirrors at the picture's real height, so rows below the last whole block are used where
        // they exist.
        for (int i = 0; i < 13; ++i)
            rows[i] = ring.get() + static_cast<std::size_t>(mirror(y + i - 6, H) % kRing) * W;
        blur_column(rows, col.get(), used_w, k.data());
        const float* g = grey_keep.get() + static_cast<std::size_t>(y % kRing) * W;
        for (int b = 0; b < bw; ++b) {
            float sg = 0, sd = 0, sd2 = 0;
            for (int x = b * kBlock; x < (b + 1) * kBlock; ++x) {
                float d = g[x] - col[x];
                sg += g[x];
                sd += d;
                sd2 += d * d;
            }
            BlockSums& s = sums[static_cast<std::size_t>(b)];
            s.grey += sg;
            s.d += sd;
            s.d2 += sd2;
        }
        if ((y + 1) % kBlock == 0) {
            constexpr double n = kBlock * kBlock;
            for (BlockSums& s : sums) {
                double m = s.grey / n;
                // Very dark and very bright blocks are left out, since clipping at 0 and 255 hides
                // part of their noise.
                if (m >= 12 && m < 225) {
                    double md = s.d / n;
                    // Mean of squares less the square of the mean. Rounding can take this just
                    // below zero, where sqrt would give NaN.
                    figures.push_back(static_cast<float>(std::sqrt(std::max(s.d2 / n - md * md, 0.0))));
                }
                // Cleared for skipped blocks too, or their sums would run into the next row of
                // blocks.
                s = BlockSums{};
            }
        }
    }
    if (figures.size() <= 20) return 0;
    // With 21 figures this is index 4, the fifth smallest; nth_element puts the right value there
    // without a full sort.
    std::size_t at = figures.size() / 5;
    std::nth_element(figures.begin(), figures.begin() + static_cast<std::ptrdiff_t>(at), figures.end());
    return figures[at];
}

namespace {

using Pt = std::array<float, 2>;

// Scaling x by aspect puts distances in units of y. The nearest point is held to the segment's
// ends, and the tiny floor makes a segment of no length act as the point a.
float seg_distance(Pt p, Pt a, Pt b, float aspect) {
    float ax = (b[0] - a[0]) * aspect, ay = b[1] - a[1];
    float px = (p[0] - a[0]) * aspect, py = p[1] - a[1];
    float u = std::fmin(std::fmax((ax * px + ay * py) / std::fmax(ax * ax + ay * ay, 1e-12f), 0.0f), 1.0f);
    float dx = px - u * ax, dy = py - u * ay;
    return std::sqrt(dx * dx + dy * dy);
}

float length(Pt a, Pt b, float aspect) {
    float dx = (b[0] - a[0]) * aspect, dy = b[1] - a[1];
    return std::sqrt(dx * dx + dy * dy);
}

// Among the points between neighbouring selected points, the one farthest from its segment
// (the later one on ties): its position in `kept` and its distance.
std::pair<std::size_t, float> farthest_point(const std::vector<Pt>& kept,
                                             const std::vector<std::size_t>& sel, float aspect) {
    std::size_t best = 0;
    // Stays -1 when no points lie between the selected ones, which ends the caller's loop.
    float best_d = -1;
    for (std::size_t s = 0; s + 1 < sel.size(); ++s)
        for (std::size_t i = sel[s] + 1; i < sel[s + 1]; ++i) {
            float d = seg_distance(kept[i], kept[sel[s]], kept[sel[s + 1]], aspect);
            if (d >= best_d) best_d = d, best = i;
        }
    return {best, best_d};
}

}  // namespace

// Drops near-repeats, then adds the farthest point again and again until 16 are selected or the
// rest lie within 0.002 of the line. Fewer than two distinct points give no stroke.
std::optional<Stroke> simplify_stroke(const std::vector<std::array<float, 2>>& points, float aspect) {
    std::vector<Pt> kept;
    for (const Pt& p : points)
        if (kept.empty() || length(kept.back(), p, aspect) > 1e-4f) kept.push_back(p);
    if (kept.size() < 2) return std::nullopt;

    std::vector<std::size_t> sel{0, kept.size() - 1};
    while (sel.size() < 16) {
        auto [at, d] = farthest_point(kept, sel, aspect);
        if (d < 0 || d <= 0.002f) break;
        // sel must stay in rising order, as farthest_point treats neighbours in it as segments:
        // adding 4 to {0, 9} gives {0, 4, 9}.
        sel.insert(std::upper_bound(sel.begin(), sel.end(), at), at);
    }

    float total = 0;
    for (std::size_t s = 0; s + 1 < sel.size(); ++s) total += length(kept[sel[s]], kept[sel[s + 1]], aspect);
    float r = total * 0.5f;
    // The end point stands in if rounding leaves a little length over after the last segment.
    Pt mid = kept[sel.back()];
    for (std::size_t s = 0; s + 1 < sel.size(); ++s) {
        Pt a = kept[sel[s]], b = kept[sel[s + 1]];
        float D = length(a, b, aspect);
        if (D >= r) {
            // For segments of length 1 and 3, r starts at 2, drops to 1 after the first, and f is
            // 1/3 of the second. The floor covers a line that ends exactly where it began with
            // both ends alone selected: f is then 0.
            float f = r / std::fmax(D, 1e-9f);
            mid = {a[0] + (b[0] - a[0]) * f, a[1] + (b[1] - a[1]) * f};
            break;
        }
        r -= D;
    }
    Stroke out;
    out.middle = mid;
    // Offsets are in the unscaled coordinates of the input, the form Light::path holds; adding the
    // middle gives the points back.
    for (std::size_t i : sel) out.offsets.push_back({kept[i][0] - mid[0], kept[i][1] - mid[1]});
    return out;
}

}  // namespace qm
