// Frame time of the browser screen while scrolling a grid with more than 900 thumbnails loaded,
// headless: events, keys, the panels, the grid's cells, the queueing pass and the texture budget,
// and ImGui's draw lists (everything but the GPU).
#include <benchmark/benchmark.h>

#include "browser/screen.h"
#include "browser/screen_ui.h"
#include "support/imgui_frames.h"

#include <imgui_internal.h>
#include <cmath>
#include <string_view>

namespace qm {
namespace {

class FakeTextures final : public TextureHost {
public:
    uint64_t next = 1;
    BrowserTexture create(const picture::Image& img) override { return {next++, img.width, img.height}; }
    void release(const BrowserTexture&) override {}
};

const ImVec2 kWindow(1600, 1000);

void BM_ScrollGrid(benchmark::State& st) {
    const size_t photos = static_cast<size_t>(st.range(0));
    const float cell = static_cast<float>(st.range(1));
    testing::HeadlessUi ui(kWindow);
    PanelLayout layout;
    auto textures = std::make_shared<FakeTextures>();
    BrowserDeps deps;
    deps.textures = textures;
    deps.start_workers = false;
    deps.save = false;
    std::unique_ptr<BrowserState> s = new_browser(std::move(deps), Settings{}, false);
    s->shown = true;
    s->settings.folder = "/photos";
    s->settings.size = cell;
    for (size_t i = 0; i < photos; ++i) {
        BrowserItem it;
        it.name = "IMG_" + std::to_string(10000 + i) + ".jpg";
        it.path = fs::path("/photos") / it.name;
        // The first 950 thumbnails are loaded, so the budget is over its 900 from the start.
        if (i < 950) it.texture = thumb::Ready{BrowserTexture{textures->next++, 400, 300}};
        it.info = infostate::Read{PhotoInfo{}};
        std::get<infostate::Read>(it.info).info.stars = static_cast<int8_t>(i % 6);
        s->by_path[path_key(it.path)] = i;
        s->items.push_back(std::move(it));
        s->visible.push_back(i);
    }
    BrowserView view;
    double t = 1.0;
    float dir = -4.0f;  // wheel lines a frame
    auto frame = [&](std::vector<InputEvent> ev) {
        t += 1.0 / 60;
        ui.frame(t, std::move(ev), [&] {
            layout.begin_frame(kWindow);
            BrowserFrame f{ui.in(), layout, nullptr, {}};
            benchmark::DoNotOptimize(browser_ui(*s, view, f, true));
        });
        // The workers answer at once: every queued cell gets its thumbnail.
        std::lock_guard<std::mutex> lock(s->jobs->m);
        for (const PhotoFile& job : s->jobs->thumb_queue)
            s->items[s->by_path[path_key(job.path)]].texture = thumb::Ready{BrowserTexture{textures->next++, 400, 300}};
        s->jobs->thumb_queue.clear();
    };
    frame({});
    frame({testing::move_to(800, 500)});
    double travelled = 0, last_y = 0;
    for (auto _ : st) {
        frame({MouseWheel{ImVec2(0, dir), Modifiers{}}});
        ImGuiWindow* grid = nullptr;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (std::string_view(w->Name).find("browse grid") != std::string_view::npos) grid = w;
        if (!grid) continue;
        travelled += std::abs(grid->Scroll.y - last_y);
        last_y = grid->Scroll.y;
        if (grid->Scroll.y >= grid->ScrollMax.y - 1 || grid->Scroll.y <= 0) dir = -dir;
    }
    size_t ready = 0;
    for (const BrowserItem& it : s->items) ready += std::holds_alternative<thumb::Ready>(it.texture);
    st.counters["loaded"] = static_cast<double>(ready);
    st.counters["px_per_frame"] = travelled / static_cast<double>(st.iterations());
}
BENCHMARK(BM_ScrollGrid)->Args({2000, 210})->Args({2000, 120})->Args({20000, 120})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm
BENCHMARK_MAIN();
