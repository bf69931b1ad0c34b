// The benchmarks' scene: a floor, a wall and a box in front of it, on maps of the given size under
// a photo of the given size.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/gpu/vulkan.h"
#include "render/render_fixture.h"

namespace qm::bench {

// The device a benchmark runs on, without validation; the benchmark ends with the sentence when
// there is none.
inline std::unique_ptr<vk::Context> bench_device() {
    vk::ContextInit init;
    init.validation = false;
    auto ctx = vk::Context::create(init);
    if (!ctx) {
        std::fprintf(stderr, "%s\n", ctx.error().c_str());
        std::exit(1);
    }
    return std::move(*ctx);
}

inline WorkingCopy big_scene(uint32_t w, uint32_t h, uint32_t pw, uint32_t ph) {
    using namespace qm::fixture;
    WorkingCopy wc;
    wc.meta = meta(false);
    wc.meta.depth_curve = {1.0f, 2.0f, 4.0f, 8.0f};
    wc.meta.fx = 1.1f;
    wc.meta.fy = 1.1f * float(w) / float(h);
    wc.map_w = w;
    wc.map_h = h;
    wc.maps.resize(uint64_t(w) * h * 8);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint64_t i = uint64_t(y) * w + x;
            float u = float(x) / w, v = float(y) / h;
            bool box = u > 0.4f && u < 0.6f && v > 0.3f;
            float code = box ? 0.2f : (v > 0.6f ? 0.2f + (1.0f - v) : 0.9f);
            set_pixel(wc, i, code, 0.0f, v > 0.6f && !box ? -0.9f : 0.0f, -0.4f - 0.5f * v,
                      0.3f, 0.2f + 0.6f * u, (x / 37) % 5 == 0 ? 1.0f : 0.0f, 0.0f);
        }
    fill_cam(wc, pw, ph, 0.4f, 0.35f, 0.3f, true);
    return wc;
}

}  // namespace qm::bench
