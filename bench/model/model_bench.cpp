// Benchmarks of the edit model: edit.json of 200 lights, loading a 24-megapixel working copy
// (beside `cat` of the same files), and the noise figure of a 24-megapixel photo.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>

#include "model/edit.h"
#include "model/edit_file.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "model/presets.h"
#include "model/noise.h"
#include "platform/os/files.h"
#include "model/tree.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// 200 lights: 40 groups of five, every fifth group nested in the one before it.
Edit big_edit() {
    Edit e;
    uint32_t id = 1;
    for (int g = 0; g < 40; ++g) {
        Group grp;
        // Group ids 1000 to 1039 stay clear of the light ids 1 to 200.
        grp.id = 1000 + static_cast<uint32_t>(g);
        grp.name = "Group " + std::to_string(g);
        grp.air.mist.on = g % 3 == 0;
        for (int k = 0; k < 5; ++k) {
            // The lights go through 14 presets in turn, so the text has varied settings: light 1
            // takes preset 1 and light 14 preset 0. The list needs at least 14 entries.
            Light l = presets()[static_cast<std::size_t>(id % 14)].light;
            l.id = id;
            l.name = l.name + " " + std::to_string(id);
            l.x = 0.001f * static_cast<float>(id);
            l.z = 1.0f + 0.37f * static_cast<float>(k);
            // The first light of each group gets a path of three points, 40 of the 200 in all.
            if (k == 0) l.path = {{0.01f, 0.02f}, {0.03f, -0.04f}, {0.1f, 0.2f}};
            e.lights.push_back(l);
            // The node takes the id its light was given above, and only then does id move on.
            grp.items.push_back(Node::light(id++));
        }
        // A group whose number is a multiple of five starts a new top-level entry, and the next
        // four go inside it. Groups 1 to 4 land in group 0, and group 5 is top-level again. That
        // makes eight entries, nested one level deep.
        if (g % 5 != 0 && !e.tree.empty() && e.tree.back().as_group())
            e.tree.back().as_group()->items.push_back(Node::group(std::move(grp)));
        else
            e.tree.push_back(Node::group(std::move(grp)));
    }
    return e;
}

void BM_WriteEdit200(benchmark::State& state) {
    Edit e = big_edit();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = edit_json(e);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteEdit200)->Unit(benchmark::kMicrosecond);

// One autosave write of edit.json as the user-interface thread does it: the text, a flushed
// temporary, the move and the folder's flush. Argument: the number of lights (10 or 200).
void BM_SaveEditFlushed(benchmark::State& state) {
    Edit e = big_edit();
    // Only the list of lights is cut. The tree still has nodes for all 200 ids when normalize_edit
    // gets the edit.
    e.lights.resize(static_cast<std::size_t>(state.range(0)));
    normalize_edit(e);
    // The process id keeps two runs at the same time apart, and the extra word keeps this folder
    // apart from Fixture's, which has its own lifetime.
    fs::path dir = fs::temp_directory_path() / ("qm-bench-save-" + std::to_string(getpid()));
    PhotoPaths p;
    p.path = dir / "photo.cr3";
    p.work = dir / "work";
    fs::create_directories(p.work);
    for (auto _ : state) {
        // Moving a light a little makes the edit differ from the one saved just before.
        e.lights[0].x += 0.001f;
        Status s = save_edit(p, e);
        if (!s) state.SkipWithError(s.error().c_str());
    }
    fs::remove_all(dir);
}
// Waiting for the disk uses hardly any CPU time, so real time is what shows the cost of the
// flushes.
BENCHMARK(BM_SaveEditFlushed)->Arg(10)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadEdit200(benchmark::State& state) {
    std::string text = edit_json(big_edit());
    for (auto _ : state) {
        Result<Edit> e = parse_edit(text);
        if (!e) state.SkipWithError("read failed");
        // Normalising is part of the measured time, so this covers the steps from text to an edit
        // in its normal form.
        normalize_edit(*e);
        benchmark::DoNotOptimize(e->lights.data());
    }
}
BENCHMARK(BM_ReadEdit200)->Unit(benchmark::kMicrosecond);

// The strict parse alone, without binding to the records: the share of the JSON layer.
void BM_ParseOnlyEdit200(benchmark::State& state) {
    // The same text as in BM_ReadEdit200, so the two figures can be set against each other.
    std::string text = edit_json(big_edit());
    for (auto _ : state) {
        Result<json::Value> v = json::parse(text);
        if (!v) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(&v);
    }
}
BENCHMARK(BM_ParseOnlyEdit200)->Unit(benchmark::kMicrosecond);

