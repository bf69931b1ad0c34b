// The renderer on the test device (lavapipe), on working copies of a few dozen pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "render/renderer.h"
#include "model/presets.h"
#include "render/render_fixture.h"
#include "render/test_device.h"

namespace qm {
namespace {

using namespace fixture;

// Copies a device buffer back and views its bytes as floats. A length that isn't a multiple of 4
// loses its tail in the division. EXPECT is used because ASSERT can't return from a function that
// has a result.
std::vector<float> floats(const vk::Buffer& b) {
    auto bytes = gpu().ctx->read_back(b);
    EXPECT_TRUE(bytes);
    std::vector<float> v(bytes->size() / 4);
    std::memcpy(v.data(), bytes->data(), v.size() * 4);
    return v;
}

// Skips the 8-byte header (width and height, 4 bytes each) and gives six floats a map pixel: three
// of gain, then three of added light. A 6 × 4 map gives 8 + 24 × 24 bytes, so 144 floats. The
// input must hold at least the header, since the subtraction is unsigned.
std::vector<float> totals_floats(const std::vector<uint8_t>& t) {
    std::vector<float> v((t.size() - 8) / 4);
    std::memcpy(v.data(), t.data() + 8, v.size() * 4);
    return v;
}

// Runs `n` on-screen steps, each waited for.
void steps(PhotoGpu& p, const WorkingCopy& wc, const Edit& e, int n, ViewMode mode = ViewMode::LitPhoto,
           bool clip = false) {
    // The wait matters: a step asked for while the last one still runs records nothing, so without
    // it n calls could give fewer than n steps. A failed ASSERT here leaves this helper, not the
    // test that called it.
    for (int k = 0; k < n; ++k) {
        auto more = render_step(*gpu().r, p, wc, e, mode, clip);
        ASSERT_TRUE(more) << more.error();
        ASSERT_TRUE(gpu().ctx->wait(p.last));
    }
}

TEST(GpuRender, UploadSizesAndTheTextureRegistry) {
    // The registry is shared with other tests, so the checks use differences from the counts taken
    // here and not the counts themselves.
    auto& reg = *gpu().textures;
    const int before_reg = reg.registered, before_unreg = reg.unregistered;
    WorkingCopy wc = flat_wall(6, 4, 2.0f);
    {
        auto p = upload(wc);
        ASSERT_TRUE(p);
        // 24 map pixels at 16 bytes are 384, and at 8 bytes 192. With no glow map, trans and back
        // shrink to 16 bytes each.
        EXPECT_EQ(p->geo.size(), 384u);
        EXPECT_EQ(p->fine.size(), 192u);
        EXPECT_EQ(p->trans.size(), 16u);
        EXPECT_EQ(p->back.size(), 16u);
        EXPECT_EQ(p->placeholder.size(), 16u);
        EXPECT_EQ(p->cam.width(), 6u);
        // Five floats a pixel make a glow map. With it trans holds one float a pixel (96 bytes)
        // and back four (384).
        wc.glow.assign(24 * 5, 0.0f);
        auto q = upload(wc);
        ASSERT_TRUE(q);
        EXPECT_EQ(q->trans.size(), 96u);
        EXPECT_EQ(q->back.size(), 384u);
        // Moving one over the other drops the target's texture once; each is unregistered once.
        *p = std::move(*q);
        EXPECT_EQ(reg.unregistered - before_unreg, 1);
        drop_photo_gpu(*p);
        EXPECT_EQ(reg.unregistered - before_unreg, 2);
    }
    // Checked after the scope closes: destroying the dropped photo and the moved-from one must not
    // unregister anything a second time.
    EXPECT_EQ(reg.registered - before_reg, 2);
    EXPECT_EQ(reg.unregistered - before_unreg, 2);
    // A photo without maps still gets a map of 1 × 1, so each buffer has one 16-byte element, even
    // fine, which otherwise takes 8 bytes a pixel.
    WorkingCopy none;
    none.meta = meta(true);
    fill_cam(none, 3, 2, 0.5f, 0.5f, 0.5f);
    auto n = upload(none);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->st.map_w, 1u);
    EXPECT_EQ(n->geo.size(), 16u);
    EXPECT_EQ(n->fine.size(), 16u);
    EXPECT_EQ(n->gain.size(), 16u);
}

TEST(GpuRender, DeviceLimitsAreASentence) {
    WorkingCopy wc = flat_wall(4, 4, 2.0f);
    // The maps vector keeps its 16 pixels and only the stated size grows, so the test itself
    // allocates nothing large.
    wc.map_w = 65536;  // 64 GB per buffer: past any device's limits
    wc.map_h = 65536;
    auto p = upload_photo(*gpu().r, wc);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), "This photo is too large for the GPU.");
    WorkingCopy bad = flat_wall(4, 4, 2.0f);
    // 4 × 4 camera pixels at 8 bytes need 128 bytes. With 10 the upload has to be refused before
    // the pixels are copied.
    bad.cam.resize(10);
    EXPECT_FALSE(upload_photo(*gpu().r, bad));
}

// Compares a finished light with formulas worked out by hand, first on the accumulated sums and
// then on the exported totals. Zero size and spread make the light a single point, so each sample
// gives the same value and the mean has no noise.
TEST(GpuRender, PointLightMatchesItsClosedForm) {
    WorkingCopy wc = flat_wall(6, 4, 2.0f);
    Light l = light_at(1, 0.5f, 0.5f, 1.0f);
    l.size = 0;
    l.spread = 0;
    l.shadows = false;
    l.open = 100;
    l.reach = 1;
    l.strength = 10;
    l.shine = 1;
    l.haze = 0;
    Edit e = edit_with({l});
    auto p = upload(wc);
    ASSERT_TRUE(p);
    auto totals = render_for_export(*gpu().r, *p, wc, e);
    ASSERT_TRUE(totals) << totals.error();
    ASSERT_EQ(totals->size(), 8u + 24u * 24u);
    std::vector<float> acc = floats(p->slot_buffers[0].acc);
    std::vector<float> t = totals_floats(*totals);
    // Works out as (2 - 1) / 4 = 0.25, the factor between the light's colour and the mean it
    // multiplies in the totals.
    const float o = (std::pow(2.0f, 1.0f) - 1.0f) / 4.0f;
    const std::array<float, 3> c = light_color(l);
    for (uint32_t y = 0; y < 4; ++y) {
        for (uint32_t x = 0; x < 6; ++x) {
            const size_t i = y * 6 + x;
            SCOPED_TRACE(i);
            // The pixel centre becomes a point at depth 2, with both focal lengths 1. Pixel (3, 2)
            // has u = 0.083 and v = 0.125, so P = (0.167, 0.25, 2). The light at (0.5, 0.5) of the
            // picture and depth 1 lies on the axis at (0, 0, 1), which gives r2 = 1.090.
            const float u = (x + 0.5f) / 6.0f - 0.5f, v = (y + 0.5f) / 4.0f - 0.5f, z = 2.0f;
            const float P[3] = {u * z, v * z, z};
            const float L[3] = {-P[0], -P[1], 1.0f - P[2]};
            const float r2 = L[0] * L[0] + L[1] * L[1] + L[2] * L[2];
            // The wall's normal is (0, 0, -1), so the dot product is just -L[2] over the distance.
            // For pixel (3, 2) that is 0.958, and the diffuse term is 0.963.
            const float ndl = -L[2] / std::sqrt(r2);
            const float diffuse = ndl * 0.88f + 0.12f;
            // The small term in the divisor keeps the falloff finite for a surface that touches
            // the light.
            const float E = 1.0f / (r2 + 0.02f);
            const float Lv = std::sqrt(P[0] * P[0] + P[1] * P[1] + P[2] * P[2]);
            // Haze is the integral of 1 / distance² to the light along the view ray, from the
            // camera to the surface. b is how far along the ray the light comes closest and hh is
            // the distance there; the 0.0004 keeps hh at 0.02 or more, so a ray straight through
            // the light doesn't divide by zero.
            const float b = P[2] / Lv;  // hp = (0, 0, 1)
            const float hh = std::sqrt(std::fmax(1.0f - b * b, 0.0f) + 0.0004f);
            const float haze = (std::atan((Lv - b) / hh) + std::atan(b / hh)) / hh;
            // The fourth channel counts samples, and 288 is the count of a finished light.
            // Dividing by it turns the sums into means.
            ASSERT_EQ(acc[i * 4 + 3], 288.0f);
            const float Sx = acc[i * 4] / 288.0f, Sy = acc[i * 4 + 1] / 288.0f, Sz = acc[i * 4 + 2] / 288.0f;
            EXPECT_NEAR(Sx, diffuse * E, 2e-4f * diffuse * E);
            EXPECT_NEAR(Sz, haze, 2e-4f * haze);
            // The shine mean has no closed form here, so it is only checked for sign; its way into
            // the totals is checked below.
            EXPECT_GE(Sy, 0.0f);
            for (int k = 0; k < 3; ++k) {
                // With haze 0 and no metal, the added part has nothing but the shine term. The
                // small absolute tolerance covers values near zero, where a relative one would be
                // too tight.
                EXPECT_NEAR(t[i * 6 + k], c[k] * o * Sx, 1e-5f + 1e-5f * c[k] * o * Sx);
                EXPECT_NEAR(t[i * 6 + 3 + k], c[k] * o * Sy, 1e-5f + 1e-5f * c[k] * o * Sy);
            }
        }
    }
    EXPECT_EQ(gpu().ctx->validation_errors(), 0u);
}

