// The editor's own CPU time per frame: the light list, settings, atmosphere and maps sections and
// the photo view with 50 or 1000 lights in nested groups, headless (no GPU work).
#include <benchmark/benchmark.h>

#include "model/tree.h"
#include "editor/view_ui.h"
#include "editor/side_panel_ui.h"
#include "support/imgui_frames.h"

using namespace qm;

namespace {

// Builds one photo with groups × 5 lights, so 50 lights come from 10 groups. The edit is filled
// through a reference into p, so p may be copied into the workspace only after the loop.
Workspace make_workspace(uint32_t groups) {
    Workspace s;
    PhotoEntry p;
    p.paths.path = "/photos/a.jpg";
    Edit& e = p.edit;
    // Groups of 5 lights, every second group nested in the one before, some with mist on.
    for (uint32_t g = 0; g < groups; ++g) {
        Group grp;
        // Group ids start at 100000 to stay clear of the light ids, which run from 1 to 1000 in
        // the larger run.
        grp.id = 100000 + g;
        grp.name = "Group " + std::to_string(g + 1);
        grp.air.mist.on = g % 3 == 0;
        for (uint32_t k = 0; k < 5; ++k) {
            Light l = default_light();
            l.id = g * 5 + k + 1;
            l.name = "Light " + std::to_string(l.id);
            // Spreads lights over 0.1 to 0.835 of x; id 50 wraps back to 0.1.
            l.x = 0.1f + 0.015f * float(l.id % 50);
            l.y = 0.3f + 0.01f * k;
            l.open = 40;
            l.aim = {0.3f, 0.2f, 0.93f};
            e.lights.push_back(l);
            grp.items.push_back(Node::light(l.id));
        }
        // An odd group goes into the even one just before it, which is still the last top-level
        // entry, so nesting stops at two levels: 10 groups give 5 top-level ones.
        if (g % 2 == 1 && !e.tree.empty())
            e.tree.back().as_group()->items.push_back(Node::group(grp));
        else
            e.tree.push_back(Node::group(grp));
    }
    s.photos.push_back(p);
    s.current = 0;
    // Light 7 is the second light of group g = 1, so the selection sits inside a nested group. It
    // needs at least two groups.
    s.selected_light = 7;
    ShownPhoto shown;
    shown.path = "/photos/a.jpg";
    shown.copy->map_w = 512;
    shown.copy->map_h = 341;
    shown.copy->maps.assign(512 * 341 * 8, 0.5f);
    shown.copy->meta.depth_curve = {12.0f, 6.0f, 3.0f, 1.0f};
    shown.copy->meta.finished = true;
    shown.gpu = std::make_shared<ShownGpu>();
    s.shown = std::move(shown);
    return s;
}

void BM_EditorFrame(benchmark::State& state) {
    qm::testing::HeadlessUi ui(ImVec2(1600, 960));
    // Built outside the timed loop, and kept from frame to frame like the editor's memory.
    Workspace s = make_workspace(uint32_t(state.range(0)) / 5);
    EditorMemory mem;
    Info me;
    AccountView acc{me};
    acc.cost = [](std::size_t n) { return static_cast<uint32_t>(n + n / 4); };
    acc.has_maps = [](std::size_t) { return true; };
    acc.has_glow = [](std::size_t) { return false; };
    acc.is_prepared = [](std::size_t) { return true; };
    acc.scene_distance = 3.0f;
    PhotoViewDeps deps;
    // Any non-zero handle will do, as no texture is created behind it.
    deps.texture = reinterpret_cast<ImTextureID>(1);
    deps.width = 3072;
    deps.height = 2048;
    double t = 0;
    for (auto _ : state) {
        // The UI sees a steady 60 frames a second, however long a frame really takes.
        t += 1.0 / 60;
        ui.frame(t, {qm::testing::move_to(800, 400)}, [&] {
            ImGui::SetNextWindowPos(ImVec2(1270, 0));
            ImGui::SetNextWindowSize(ImVec2(330, 960));
            ImGui::Begin("side", nullptr, ImGuiWindowFlags_NoDecoration);
            (void)side_panel_body(s, mem, ui.in(), acc);
            ImGui::End();
            // The view spans x 190 to 1270 and ends where the side panel starts, so the pointer at
            // (800, 400) is over the view.
            ImGui::SetNextWindowPos(ImVec2(190, 40));
            ImGui::SetNextWindowSize(ImVec2(1080, 920));
            ImGui::Begin("view", nullptr, ImGuiWindowFlags_NoDecoration);
            photo_view_body(s, ui.in(), deps);
            ImGui::End();
        });
    }
}
BENCHMARK(BM_EditorFrame)->Arg(50)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