// A 6000 x 4000 working copy with 512 x 341 maps, written once into a temporary folder.
struct Fixture {
    fs::path dir;
    PhotoPaths paths;
    Fixture() {
        dir = fs::temp_directory_path() / ("qm-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        paths.work = dir;
        // Writes a file of an 8-byte header, the width and height as 32-bit numbers in the
        // machine's byte order, followed by the pixels.
        auto put = [&](const char* name, uint32_t w, uint32_t h, std::size_t bytes_per_pixel) {
            std::string s(8 + bytes_per_pixel * w * h, '\0');
            std::memcpy(s.data(), &w, 4);
            std::memcpy(s.data() + 4, &h, 4);
            // One byte in every 4096 is set, so the pixels aren't all zero. It is 8 each time,
            // because steps of 4096 leave the low byte of i as it was.
            for (std::size_t i = 8; i < s.size(); i += 4096) s[i] = static_cast<char>(i);
            std::ofstream(dir / name, std::ios::binary).write(s.data(), static_cast<std::streamsize>(s.size()));
        };
        // 6000 x 4000 at 8 bytes a pixel is 192,000,000 bytes. The three map files add 56 bytes
        // for each of 512 x 341 pixels, about 9.8 million.
        put("cam.bin", 6000, 4000, 8);
        put("maps.bin", 512, 341, 32);
        put("glow.bin", 512, 341, 20);
        put("loose.bin", 512, 341, 4);
        std::ofstream(dir / "meta.json") << R"({"exposure": 1, "cam_to_srgb": [[1,0,0],[0,1,0],[0,0,1]],
            "fx": 1, "fy": 1.5, "depth_curve": [1, 2, 3, 4]})";
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// The files are written on the first call and shared by the load and cat benchmarks. The static is
// destroyed at normal exit, which removes the folder.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_LoadWorkingCopy24MP(benchmark::State& state) {
    Fixture& f = fixture();
    std::size_t bytes = 0;
    for (auto _ : state) {
        Result<WorkingCopy> wc = load_working_copy(f.paths);
        if (!wc) {
            state.SkipWithError(wc.error().c_str());
            break;
        }
        // cam is counted in bytes, and the other three as values of four bytes each.
        bytes = wc->cam.size() + 4 * (wc->maps.size() + wc->glow.size() + wc->loose.size());
        benchmark::DoNotOptimize(wc->cam.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_LoadWorkingCopy24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatSameFiles(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<std::string> args{"cat"};
    for (const char* n : {"meta.json", "cam.bin", "maps.bin", "glow.bin", "loose.bin"}) args.push_back((f.dir / n).string());
    std::vector<char*> argv;
    // The pointers go into the strings of args, so args must not change from here on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The output is thrown away, so the figure covers starting cat and reading the files. The same
    // actions serve every spawn and are released after the loop.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    std::size_t bytes = 0;
    for (const char* n : {"meta.json", "cam.bin", "maps.bin", "glow.bin", "loose.bin"}) bytes += fs::file_size(f.dir / n);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cat did not start");
            break;
        }
        // The wait belongs to the measured time, since the spawn returns before cat has read the
        // files.
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CatSameFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EstimateNoise24MP(benchmark::State& state) {
    const uint32_t W = 6000, H = 4000;
    // The cast comes first so that the product is worked out in size_t. It is 72,000,000 bytes.
    std::vector<uint8_t> rgb(static_cast<std::size_t>(W) * H * 3);
    // A fixed seed gives the same photo in every run, so the figure reported below can be compared
    // between runs.
    std::mt19937 rng(7);
    // A slow ramp across the columns with noise on top: 60, plus 0 to 59 for the column, plus 0 to
    // 11. The largest value is 130, so the cast to a byte loses nothing.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(60 + (i / 3 % W) / 100 + rng() % 12);
    float figure = 0;
    for (auto _ : state) {
        figure = estimate_noise(W, H, rgb);
        benchmark::DoNotOptimize(figure);
    }
    // The noise figure is reported beside the time, so a change in the result shows up as well as
    // a change in speed.
    state.counters["figure"] = figure;
}
BENCHMARK(BM_EstimateNoise24MP)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