// The mix pass on the CPU: totals from the accumulated sums.
void mix_ref(const PhotoState& st, const WorkingCopy& wc, const std::vector<float>& acc, const std::vector<float>& air,
             const std::vector<float>& geo, const std::vector<float>& aux, const MixU& u, std::vector<float>& G,
             std::vector<float>& A) {
    // G and A carry over between calls: the caller runs this once for each mix pass, in the plan's
    // order, and a pass with u.first set ignores what they hold. Skipping a pass or changing the
    // order would give other totals.
    const uint32_t w = st.map_w, h = st.map_h;
    const uint32_t Wp = wc.cam_w, Hp = wc.cam_h;
    // Camera pixels are four half floats, 8 bytes each, so channel c starts 2c bytes in. x and y
    // must already be inside the photo; the lambda doesn't clamp.
    auto cam = [&](int x, int y, int c) {
        uint16_t hv;
        std::memcpy(&hv, &wc.cam[(uint64_t(y) * Wp + x) * 8 + c * 2], 2);
        return from_half(hv);
    };
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            size_t i = y * w + x;
            float g[4] = {0, 0, 0, 0}, a[4] = {0, 0, 0, 0};
            if (!u.first)
                for (int k = 0; k < 4; ++k) g[k] = G[i * 4 + k], a[k] = A[i * 4 + k];
            if (u.lights) {
                float S[4];
                // A pixel with no samples yet has a count of 0; dividing by at least 1 gives it 0
                // and not NaN.
                for (int k = 0; k < 4; ++k) S[k] = acc[i * 4 + k] / std::fmax(acc[i * 4 + 3], 1.0f);
                float metal = aux[i * 4 + 2];
                float tint[4] = {1, 1, 1, 0};
                // Metal colours its reflection with the photo around it. Below 0.02 the tint stays
                // 1 and no camera pixel is read.
                if (metal >= 0.02f) {
                    // The spacing of the samples is one map pixel measured in camera pixels, at
                    // least 1. With a 12-wide photo over a 6-wide map it is 2, so map column 0 has
                    // its centre at 1 and reads -3, -1, 1, 3 and 5; the negative ones clamp to 0.
                    int step = std::max<int>(Wp / w, 1);
                    int cx = std::min<int>(std::floor((x + 0.5f) / w * Wp), Wp - 1);
                    int cy = std::min<int>(std::floor((y + 0.5f) / h * Hp), Hp - 1);
                    for (int c = 0; c < 3; ++c) {
                        float mean = 0;
                        for (int j = -2; j <= 2; ++j)
                            for (int k = -2; k <= 2; ++k)
                                mean += cam(std::clamp<int>(cx + k * step, 0, Wp - 1),
                                            std::clamp<int>(cy + j * step, 0, Hp - 1), c);
                        // Clamped samples count again, so the divisor is 25 at the borders too.
                        mean /= 25.0f;
                        // The mean is taken relative to white, raised by half and held to 0.05..1,
                        // then blended in by the metal amount. A mean of 0.4 with white 1 gives t
                        // = 0.6, and with metal 0.5 a tint of 0.8.
                        float t = std::fmin(std::fmax(mean / u.white * 1.5f, 0.05f), 1.0f);
                        tint[c] = 1.0f + (t - 1.0f) * metal;
                    }
                }
                // g is a factor the view multiplies the photo by, so it takes no white; a is light
                // laid on top, so it is scaled by white. The tint touches the shine but not the
                // haze.
                for (int k = 0; k < 4; ++k) {
                    g[k] += u.color[k] * S[0];
                    a[k] += u.color[k] * (tint[k] * S[1] * u.shine + S[2] * u.haze * u.haze * 0.05f) * u.white;
                }
            }
            // Smooths the air light over 7 × 7 pixels without letting it cross depth edges.
            if (u.aired) {
                float z = geo[i * 4 + 3];
                float sum[4] = {0, 0, 0, 0}, ks = 0;
                for (int dy = -3; dy <= 3; ++dy)
                    for (int dx = -3; dx <= 3; ++dx) {
                        int xx = int(x) + dx, yy = int(y) + dy;
                        // Neighbours outside the map are left out rather than clamped. Dividing by
                        // ks evens this out, and ks is at least 1 because the pixel itself has
                        // weight 1.
                        if (xx < 0 || yy < 0 || xx >= int(w) || yy >= int(h)) continue;
                        size_t j = size_t(yy) * w + xx;
                        // The depth difference counts relative to 6% of the pixel's own depth. At
                        // z = 2 a neighbour at 2.12 has dz = 1 and its weight falls to 0.37, while
                        // one at 3 has dz = 8.3 and adds practically nothing.
                        float dz = (geo[j * 4 + 3] - z) / (0.06f * z);
                        float k = std::exp(-dz * dz - float(dx * dx + dy * dy) * 0.12f);
                        for (int c = 0; c < 4; ++c) sum[c] += k * air[j * 4 + c];
                        ks += k;
                    }
                float S[4];
                for (int c = 0; c < 4; ++c) S[c] = sum[c] / ks * u.air[c];
                // The dust channel is taken from the pixel itself, because the blur would smear
                // single specks into their surroundings.
                S[2] = air[i * 4 + 2] * u.air[2];
                // Dust is pressed below 0.9 by its brightest channel, and one divisor for all
                // channels keeps its hue: a top of 0.9 is halved to 0.45 and a top of 9 becomes
                // 0.82. Mist, smoke and rays take the light's colour and are not limited.
                float top = S[2] * std::fmax(std::fmax(u.dust[0], u.dust[1]), u.dust[2]);
                for (int c = 0; c < 4; ++c)
                    a[c] += (u.color[c] * (S[0] + S[1] + S[3]) + u.dust[c] * S[2] / (1.0f + top / 0.9f)) * u.white;
            }
            for (int k = 0; k < 4; ++k) G[i * 4 + k] = g[k], A[i * 4 + k] = a[k];
        }
    }
}

