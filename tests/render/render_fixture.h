// Tiny working copies and edits for the renderer tests.
#pragma once
#include <cmath>
#include <cstring>

#include "model/edit.h"
#include "model/working_copy.h"

namespace qm::fixture {

inline uint16_t to_half(float f) {
    _Float16 h = static_cast<_Float16>(f);
    uint16_t v;
    std::memcpy(&v, &h, 2);
    return v;
}

inline float from_half(uint16_t v) {
    _Float16 h;
    std::memcpy(&h, &v, 2);
    return static_cast<float>(h);
}

inline Meta meta(bool finished) {
    Meta m;
    m.exposure = 1.0f;
    m.cam_to_srgb = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    m.fx = 1.0f;
    m.fy = 1.0f;
    m.depth_curve = {2.0f, 3.0f};
    m.finished = finished;
    return m;
}

// Camera pixels of one colour, or of a gradient when `ramp` is set.
inline void fill_cam(WorkingCopy& wc, uint32_t w, uint32_t h, float r, float g, float b, bool ramp = false) {
    wc.cam_w = w;
    wc.cam_h = h;
    wc.cam.resize(uint64_t(w) * h * 8, 0);
    for (uint64_t i = 0; i < uint64_t(w) * h; ++i) {
        float k = ramp ? 0.25f + 0.7f * float(i % w) / float(w) : 1.0f;
        uint16_t px[4] = {to_half(r * k), to_half(g * k), to_half(b * (ramp ? 1.2f - k : 1.0f)), to_half(1.0f)};
        std::memcpy(&wc.cam[i * 8], px, 8);
    }
}

inline float code_for(const Meta& m, float z) {
    // Inverse of the harmonic interpolation between the two curve entries.
    float d0 = m.depth_curve[0], d1 = m.depth_curve[1];
    return (1.0f / z - 1.0f / d0) / (1.0f / d1 - 1.0f / d0);
}

inline void set_pixel(WorkingCopy& wc, uint64_t i, float code, float nx, float ny, float nz, float thick = 0.5f,
                      float rough = 0.5f, float metal = 0.0f, float skin = 0.0f) {
    float* m = &wc.maps[i * 8];
    m[0] = code;
    m[1] = nx;
    m[2] = ny;
    m[3] = nz;
    m[4] = thick;
    m[5] = rough;
    m[6] = metal;
    m[7] = skin;
}

// A flat wall facing the camera at `z` metres (depth curve constant at z).
inline WorkingCopy flat_wall(uint32_t w, uint32_t h, float z, bool finished = true) {
    WorkingCopy wc;
    wc.meta = meta(finished);
    wc.meta.depth_curve = {z, z};
    wc.map_w = w;
    wc.map_h = h;
    wc.maps.resize(uint64_t(w) * h * 8, 0.0f);
    for (uint64_t i = 0; i < uint64_t(w) * h; ++i) set_pixel(wc, i, 0.5f, 0, 0, -1);
    fill_cam(wc, w, h, 0.4f, 0.3f, 0.2f);
    return wc;
}

// A wall at 3 m, a floor 1 m below the camera, and a slab at 2 m standing on it in the middle
// columns (x 9..14 of 24).
inline WorkingCopy wall_and_floor(uint32_t w = 24, uint32_t h = 16) {
    WorkingCopy wc;
    wc.meta = meta(true);
    wc.map_w = w;
    wc.map_h = h;
    wc.maps.resize(uint64_t(w) * h * 8, 0.0f);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint64_t i = uint64_t(y) * w + x;
            float u = (x + 0.5f) / w - 0.5f;
            float v = (y + 0.5f) / h - 0.5f;
            float zf = v > 0 ? 1.0f / v : 1e9f;  // floor y = +1 m
            bool slab = std::fabs(u) < 0.125f && (v <= 0 || zf >= 2.0f);
            if (slab) {
                set_pixel(wc, i, code_for(wc.meta, 2.0f), 0, 0, -1, 0.5f);
            } else if (zf < 3.0f) {
                set_pixel(wc, i, code_for(wc.meta, std::fmax(zf, 2.0f)), 0, -1, 0, 0.5f);
            } else {
                set_pixel(wc, i, code_for(wc.meta, 3.0f), 0, 0, -1, 0.5f);
            }
        }
    }
    fill_cam(wc, w, h, 0.4f, 0.4f, 0.4f);
    return wc;
}

inline Light light_at(uint32_t id, float x, float y, float z) {
    Light l = default_light();
    l.id = id;
    l.x = x;
    l.y = y;
    l.z = z;
    return l;
}

// Edit with the lights at the top level of the tree.
inline Edit edit_with(std::vector<Light> lights) {
    Edit e;
    for (const Light& l : lights) e.tree.push_back(Node::light(l.id));
    e.lights = std::move(lights);
    return e;
}

}  // namespace qm::fixture
