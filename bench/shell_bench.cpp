// The shell's per-frame costs: undo recording (every photo's edit compared with its baseline,
// every light's distance rounded) and autosave's check of unsaved edits.
#include <benchmark/benchmark.h>

#include "app_shell.h"
#include "tree.h"

namespace qm {
namespace {

// Measures undo recording when nothing has changed and when one light moves. Both benchmarks build
// a Shell whose photos start with edit, baseline and saved equal, then call record_undo_step with
// a clock they advance by hand, so no real time has to pass between steps.
Shell many_photos(int photos, int lights) {
    Shell s;
    for (int i = 0; i < photos; ++i) {
        PhotoEntry p;
        p.paths.path = "/photos/" + std::to_string(i) + ".jpg";
        for (int k = 0; k < lights; ++k) {
            Light l = default_light();
            l.id = static_cast<uint32_t>(k + 1);
            l.x = 0.01f * k;
            l.z = 2.0f + 0.01f * k;
            p.edit.lights.push_back(l);
            p.edit.tree.push_back(Node::light(l.id));
        }
        p.baseline = p.edit;
        p.saved = p.edit;
        s.photos.push_back(std::move(p));
    }
    return s;
}

void BM_RecordUndoNoChange(benchmark::State& state) {
    Shell s = many_photos(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    double t = 1;
    for (auto _ : state) {
        record_undo_step(s, t, false, false);
        // Steps of 16 ms stand for about 60 frames a second.
        t += 0.016;
    }
    state.counters["photos"] = static_cast<double>(state.range(0));
    state.counters["lights"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_RecordUndoNoChange)->Args({1, 10})->Args({20, 20})->Args({100, 50});

void BM_RecordUndoOneLightMoves(benchmark::State& state) {
    Shell s = many_photos(20, 20);
    double t = 1;
    for (auto _ : state) {
        // Indices 3 and 5 exist because the shell was built with 20 photos of 20 lights.
        s.photos[3].edit.lights[5].x += 0.001f;
        record_undo_step(s, t, false, false);
        t += 1.0;
        // Emptying the history past 400 entries keeps it from growing with the number of
        // iterations.
        if (s.undo.size() > 400) s.undo.clear();
    }
}
BENCHMARK(BM_RecordUndoOneLightMoves);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