// Smooth step from 0 at e0 to 1 at e1, flat at both ends. e0 and e1 must differ. ss(0.9, 1, 0.95)
// is 0.5.
float ss(float e0, float e1, float x) {
    float t = std::fmin(std::fmax((x - e0) / (e1 - e0), 0.0f), 1.0f);
    return t * t * (3 - 2 * t);
}

// The view pass on the CPU for one output pixel.
std::array<float, 3> view_ref(const ViewU& u, const WorkingCopy& wc, uint32_t x, uint32_t y,
                              const std::vector<float>& G, const std::vector<float>& A, const std::vector<float>& geo,
                              const std::vector<float>& aux, const std::vector<float>& trans) {
    // Mirrors the view pass: gain and added light are interpolated from the map to the photo's
    // pixel, then the mode decides what is shown, and the result is held to 0..1.
    const float Wp = float(wc.cam_w), Hp = float(wc.cam_h);
    const uint32_t w = u.w, h = u.h;
    // Map coordinates with pixel centres on whole numbers. For x = 0 in a 12-wide photo over a
    // 6-wide map px is -0.25, so bx = -1 and fx = 0.75.
    float px = (x + 0.5f) / Wp * w - 0.5f, py = (y + 0.5f) / Hp * h - 0.5f;
    float bx = std::floor(px), by = std::floor(py), fx = px - bx, fy = py - by;
    // Clamping is needed because bx can be -1 and bx + 1 can be w; at the borders both neighbours
    // then become the same pixel.
    auto idx = [&](float a, float b) {
        int xi = int(std::fmin(std::fmax(a, 0.0f), float(w - 1)));
        int yi = int(std::fmin(std::fmax(b, 0.0f), float(h - 1)));
        return size_t(yi) * w + xi;
    };
    size_t i00 = idx(bx, by), i10 = idx(bx + 1, by), i01 = idx(bx, by + 1), i11 = idx(bx + 1, by + 1);
    float Gt[3], At[3];
    for (int c = 0; c < 3; ++c) {
        auto bil = [&](const std::vector<float>& v) {
            float top = v[i00 * 4 + c] + (v[i10 * 4 + c] - v[i00 * 4 + c]) * fx;
            float bot = v[i01 * 4 + c] + (v[i11 * 4 + c] - v[i01 * 4 + c]) * fx;
            return top + (bot - top) * fy;
        };
        Gt[c] = bil(G);
        At[c] = bil(A);
    }
    // The nearest map pixel, for the modes that show the maps themselves. Interpolating there
    // would invent depths and normals between two surfaces.
    size_t ni = idx(std::nearbyint(px), std::nearbyint(py));
    float photo[3];
    for (int c = 0; c < 3; ++c) {
        uint16_t hv;
        std::memcpy(&hv, &wc.cam[(uint64_t(y) * wc.cam_w + x) * 8 + c * 2], 2);
        photo[c] = from_half(hv);
    }
    std::array<float, 3> out{};
    // The usual sRGB encoding: linear near black, a power above. The fmax keeps the power's
    // argument positive.
    auto srgb = [](float v) { return v < 0.0031308f ? 12.92f * v : 1.055f * std::pow(std::fmax(v, 1e-6f), 1 / 2.4f) - 0.055f; };
    // A filmic curve that ends in 0..1, used for photos that are not finished yet.
    auto curve = [](float v) {
        return std::fmin(std::fmax(v * (2.51f * v + 0.03f) / (v * (2.43f * v + 0.59f) + 0.14f), 0.0f), 1.0f);
    };
    // Leaves values up to 0.8 alone and bends the rest towards 1 without reaching it in the
    // formula; both parts have slope 1 at 0.8, so there is no visible kink. 1.0 becomes 0.926.
    auto shoulder = [](float v) { return v <= 0.8f ? v : 1.0f - 0.2f * std::exp(-(v - 0.8f) / 0.2f); };
    if (u.mode <= 2) {
        float lin[3];
        for (int c = 0; c < 3; ++c) {
            lin[c] = photo[c];
            // Mode 0 is the photo with the lights, mode 1 the photo alone, and mode 2 the lights
            // on an even 18% grey in place of the photo.
            if (u.mode == 0) {
                lin[c] = photo[c] * (1 + Gt[c]) + At[c];
                // The shoulder alone would darken highlights that no light touches: a photo value
                // of 1.0 would fall to 0.926. Taking the larger of the two keeps it at 1.0.
                if (u.finished) lin[c] = std::fmax(photo[c], shoulder(lin[c]));
            } else if (u.mode == 2) {
                lin[c] = 0.18f * u.white * Gt[c] + At[c];
            }
        }
        // The fourth element of each matrix row is that channel's multiplier. It fades to 1 as the
        // photo's smallest channel goes from 0.9 to 1, so areas blown out in all channels don't
        // take on a colour cast. With m = 0.5 and a smallest channel of 0.95 the factor is 0.75.
        // Mode 2 shows no photo, so nothing fades there.
        if (!u.finished) {
            float full = u.mode == 2 ? 0.0f : ss(0.9f, 1.0f, std::fmin(std::fmin(photo[0], photo[1]), photo[2]));
            const float m[3] = {u.m0[3], u.m1[3], u.m2[3]};
            for (int c = 0; c < 3; ++c) lin[c] *= m[c] + (1 - m[c]) * full;
        }
        const float* rows[3] = {u.m0, u.m1, u.m2};
        for (int k = 0; k < 3; ++k) {
            float v = (rows[k][0] * lin[0] + rows[k][1] * lin[1] + rows[k][2] * lin[2]) * u.exposure;
            // A finished photo is just clamped and encoded, since it already has its tones; the
            // other kind is scaled by 0.72 and sent through the filmic curve first.
            out[k] = u.finished ? srgb(std::fmin(std::fmax(v, 0.0f), 1.0f)) : srgb(curve(std::fmax(v, 0.0f) * 0.72f));
        }
        // Clipping is judged on the encoded values, after exposure and curve. Red marks a
        // brightest channel near full, blue one near black. Mode 2 gets no marks.
        if (u.clip && u.mode <= 1) {
            float top = std::fmax(std::fmax(out[0], out[1]), out[2]);
            if (top >= 0.998f) out = {1.0f, 0.05f, 0.05f};
            else if (top <= 0.006f) out = {0.1f, 0.3f, 1.0f};
        }
    } else if (u.mode == 3) {
        // Linear in 1 / depth, with zmin white and zmax black. For the range 2..3 a depth of 2.4
        // comes out at 0.5.
        float d = geo[ni * 4 + 3];
        out.fill((1 / d - 1 / u.zmax) / (1 / u.zmin - 1 / u.zmax));
    } else if (u.mode == 4) {
        // y and z change sign, so a wall facing the camera, with normal (0, 0, -1), shows as (0.5,
        // 0.5, 1) and a floor pointing up has more green.
        out = {geo[ni * 4] * 0.5f + 0.5f, -geo[ni * 4 + 1] * 0.5f + 0.5f, -geo[ni * 4 + 2] * 0.5f + 0.5f};
    } else if (u.mode == 5) {
        out.fill(std::fmin(aux[ni * 4], 1.0f));
    } else if (u.mode == 6) {
        out = {aux[ni * 4 + 1], aux[ni * 4 + 2], aux[ni * 4 + 3]};
    } else {
        // Without a glow map trans has just four floats, so it isn't read for the picture and
        // black is shown.
        out.fill(u.glow ? trans[std::min(ni, trans.size() - 1)] : 0.0f);
    }
    for (float& v : out) v = std::fmin(std::fmax(v, 0.0f), 1.0f);
    return out;
}

