#include <optional>
// The renderer's memory over a long edit, without a window: render steps as the window sends
// them (bands within a frame budget), with a new exposure every step and a light moved every
// 50th, printing the process's resident memory once a period.
//   bench_render_memory [SECONDS] [LIGHTS] [PERIOD_SECONDS] [edit|expo|still|whole]
// expo: the exposure alone, once the lights have settled; still: no change at all; whole: as
// edit, each step in one submission.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "render/renderer.h"
#include "render/render_fixture.h"
#include "render/bench_scene.h"

using namespace qm;
using namespace qm::fixture;

namespace {

double rss_mb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return 0;
}

struct NoRegistry : vk::TextureRegistry {
    uintptr_t n = 0;
    Result<vk::TextureId> register_texture(VkImageView) override { return reinterpret_cast<vk::TextureId>(++n); }
    void unregister_texture(vk::TextureId) override {}
};

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    const int lights = argc > 2 ? std::atoi(argv[2]) : 3;
    const double period = argc > 3 ? std::atof(argv[3]) : 10;
    const std::string what = argc > 4 ? argv[4] : "edit";
    auto ctx = std::optional(qm::bench::bench_device());
    auto r = create_renderer(**ctx, std::make_shared<NoRegistry>());
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().c_str());
        return 1;
    }
    r->frame_budget_ms = (*ctx)->runs_on_cpu() && what != "whole" ? kCpuFrameBudgetMs : 0.0;
    WorkingCopy wc = bench::big_scene(512, 341, 1600, 1200);
    auto p = upload_photo(*r, wc);
    if (!p) {
        std::fprintf(stderr, "%s\n", p.error().c_str());
        return 1;
    }
    Edit e;
    for (int k = 0; k < lights; ++k) e.lights.push_back(light_at(uint32_t(k + 1), 0.2f + 0.6f * float(k % 7) / 7, 0.5f, 2.5f));
    for (const Light& l : e.lights) e.tree.push_back(Node::light(l.id));
    e.stops = 0.0f;

    const auto t0 = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    std::printf("seconds rss_mb steps\n");
    std::printf("%7.0f %7.1f %6d\n", 0.0, rss_mb(), 0);
    std::fflush(stdout);
    double next = period;
    uint64_t steps = 0;
    while (since() < seconds) {
        // As a slider drag: a new exposure every frame; a light moves every 50th.
        const bool settled = what == "expo" && steps < 120;
        if (what != "still" && !settled) e.stops = float(std::sin(double(steps) * 0.05) * 2.0);
        if (what != "still" && what != "expo" && steps % 50 == 25 && !e.lights.empty()) e.lights[0].x = 0.3f + 0.2f * float((steps / 50) % 3);
        auto more = render_step(*r, **p, wc, e, ViewMode::LitPhoto, false);
        if (!more) {
            std::fprintf(stderr, "%s\n", more.error().c_str());
            return 1;
        }
        (void)(*ctx)->wait((*p)->last);
        ++steps;
        if (since() >= next) {
            std::printf("%7.0f %7.1f %6llu\n", since(), rss_mb(), (unsigned long long)steps);
            std::fflush(stdout);
            next += period;
        }
    }
    return 0;
}
