// The records each compute pass reads (std140, at the offsets its shader declares), the view
// modes and the fixed numbers of the lighting. Nothing here needs a device.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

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

}  // namespace qm