// A 6 × 4 map of a tilted scene under a 12 × 8 photo, with metal, glow and an atmosphere.
WorkingCopy mixed_scene(bool finished) {
    // At this size the slab covers columns 2 and 3 in all four rows; outside them the bottom row
    // is floor (depth 2.67) and the rest is wall.
    WorkingCopy wc = wall_and_floor(6, 4);
    wc.meta.finished = finished;
    // Each row sums to 1, so grey stays grey, while the unequal off-diagonal values make a swapped
    // row or column show in the result.
    wc.meta.cam_to_srgb = {{{1.6f, -0.4f, -0.2f}, {-0.2f, 1.4f, -0.2f}, {0.0f, -0.5f, 1.5f}}};
    wc.meta.exposure = 0.8f;
    wc.meta.neutral = std::array<float, 3>{0.5f, 1.0f, 0.7f};
    // Roughness runs from 0.10 to 0.79. Metal falls on each fifth pixel and skin on each seventh,
    // so the pixels cover one, the other, both (pixel 0) and neither.
    for (uint64_t i = 0; i < 24; ++i) {
        wc.maps[i * 8 + 5] = 0.1f + 0.03f * i;  // roughness
        wc.maps[i * 8 + 6] = (i % 5 == 0) ? 1.0f : 0.0f;
        wc.maps[i * 8 + 7] = (i % 7 == 0) ? 0.8f : 0.0f;
    }
    wc.glow.assign(24 * 5, 0.0f);
    // The first value cycles through 0, 0.5 and 1. As the width of 6 divides by 3, this makes
    // upright stripes.
    for (uint64_t i = 0; i < 24; ++i) {
        float* g = &wc.glow[i * 5];
        g[0] = (i % 3) * 0.5f;
        g[1] = 1.0f;
        g[4] = -1.0f;
    }
    // The photo is twice the map's size, so the view has to interpolate, and the ramp makes a
    // shifted or mirrored camera read change the colours.
    fill_cam(wc, 12, 8, 0.6f, 0.5f, 0.3f, true);
    return wc;
}

// Light 1 sits in a group with mist, dust and rays; light 2 is aimed and stands at the top level
// without air. Several tests rely on this order: tree[0] is the group, and slots 0 and 1 belong to
// lights 1 and 2.
Edit mixed_edit() {
    Light a = light_at(1, 0.3f, 0.4f, 1.6f);
    a.size = 0.1f;
    a.shine = 2;
    a.haze = 4;
    a.strength = 30;
    Light b = light_at(2, 0.7f, 0.6f, 2.2f);
    b.open = 50;
    b.aim = {0.2f, 0.1f, 0.97f};
    b.kelvin = 6500;
    Edit e;
    e.lights = {a, b};
    Group g;
    g.id = 10;
    g.name = "Group";
    g.air.mist.on = true;
    g.air.dust.on = true;
    g.air.dust.amount = 80;
    g.air.rays.on = true;
    // The group holds its light by id, so this 1 must match the id given to the first light.
    g.items = {Node::light(1)};
    e.tree = {Node::group(g), Node::light(2)};
    e.stops = 0.5f;
    e.white = std::array<float, 2>{4500, 5};
    return e;
}

TEST(GpuRender, MixAndViewMatchTheCpu) {
    for (bool finished : {true, false}) {
        WorkingCopy wc = mixed_scene(finished);
        Edit e = mixed_edit();
        // The white pair runs on another scale for a finished photo: 20 and 3 here, against 4500
        // and 5 for a raw one.
        if (finished) e.white = std::array<float, 2>{20, 3};
        auto p = upload(wc);
        ASSERT_TRUE(p);
        for (uint32_t mode = 0; mode < 8; ++mode) {
            SCOPED_TRACE(testing::Message() << (finished ? "finished " : "raw ") << "mode " << mode);
            if (mode == 0) steps(*p, wc, e, 1);  // the scene
            // The planner on a copy gives the uniform values the next step will use.
            PhotoState copy = p->st;
            // Planning on p->st itself would move the state on, and the real step after it would
            // plan something else.
            StepPlan plan = plan_step(copy, wc, e, ViewMode(mode), mode == 0);
            steps(*p, wc, e, 1, ViewMode(mode), mode == 0);
            // Read after the step, because its mix passes work on sums that include the samples
            // the same step added.
            std::vector<float> geo = floats(p->geo), aux = floats(p->aux), trans = floats(p->trans);
            // Rebuilt from zero for each mode, so the comparison covers the whole mix of the step
            // and not a change to earlier totals.
            std::vector<float> G(24 * 4, 0.0f), A(24 * 4, 0.0f);
            ViewU vu{};
            for (const PassRun& run : plan.passes) {
                if (auto* m = std::get_if<MixPassRun>(&run)) {
                    // A pass without a slot or without air gets filler vectors; mix_ref reads acc
                    // only if u.lights is set and air only if u.aired is.
                    std::vector<float> acc = m->slot ? floats(p->slot_buffers[*m->slot].acc) : geo;
                    std::vector<float> air = m->with_air ? floats(p->slot_buffers[*m->slot].air) : std::vector<float>(4);
                    mix_ref(p->st, wc, acc, air, geo, aux, m->u, G, A);
                }
                if (auto* v = std::get_if<ViewPassRun>(&run)) vu = v->u;
            }
            std::vector<float> gain = floats(p->gain), add = floats(p->add);
            for (size_t k = 0; k < gain.size(); ++k) {
                ASSERT_NEAR(gain[k], G[k], 1e-4f + 1e-4f * std::fabs(G[k])) << k;
                ASSERT_NEAR(add[k], A[k], 1e-4f + 1e-4f * std::fabs(A[k])) << k;
            }
            auto out = gpu().ctx->read_back_image(p->out);
            ASSERT_TRUE(out);
            int worst = 0;
            for (uint32_t y = 0; y < 8; ++y)
                for (uint32_t x = 0; x < 12; ++x) {
                    // Fed with the device's own gain and added light rather than G and A, so a
                    // small difference in the mix can't hide or cause one in the view.
                    auto want = view_ref(vu, wc, x, y, gain, add, geo, aux, trans);
                    for (int c = 0; c < 3; ++c) {
                        int got = int(std::to_integer<uint8_t>((*out)[(y * 12 + x) * 4 + c]));
                        // The worst difference over all channels may be one level of 255, which
                        // leaves room for rounding when the value is stored in 8 bits.
                        worst = std::max(worst, std::abs(got - int(std::lround(want[c] * 255.0f))));
                    }
                    EXPECT_EQ(std::to_integer<uint8_t>((*out)[(y * 12 + x) * 4 + 3]), 255);
                }
            EXPECT_LE(worst, 1);
        }
    }
    EXPECT_EQ(gpu().ctx->validation_errors(), 0u);
}

TEST(GpuRender, SameInputsGiveTheSameBytes) {
    WorkingCopy wc = mixed_scene(true);
    Edit e = mixed_edit();
    // A spread above zero brings in the glass sampling, which the default edit may not reach.
    e.lights[0].spread = 0.4f;
    auto p = upload(wc), q = upload(wc);
    ASSERT_TRUE(p && q);
    // Eight steps cover both glass halves and both halves of the aimed sampling.
    steps(*p, wc, e, 8);
    steps(*q, wc, e, 8);
    for (auto [a, b] : {std::pair{&p->gain, &q->gain}, {&p->add, &q->add}, {&p->slot_buffers[0].acc, &q->slot_buffers[0].acc},
                        {&p->slot_buffers[0].air, &q->slot_buffers[0].air}}) {
        std::vector<float> va = floats(*a), vb = floats(*b);
        // Sizes first, as memcmp reads both up to the length of the first. Comparing bytes is
        // stricter than comparing floats, where -0 equals 0; two equal NaNs would pass, so
        // finiteness is checked separately.
        ASSERT_EQ(va.size(), vb.size());
        EXPECT_EQ(std::memcmp(va.data(), vb.data(), va.size() * 4), 0);
        for (float v : va) ASSERT_TRUE(std::isfinite(v));
    }
    auto oa = gpu().ctx->read_back_image(p->out), ob = gpu().ctx->read_back_image(q->out);
    ASSERT_TRUE(oa && ob);
    EXPECT_EQ(*oa, *ob);
    // An export from a part-done state goes on from it and equals one from a fresh photo.
    WorkingCopy small = wall_and_floor(12, 8);
    Edit one = edit_with({mixed_edit().lights[0]});
    auto part = upload(small);
    // Five steps leave the light part done, so the export has to continue the sums and not begin
    // again or count samples twice.
    steps(*part, small, one, 5);
    auto a = render_for_export(*gpu().r, *part, small, one);
    auto fresh = upload(small);
    auto b = render_for_export(*gpu().r, *fresh, small, one);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // The same totals as the screen's once every light is complete.
    auto shown = upload(small);
    // 96 steps finish the light. light_totals packs the screen's gain and added light into the
    // export's layout, so the two can be compared byte for byte.
    steps(*shown, small, one, 96);
    auto screen = light_totals(12, 8, *gpu().ctx->read_back(shown->gain), *gpu().ctx->read_back(shown->add));
    EXPECT_EQ(screen, *a);
}

