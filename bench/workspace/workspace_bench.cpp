// The workspace's per-frame costs: undo recording (every photo's edit compared with its baseline,
// every light's distance rounded), autosave's check of unsaved edits, and the whole window-free
// part of a frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <variant>

#include "workspace/photos.h"
#include "workspace/engine_events.h"
#include "workspace/workspace.h"
#include "workspace/strip_and_top_bar.h"
#include "workspace/autosave.h"
#include "workspace/export_queue.h"
#include "workspace/undo.h"
#include "base/channel.h"
#include "engine/worker.h"
#include "platform/os/files.h"
#include "model/tree.h"

namespace qm {
namespace {

Workspace many_photos(int photos, int lights) {
    Workspace s;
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
    Workspace s = many_photos(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    double t = 1;
    for (auto _ : state) {
        record_undo_step(s, t, false, false);
        t += 0.016;
    }
    state.counters["photos"] = static_cast<double>(state.range(0));
    state.counters["lights"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_RecordUndoNoChange)->Args({1, 10})->Args({20, 20})->Args({100, 50});

void BM_RecordUndoOneLightMoves(benchmark::State& state) {
    Workspace s = many_photos(20, 20);
    double t = 1;
    for (auto _ : state) {
        s.photos[3].edit.lights[5].x += 0.001f;
        record_undo_step(s, t, false, false);
        t += 1.0;
        if (s.undo.size() > 400) s.undo.clear();
    }
}
BENCHMARK(BM_RecordUndoOneLightMoves);

// Neighbours that do nothing; session.json goes to a scratch folder.
struct QuietPorts : WorkspacePorts {
    fs::path dir;
    void send_prepare(const PhotoPaths&) override {}
    void send_color(const PhotoPaths&) override {}
    void send_maps(const PhotoPaths&, std::vector<std::string>, std::string, bool, bool) override {}
    void send_export(const PhotoPaths&, fs::path, fs::path, float, std::array<float, 3>) override {}
    void start_load(const PhotoPaths&) override {}
    void start_preview(const PhotoPaths&) override {}
    Result<std::string> render_shown_export(ShownGpu&, const WorkingCopy&, const Edit&) override {
        return Err{"no renderer"};
    }
    Result<std::string> render_loaded_export(const WorkingCopy&, const Edit&) override { return Err{"no renderer"}; }
    void account_refresh() override {}
    bool signed_in() override { return true; }
    void open_browser() override {}
    bool browser_shown() override { return false; }
    void refresh_folder() override {}
    void show_in_folder(const fs::path&) override {}
    uint64_t now_ms() override { return 0; }
    fs::path data_dir() override { return dir; }
};

// What one autosave pass costs the user-interface thread when a photo's lights changed: args are
// the number of lights and whether the save worker writes (1) or the pass itself does, flushing
// edit.json to the disk (0).
void BM_AutosavePassOneChangedPhoto(benchmark::State& state) {
    Workspace s = many_photos(1, static_cast<int>(state.range(0)));
    QuietPorts ports;
    char tmpl[] = "/tmp/qm_bench_save_XXXXXX";
    ports.dir = mkdtemp(tmpl);
    s.photos[0].paths.work = ports.dir / "work";
    s.ports = &ports;
    s.restore_rx.reset();
    if (state.range(1)) s.saver = start_saver(nullptr);
    double t = 1;
    for (auto _ : state) {
        s.photos[0].edit.lights[0].x += 0.001f;
        autosave(s, t, false);
        t += 1.0;
    }
    autosave(s, t, true);
    std::error_code ec;
    fs::remove_all(ports.dir, ec);
}
BENCHMARK(BM_AutosavePassOneChangedPhoto)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({200, 0})
    ->Args({200, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The frame's work that runs without a window, in the order the update runs it: the engine's
// messages taken in (one progress line a frame, as while maps are made), autosave's check, the
// export queue, undo recording, and what the strip and top bar work out for every tile. The third
// argument is the time between frames in milliseconds: at 1000 autosave's once-a-second check runs
// in every frame (the worst frame), at 16 in one frame of 60 (a frame at 60 per second).
void BM_FrameWithoutWindow(benchmark::State& state) {
    const int photos = static_cast<int>(state.range(0));
    Workspace s = many_photos(photos, static_cast<int>(state.range(1)));
    QuietPorts ports;
    char tmpl[] = "/tmp/qm_bench_shell_XXXXXX";
    ports.dir = mkdtemp(tmpl);
    // Every photo prepared and with its maps, as after a session's work: the strip looks for
    // these files in every frame.
    for (int i = 0; i < photos; ++i) {
        PhotoPaths& paths = s.photos[i].paths;
        paths.work = ports.dir / std::to_string(i);
        fs::create_directories(paths.work);
        for (const char* f : {"cam.bin", "photo.jpg", "meta.json", "maps.bin"}) (void)files::write_all(paths.work / f, "x");
    }
    s.ports = &ports;
    s.current = 0;
    s.restore_rx.reset();
    auto [tx, rx] = make_channel<EngineEvent>();
    double t = 1;
    std::size_t sink = 0;
    int frame = 0;
    for (auto _ : state) {
        fs::path photo = s.photos[frame % photos].paths.path;
        (void)tx.send(engine_event::Progress{photo, "Making the depth map"});
        for (;;) {
            TryRecv<EngineEvent> r = rx.try_recv();
            if (!r.has_message()) break;
            if (auto* p = std::get_if<engine_event::Progress>(&*r.value)) engine_progress(s, p->photo, p->text);
        }
        autosave(s, t, false);
        next_export(s);
        record_undo_step(s, t, false, false);
        sink += strip_header(s.photos).size();
        for (std::size_t i : open_photo_indices(s.photos)) sink += tile_state(s.photos[i]).text.size();
        sink += photos_needing_maps(s.photos).size();
        sink += view_mode_buttons(s).size();
        sink += export_enabled(s) ? 1 : 0;
        sink += shot_busy(s) ? 1 : 0;
        benchmark::DoNotOptimize(sink);
        t += static_cast<double>(state.range(2)) / 1000.0;
        ++frame;
    }
    std::error_code ec;
    fs::remove_all(ports.dir, ec);
    state.counters["photos"] = photos;
    state.counters["lights"] = static_cast<double>(state.range(1));
}
BENCHMARK(BM_FrameWithoutWindow)
    ->Args({1, 10, 1000})
    ->Args({100, 0, 1000})
    ->Args({100, 10, 1000})
    ->Args({100, 50, 1000})
    ->Args({100, 10, 16})
    ->Unit(benchmark::kMicrosecond);

// The strip's look for each photo's working files alone (prepared, maps made), 100 photos.
void BM_StripFileChecks(benchmark::State& state) {
    Workspace s = many_photos(100, 0);
    char tmpl[] = "/tmp/qm_bench_strip_XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    for (std::size_t i = 0; i < s.photos.size(); ++i) {
        PhotoPaths& paths = s.photos[i].paths;
        paths.work = dir / std::to_string(i);
        fs::create_directories(paths.work);
        for (const char* f : {"cam.bin", "photo.jpg", "meta.json", "maps.bin"}) (void)files::write_all(paths.work / f, "x");
    }
    for (auto _ : state) benchmark::DoNotOptimize(photos_needing_maps(s.photos));
    std::error_code ec;
    fs::remove_all(dir, ec);
}
BENCHMARK(BM_StripFileChecks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