TEST(GpuRender, AnExportGoesOnFromTheWindowsSumsAndGivesThemBack) {
    // Two lights, atmosphere on one, a glow map and metal: every pass, with the mix's camera reads.
    WorkingCopy wc = wall_and_floor(20, 28);
    wc.glow.assign(20 * 28 * 5, 0.3f);
    fill_cam(wc, 36, 50, 0.4f, 0.35f, 0.3f, true);
    // Metal makes the mix read camera pixels, which the worker below doesn't have. That is why the
    // sums go back to the window for mixing.
    for (uint64_t i = 0; i < 20 * 28; i += 3) wc.maps[i * 8 + 6] = 1.0f;  // metal
    Edit e = mixed_edit();
    GpuRenderer& r = *gpu().r;
    auto fresh = upload(wc);
    ASSERT_TRUE(fresh);
    auto blocking = render_for_export(r, *fresh, wc, e);
    ASSERT_TRUE(blocking) << blocking.error();
    // The renderer is shared and keeps timing estimates in group_ms. They are put back after the
    // tiny budget so that later steps and tests aren't cut up differently.
    const auto learnt = r.group_ms;
    struct Case {
        const char* name;
        int screen_steps;  // whole steps the window ran before the export
        bool half;         // and a step it left half sent
    } cases[] = {{"nothing on screen", 0, false}, {"part done", 5, false}, {"a step half sent", 7, true},
                 {"all done", 100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto window = upload(wc);
        ASSERT_TRUE(window);
        steps(*window, wc, e, c.screen_steps);
        if (c.half) {
            // Practically no time per frame, so one call sends a single band and leaves the step
            // open. A budget of 0 turns the cutting off again.
            r.frame_budget_ms = 1e-9;
            ASSERT_TRUE(render_step(r, *window, wc, e, ViewMode::LitPhoto, false));
            r.frame_budget_ms = 0.0;
            r.group_ms = learnt;
            ASSERT_TRUE(step_half_sent(*window));
        }
        // A light is done after 96 steps, so of the four cases just the one with 100 counts as
        // finished.
        EXPECT_EQ(lighting_done(*window, wc, e), c.screen_steps >= 96);
        // The worker's side: a copy without camera pixels, the window's sums, no mix.
        auto sums = take_sums(r, *window);
        ASSERT_TRUE(sums) << sums.error();
        const WorkingCopy bare = without_camera(wc);
        EXPECT_TRUE(bare.cam.empty());
        auto worker = upload_photo(r, bare, false);
        ASSERT_TRUE(worker) << worker.error();
        // The sums have to be in place before the worker renders; otherwise it would light from
        // zero and the step count below would be too high.
        ASSERT_TRUE(give_sums(r, **worker, e, *sums));
        uint32_t worker_steps = 0;
        auto back = render_sums_for_export(r, **worker, bare, e, kExportStepLimit, [&](uint32_t n, uint32_t) {
            worker_steps = n;
            return true;
        });
        ASSERT_TRUE(back) << back.error();
        // The window takes them back and mixes: one step, the blocking loop's bytes.
        ASSERT_TRUE(give_sums(r, *window, e, *back));
        // (A window that never built its scene builds it in the export's step.)
        EXPECT_EQ(lighting_done(*window, wc, e), c.screen_steps > 0);
        uint32_t window_steps = 0;
        auto totals = render_for_export(r, *window, wc, e, kExportStepLimit, [&](uint32_t n, uint32_t) {
            window_steps = n;
            return true;
        });
        ASSERT_TRUE(totals) << totals.error();
        EXPECT_EQ(*totals, *blocking);
        // One step means the window lit nothing itself and just mixed the sums it was given.
        EXPECT_EQ(window_steps, 1u);
        // Even with finished sums the worker takes one step. After 5 screen steps 91 are left, and
        // one more is allowed for, so at most 92.
        if (c.screen_steps >= 96) EXPECT_EQ(worker_steps, 1u);
        if (c.screen_steps == 5) EXPECT_LE(worker_steps, 96u - 5u + 1u);
        // Nothing is left to light on screen: the window re-mixes once and rests.
        auto more = render_step(r, *window, wc, e, ViewMode::LitPhoto, false);
        ASSERT_TRUE(more);
        EXPECT_FALSE(*more);
        ASSERT_TRUE(gpu().ctx->wait(window->last));
        auto screen = light_totals(20, 28, *gpu().ctx->read_back(window->gain), *gpu().ctx->read_back(window->add));
        EXPECT_EQ(screen, *blocking);
    }
    // Sums of another scene are left alone: the export starts over and still gives the same bytes.
    auto window = upload(wc);
    steps(*window, wc, e, 5);
    auto sums = take_sums(r, *window);
    ASSERT_TRUE(sums);
    Edit deeper = e;
    // Depth contrast belongs to the scene, so sums made under the old value don't fit the new
    // edit. give_sums still succeeds, as unsuitable sums are no error.
    deeper.depth.contrast = 1.4f;
    auto other = upload(wc);
    ASSERT_TRUE(give_sums(r, *other, deeper, *sums));
    auto deeper_totals = render_for_export(r, *other, wc, deeper);
    auto deeper_fresh = upload(wc);
    auto deeper_blocking = render_for_export(r, *deeper_fresh, wc, deeper);
    ASSERT_TRUE(deeper_totals && deeper_blocking);
    EXPECT_EQ(*deeper_totals, *deeper_blocking);
    EXPECT_EQ(gpu().ctx->validation_errors(), 0u);
}

TEST(GpuRender, WhileLightsOnlyAccumulateAPictureComesAtMostEachInterval) {
    // On a processor-run device the picture costs about a light's step: while the lights only go
    // on, a step makes none until the last picture is old enough. A change and the last step are
    // shown at once, and the sums and the final picture are those of every step shown.
    WorkingCopy wc = wall_and_floor(20, 28);
    fill_cam(wc, 36, 50, 0.4f, 0.35f, 0.3f);
    Edit e = edit_with({light_at(1, 0.5f, 0.4f, 1.5f)});
    auto every = upload(wc), spaced = upload(wc);
    ASSERT_TRUE(every && spaced);
    GpuRenderer& r = *gpu().r;
    const auto learnt = r.group_ms;
    r.frame_budget_ms = 1e-9;  // one step a few frames, never two in one
    // Runs a photo until its lights are done and counts pictures and whole steps. A picture is
    // seen by a change of picture_at; a step is counted when nothing of it is left to send, since
    // one step takes several calls here.
    auto light_up = [&](PhotoGpu& p, const Edit& edit, double interval) {
        r.picture_interval_ms = interval;
        int pictures = 0, steps = 0;
        auto seen = p.picture_at;
        for (;;) {
            auto more = render_step(r, p, wc, edit, ViewMode::LitPhoto, false);
            EXPECT_TRUE(more) << more.error();
            EXPECT_TRUE(gpu().ctx->wait(p.last));
            if (p.picture_at != seen) ++pictures;
            seen = p.picture_at;
            if (!p.going) ++steps;
            // Ends on an error or when no work and no half-sent step is left. The limit of 400,
            // far above the 96 steps needed, keeps a fault from looping for ever.
            if (!more || (!*more && !p.going) || steps > 400) break;
        }
        return std::pair{pictures, steps};
    };
    // An interval of 0 makes each step show its picture, while 1e9 ms is over eleven days and
    // never runs out during the test.
    const auto [all, all_steps] = light_up(*every, e, 0.0);
    const auto [few, few_steps] = light_up(*spaced, e, 1e9);
    EXPECT_EQ(all_steps, few_steps);
    EXPECT_GE(all, all_steps);
    // The unlit first picture, the first lit step's and the last step's.
    EXPECT_LE(few, 3);
    EXPECT_GE(few, 2);
    for (auto [a, b] : {std::pair{&every->gain, &spaced->gain}, {&every->add, &spaced->add},
                        {&every->slot_buffers[0].acc, &spaced->slot_buffers[0].acc}})
        EXPECT_EQ(floats(*a), floats(*b));
    auto oa = gpu().ctx->read_back_image(every->out), ob = gpu().ctx->read_back_image(spaced->out);
    ASSERT_TRUE(oa && ob);
    EXPECT_EQ(*oa, *ob);

    // A moved light starts over and is shown by its first step.
    Edit moved = e;
    moved.lights[0].x = 0.3f;
    r.picture_interval_ms = 1e9;
    const auto before = spaced->picture_at;
    // Each call sends one band, so the loop goes on until the first step of the moved light is
    // complete; checking earlier could miss its picture.
    do {
        auto more = render_step(r, *spaced, wc, moved, ViewMode::LitPhoto, false);
        ASSERT_TRUE(more) << more.error();
        ASSERT_TRUE(gpu().ctx->wait(spaced->last));
    } while (spaced->going);
    EXPECT_NE(spaced->picture_at, before);
    // These settings live on the shared renderer, so they go back to their defaults for the tests
    // that follow.
    r.frame_budget_ms = 0.0;
    r.picture_interval_ms = 0.0;
    r.group_ms = learnt;
    EXPECT_EQ(gpu().ctx->validation_errors(), 0u);
}

TEST(GpuRender, BandedStepsGiveTheSameBytes) {
    // Map of 3 × 4 groups, photo of 5 × 7: several bands in every pass.
    WorkingCopy wc = wall_and_floor(20, 28);
    wc.glow.assign(20 * 28 * 5, 0.3f);
    fill_cam(wc, 36, 50, 0.4f, 0.35f, 0.3f);
    Edit e = mixed_edit();
    // Both photos take the same steps in turn, one in whole steps and one in bands, so their sums
    // and pictures can be compared after four steps.
    e.lights[0].spread = 0.4f;
    auto whole = upload(wc), banded = upload(wc);
    ASSERT_TRUE(whole && banded);
    GpuRenderer& r = *gpu().r;
    const auto learnt = r.group_ms;
    std::vector<bool> whole_more, banded_more;
    int sends = 0;
    for (int k = 0; k < 4; ++k) {
        auto more = render_step(r, *whole, wc, e, ViewMode::LitPhoto, true);
        ASSERT_TRUE(more) << more.error();
        whole_more.push_back(*more);
        ASSERT_TRUE(gpu().ctx->wait(whole->last));
        // With no time to spare, each frame sends one row of groups.
        r.frame_budget_ms = 1e-9;
        do {
            more = render_step(r, *banded, wc, e, ViewMode::LitPhoto, true);
            ASSERT_TRUE(more) << more.error();
            ++sends;
            ASSERT_TRUE(gpu().ctx->wait(banded->last));
            if (banded->going) {
                // While part of a step is still to be sent the caller has to be asked for another
                // frame, or the rest would never go out.
                EXPECT_TRUE(*more);
            }
        } while (banded->going);
        r.frame_budget_ms = 0.0;
        banded_more.push_back(*more);
    }
    r.group_ms = learnt;
    // More than four sends a step on average, which shows the steps really were cut up and the
    // comparison means something.
    EXPECT_GT(sends, 4 * 4);
    // Cutting a step must not change when the renderer says it is finished.
    EXPECT_EQ(whole_more, banded_more);
    for (auto [a, b] : {std::pair{&whole->gain, &banded->gain}, {&whole->add, &banded->add},
                        {&whole->slot_buffers[0].acc, &banded->slot_buffers[0].acc},
                        {&whole->slot_buffers[1].acc, &banded->slot_buffers[1].acc},
                        {&whole->slot_buffers[0].air, &banded->slot_buffers[0].air}}) {
        std::vector<float> va = floats(*a), vb = floats(*b);
        ASSERT_EQ(va.size(), vb.size());
        EXPECT_EQ(std::memcmp(va.data(), vb.data(), va.size() * 4), 0);
    }
    auto oa = gpu().ctx->read_back_image(whole->out), ob = gpu().ctx->read_back_image(banded->out);
    ASSERT_TRUE(oa && ob);
    EXPECT_EQ(*oa, *ob);

    // An export in the middle of a banded step drops its rest and equals one from a fresh photo.
    WorkingCopy small = wall_and_floor(12, 16);
    Edit one = edit_with({e.lights[1]});
    auto part = upload(small);
    r.frame_budget_ms = 1e-9;
    ASSERT_TRUE(render_step(r, *part, small, one, ViewMode::LitPhoto, false));
    r.frame_budget_ms = 0.0;
    r.group_ms = learnt;
    // Makes sure the step really is half sent; without that the export below would test nothing
    // new.
    ASSERT_TRUE(part->going.has_value());
    auto mid = render_for_export(r, *part, small, one);
    auto fresh = upload(small);
    auto clean = render_for_export(r, *fresh, small, one);
    ASSERT_TRUE(mid && clean);
    EXPECT_EQ(*mid, *clean);
    EXPECT_FALSE(part->going.has_value());
    EXPECT_EQ(gpu().ctx->validation_errors(), 0u);
}

TEST(GpuRender, NothingIsRecordedWhileTheLastStepRuns) {
    WorkingCopy wc = wall_and_floor();
    Edit e = edit_with({light_at(1, 0.5f, 0.35f, 1.0f)});
    auto p = upload(wc);
    ASSERT_TRUE(p);
    steps(*p, wc, e, 2);
    ASSERT_EQ(p->st.slots.size(), 1u);
    ASSERT_EQ(p->st.slots[0].frames, 2u);
    // Stand in for a step the GPU has not finished: a submission that is still to come.
    const vk::Ticket finished = p->last;
    // The serial after the last submitted one belongs to no submission, so the renderer sees the
    // last step as still running. It works as long as nothing else is submitted before the real
    // ticket is put back.
    const uint64_t sent = gpu().ctx->last_submitted().serial;
    p->last = vk::Ticket{sent + 1};
    Edit moved = e;
    moved.lights[0].x = 0.3f;
    // Changes the scene as well as the light, so a state updated too early would show in the
    // slot's frames or in the scene key.
    moved.depth.contrast = 1.4f;
    for (int k = 0; k < 3; ++k) {
        auto more = render_step(*gpu().r, *p, wc, moved, ViewMode::LitPhoto, false);
        ASSERT_TRUE(more) << more.error();
        EXPECT_TRUE(*more);  // ask for another frame
    }
    // Neither a submission nor a change of state: had the state moved on without the work, the new
    // edit would later count as already rendered.
    EXPECT_EQ(gpu().ctx->last_submitted().serial, sent);
    EXPECT_EQ(p->st.slots[0].frames, 2u);
    ASSERT_TRUE(p->st.scene_key.has_value());
    EXPECT_EQ(p->st.scene_key->depth.contrast, e.depth.contrast);
    // Once it has finished, the next step takes the new edit: new scene, the light starts over.
    p->last = finished;
    steps(*p, wc, moved, 1);
    EXPECT_GT(gpu().ctx->last_submitted().serial, sent);
    // One frame and not three: the moved light drops the two it had.
    EXPECT_EQ(p->st.slots[0].frames, 1u);
    EXPECT_EQ(p->st.scene_key->depth.contrast, 1.4f);
}

TEST(GpuRender, CompilesThePassesAndTheAirPassWhenALightFirstHasAir) {
    // Needs a renderer of its own, since the shared one may have made its air pass in an earlier
    // test.
    auto r = create_renderer(*gpu().ctx, nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->light && r->mix && r->view);
    EXPECT_FALSE(r->air) << "no light has needed the air pass yet";
    WorkingCopy wc = mixed_scene(true);
    Edit e = mixed_edit();
    e.tree[0].as_group()->air.mist.on = true;
    auto p = upload_photo(*r, wc);
    ASSERT_TRUE(p) << p.error();
    for (int k = 0; k < 2; ++k) {
        auto more = render_step(*r, **p, wc, e, ViewMode::LitPhoto, false);
        ASSERT_TRUE(more) << more.error();
        ASSERT_TRUE(gpu().ctx->wait((*p)->last));
    }
    EXPECT_TRUE(r->air);
    std::vector<float> air = floats((*p)->slot_buffers[0].air);
    // The buffer starts without air light, so a value above zero shows that the new pass ran and
    // wrote its result.
    float most = 0;
    for (float v : air) most = std::max(most, std::fabs(v));
    EXPECT_GT(most, 0.0f) << "the air pass made when first needed runs";
    EXPECT_EQ(gpu().ctx->validation_errors(), 0u);
}

TEST(GpuRender, EffectsSwitchedOffGiveZeros) {
    WorkingCopy wc = mixed_scene(true);
    struct Row {
        const char* name;
        bool mist, smoke, dust, rays;
    };
    // One effect at a time, with all four switches set outright because the edit comes with mist,
    // dust and rays on.
    for (Row row : {Row{"mist", true, false, false, false}, Row{"smoke", false, true, false, false},
                    Row{"dust", false, false, true, false}, Row{"rays", false, false, false, true}}) {
        SCOPED_TRACE(row.name);
        Edit e = mixed_edit();
        Group& g = *e.tree[0].as_group();
        g.air.mist.on = row.mist;
        g.air.smoke.on = row.smoke;
        g.air.dust.on = row.dust;
        g.air.dust.amount = 100;
        g.air.rays.on = row.rays;
        auto p = upload(wc);
        ASSERT_TRUE(p);
        steps(*p, wc, e, 2);
        std::vector<float> air = floats(p->slot_buffers[0].air);
        // The order of the air buffer's four channels. A switched-off effect must give exactly 0,
        // since even a trace would be summed up over the steps.
        const bool on[4] = {row.mist, row.smoke, row.dust, row.rays};
        for (int c = 0; c < 4; ++c) {
            float most = 0;
            for (size_t i = 0; i < 24; ++i) most = std::max(most, std::fabs(air[i * 4 + c]));
            if (on[c]) {
                EXPECT_GT(most, 0.0f) << c;
            } else {
                EXPECT_EQ(most, 0.0f) << c;
            }
        }
        EXPECT_FALSE(p->slot_buffers[1].air) << "a light without atmosphere has no air buffer";
    }
}

TEST(GpuRender, ShadowsFallBehindTheSlab) {
    WorkingCopy wc = wall_and_floor();
    // The light stands at depth 1 on the middle column and the slab reaches x = ±0.25 at depth 2,
    // so its shadow on the wall at depth 3 reaches ±0.5. Columns 8 and 15 hit the wall at ±0.44,
    // inside it, and columns 1 and 22 at ±1.31, well outside.
    Light l = light_at(1, 0.5f, 0.35f, 1.0f);
    l.size = 0;
    l.strength = 20;
    // Changes the captured light and renders on a new upload each time, so the two results share
    // no sums and differ in nothing but shadows.
    auto lit_with = [&](bool shadows) {
        l.shadows = shadows;
        Edit e = edit_with({l});
        auto p = upload(wc);
        auto t = render_for_export(*gpu().r, *p, wc, e);
        EXPECT_TRUE(t);
        return totals_floats(*t);
    };
    std::vector<float> on = lit_with(true), off = lit_with(false);
    // Picks the green gain: six floats a pixel on a map 24 wide, with the gain first.
    auto gain = [](const std::vector<float>& v, uint32_t x, uint32_t y) { return v[(y * 24 + x) * 6 + 1]; };
    for (uint32_t y = 2; y < 5; ++y) {
        SCOPED_TRACE(y);
        // Wall just beside the slab: the slab stands between it and the light.
        for (uint32_t x : {8u, 15u}) EXPECT_LT(gain(on, x, y), 0.2f * gain(off, x, y)) << x;
        // Wall far to the side and the slab's own face: open to the light.
        for (uint32_t x : {1u, 22u, 11u, 12u}) EXPECT_GT(gain(on, x, y), 0.9f * gain(off, x, y)) << x;
    }
}

TEST(GpuRender, ExportEdgeCases) {
    // Every light switched off: zeros after the header.
    WorkingCopy wc = flat_wall(4, 3, 2.0f);
    Edit e = edit_with({light_at(1, 0.5f, 0.5f, 1.0f)});
    e.off = true;
    auto p = upload(wc);
    auto t = render_for_export(*gpu().r, *p, wc, e);
    ASSERT_TRUE(t);
    // 8 bytes of header and 12 pixels of 24 bytes. The header holds width 4 and height 3, low byte
    // first.
    ASSERT_EQ(t->size(), 296u);
    const uint8_t head[8] = {4, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(std::memcmp(t->data(), head, 8), 0);
    for (float v : totals_floats(*t)) EXPECT_EQ(v, 0.0f);
    // No maps: one pixel.
    WorkingCopy none;
    none.meta = meta(false);
    fill_cam(none, 5, 3, 0.2f, 0.2f, 0.2f);
    auto n = upload(none);
    auto tn = render_for_export(*gpu().r, *n, none, edit_with({light_at(1, 0.5f, 0.5f, 1.0f)}));
    ASSERT_TRUE(tn);
    // A map of 1 × 1 gives 8 + 24 = 32 bytes. The light is on, but with no surface to fall on it
    // adds nothing.
    ASSERT_EQ(tn->size(), 32u);
    EXPECT_EQ((*tn)[0], 1);
    EXPECT_EQ((*tn)[4], 1);
    for (float v : totals_floats(*tn)) EXPECT_EQ(v, 0.0f);
    // After an export the shown photo re-mixes once and then rests.
    Edit lit = edit_with({light_at(1, 0.5f, 0.5f, 1.0f)});
    ASSERT_TRUE(render_for_export(*gpu().r, *p, wc, lit));
    auto more = render_step(*gpu().r, *p, wc, lit, ViewMode::LitPhoto, false);
    ASSERT_TRUE(more);
    EXPECT_FALSE(*more);
    // The export leaves the screen's mix out of date; a set mix_key shows that the step made it
    // again, although it had no light left to add.
    EXPECT_TRUE(p->st.mix_key.has_value());
}

TEST(GpuRender, ExportThatDoesNotFinishIsASentenceAndTheNextOneWorks) {
    WorkingCopy wc = flat_wall(4, 3, 2.0f);
    Edit e = edit_with({light_at(1, 0.5f, 0.5f, 1.0f)});
    auto p = upload(wc);
    // A light needs 96 steps; five cannot finish it.
    auto cut = render_for_export(*gpu().r, *p, wc, e, 5);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "The lighting didn't finish rendering.");
    // Nothing half done is kept: a full export starts the light over and matches a fresh photo's.
    auto whole = render_for_export(*gpu().r, *p, wc, e);
    ASSERT_TRUE(whole);
    auto fresh = upload(wc);
    auto again = render_for_export(*gpu().r, *fresh, wc, e);
    ASSERT_TRUE(again);
    EXPECT_EQ(*whole, *again);
}

// Runs an export a piece at a time as the window does, without waiting: the totals and how many
// pieces it took.
std::vector<uint8_t> export_in_pieces(PhotoGpu& p, const WorkingCopy& wc, const Edit& e, double budget_ms,
                                      int& pieces, uint32_t& most) {
    GpuRenderer& r = *gpu().r;
    // Begins the run before the first piece; run.most is the number of steps it can take at most
    // and is passed back to the caller.
    ExportRun run = begin_export(p, e);
    most = run.most;
    pieces = 0;
    // Polls without waiting, so many calls find the device busy. The limit is there to end a run
    // that never finishes.
    while (pieces < 100000) {
        const vk::Ticket before = p.last;
        auto got = advance_export(r, p, wc, e, run, budget_ms);
        EXPECT_TRUE(got) << (got ? "" : got.error());
        // Two layers: an empty outer value is an error, an empty inner one means the export is
        // still going.
        if (!got) return {};
        if (*got) {
            EXPECT_LE(run.steps, run.most);
            return std::move(**got);
        }
        // Only calls that found the GPU done send anything.
        if (before.serial != p.last.serial) ++pieces;
    }
    ADD_FAILURE() << "the export never ended";
    return {};
}

TEST(GpuRender, AnExportInPiecesGivesTheBlockingLoopsBytes) {
    // Map of 3 × 4 groups with a glow map, atmosphere on one light: every pass in several bands.
    WorkingCopy wc = wall_and_floor(20, 28);
    wc.glow.assign(20 * 28 * 5, 0.3f);
    fill_cam(wc, 36, 50, 0.4f, 0.35f, 0.3f);
    GpuRenderer& r = *gpu().r;
    const auto learnt = r.group_ms;
    struct Row {
        const char* name;
        Edit edit;
        uint32_t most;
    };
    Edit mixed = mixed_edit();
    mixed.lights[0].spread = 0.4f;
    Edit plain = edit_with({light_at(1, 0.3f, 0.4f, 1.2f), light_at(2, 0.7f, 0.5f, 2.0f)});
    Edit dark = plain;
    dark.off = true;
    // The last number is the expected step limit: 96 with atmosphere, 48 without, and 1 when
    // nothing is lit and a single step has to write the zeros.
    for (Row row : {Row{"atmosphere", mixed, 96}, Row{"glow without air", plain, 48}, Row{"all off", dark, 1}}) {
        SCOPED_TRACE(row.name);
        auto whole = upload(wc), pieces = upload(wc);
        ASSERT_TRUE(whole && pieces);
        auto blocking = render_for_export(r, *whole, wc, row.edit);
        ASSERT_TRUE(blocking) << blocking.error();
        // With no time to spare every piece is one row of groups of one pass.
        int n = 0;
        uint32_t most = 0;
        std::vector<uint8_t> got = export_in_pieces(*pieces, wc, row.edit, 1e-9, n, most);
        EXPECT_EQ(most, row.most);
        // More pieces than steps proves that steps were split. At the largest budget below, the
        // same export goes out as one piece.
        EXPECT_GT(n, int(row.most));
        EXPECT_EQ(got, *blocking);
        // A finished run has to clear both marks, or the screen's steps would go on waiting.
        EXPECT_FALSE(pieces->exporting);
        EXPECT_FALSE(pieces->going.has_value());
        // Pieces that end inside one step and run on into the next give the same bytes.
        auto third = upload(wc);
        EXPECT_EQ(export_in_pieces(*third, wc, row.edit, 0.5, n, most), *blocking);
        // A generous budget sends every step in one piece.
        auto fourth = upload(wc);
        EXPECT_EQ(export_in_pieces(*fourth, wc, row.edit, 1e9, n, most), *blocking);
        EXPECT_EQ(n, 1);
    }
    r.group_ms = learnt;
    EXPECT_EQ(gpu().ctx->validation_errors(), 0u);
}

TEST(GpuRender, TheScreenWaitsWhileAnExportRuns) {
    WorkingCopy wc = wall_and_floor(12, 8);
    Edit e = edit_with({light_at(1, 0.5f, 0.35f, 1.0f)});
    auto p = upload(wc);
    ASSERT_TRUE(p);
    steps(*p, wc, e, 3);
    auto before = gpu().ctx->read_back_image(p->out);
    ASSERT_TRUE(before);
    GpuRenderer& r = *gpu().r;
    ExportRun run = begin_export(*p, e);
    // One whole step, as the blocking loop sends it.
    ASSERT_TRUE(advance_export(r, *p, wc, e, run, std::numeric_limits<double>::infinity()));
    ASSERT_TRUE(gpu().ctx->wait(p->last));
    // The view's step records nothing and asks for another frame; the picture stays as it was.
    const vk::Ticket last = p->last;
    // The light, the mode and the clip marks all differ from what is on screen, so any recorded
    // work would change the picture.
    Edit moved = e;
    moved.lights[0].x = 0.2f;
    auto more = render_step(r, *p, wc, moved, ViewMode::Depth, true);
    ASSERT_TRUE(more);
    EXPECT_TRUE(*more);
    EXPECT_EQ(last.serial, p->last.serial);
    EXPECT_EQ(*gpu().ctx->read_back_image(p->out), *before);
    // An infinite budget sends exactly one step, whereas the large finite one in the test above
    // sends them all.
    EXPECT_EQ(run.steps, 1u);
    // Given up, the photo's own steps go on and start its light over.
    end_export(*p);
    // Without end_export the photo would stay marked as exporting and its own steps would keep
    // recording nothing.
    EXPECT_FALSE(p->exporting);
    ASSERT_TRUE(render_step(r, *p, wc, e, ViewMode::LitPhoto, false));
    EXPECT_EQ(p->st.slots[0].frames, 1u);
}

TEST(GpuRender, AStepTheScreenLeftHalfSentLeavesNothingInAnExport) {
    // The screen's step of a lit photo is cut after one band of its passes; the export that
    // follows has every light switched off, so it must give zeros and not rows of that step.
    WorkingCopy wc = wall_and_floor(12, 16);
    Edit lit = edit_with({light_at(1, 0.5f, 0.35f, 1.0f)});
    GpuRenderer& r = *gpu().r;
    const auto learnt = r.group_ms;
    auto p = upload(wc);
    ASSERT_TRUE(p);
    steps(*p, wc, lit, 4);
    // The estimates earlier cases taught the renderer decide how far a band goes: start from
    // its own, and step on (three steps at least) until a step is left half sent.
    r.group_ms = GpuRenderer{}.group_ms;
    r.frame_budget_ms = 1e-9;
    // Runs at least three calls, then goes on while no step is left open, up to 30. The ASSERT
    // after the loop catches the case where none was.
    for (int k = 0; k < 3 || (!p->going && k < 30); ++k) {
        ASSERT_TRUE(render_step(r, *p, wc, lit, ViewMode::LitPhoto, false));
        ASSERT_TRUE(gpu().ctx->wait(p->last));
    }
    r.frame_budget_ms = 0.0;
    r.group_ms = learnt;
    ASSERT_TRUE(p->going.has_value());
    Edit dark = lit;
    dark.off = true;
    auto t = render_for_export(r, *p, wc, dark);
    ASSERT_TRUE(t);
    // Buffers still hold the lit step's values at this point, so the export has to drop the open
    // step and clear the totals before it reads them.
    for (float v : totals_floats(*t)) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace qm
