// Browser figures: thumbnails with the eight workers against vipsthumbnail eight at a time, the
// cache writes alone, metadata reads against exiftool -fast, and listing a folder of 10,000 files.
// The photo is the largest real camera JPEG found in the installed Debian packages.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "browser/browser.h"
#include "browser/thumbs.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
// The programs this file starts get the parent's environment through this pointer, which run()
// hands to posix_spawn.
extern "C" char** environ;

// QM_BENCH_PHOTO names the photo to copy (tools/fetch_test_photos.sh --bench fetches a 6000 x 4000
// camera photo); else gdk-pixbuf-tests' phone photo, 3120 x 4160, 3.4 MB.
const fs::path sample = [] {
    // An unset variable and an empty one both lead to the packaged photo, so QM_BENCH_PHOTO= is
    // the same as not setting it.
    const char* env = std::getenv("QM_BENCH_PHOTO");
    return fs::path(env && *env ? env : "/usr/libexec/installed-tests/gdk-pixbuf/issue70.jpg");
}();
// The thumbnail benchmark waits for exactly this many events, so it must stay equal to the number
// of photos that bench_dir() lays out.
constexpr int copies = 200;

// The folder is laid out once, by the initialiser of the static, and later calls only return the
// path. The first call copies 200 photos, so benchmarks make it before their timed loop starts.
fs::path bench_dir() {
    static fs::path d = [] {
        fs::path p = fs::temp_directory_path() / ("qm-bench-" + std::to_string(getpid()));
        fs::create_directories(p / "photos");
        for (int i = 0; i < copies; ++i) fs::copy_file(sample, p / "photos" / ("p" + std::to_string(i) + ".jpg"));
        return p;
    }();
    return d;
}

// std::get throws if list_folder answered with anything other than a listing, so a folder that
// can't be read ends the run instead of giving a figure for no files.
std::vector<PhotoFile> photos() {
    auto l = list_folder(bench_dir() / "photos", nullptr);
    return std::get<FolderListing>(l).photos;
}

// Runs argv; returns the exit status.
int run(const std::vector<std::string>& args) {
    // The pointers go into the strings of args, which therefore has to outlive the spawn. The list
    // must end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The tool's output and error text go to /dev/null so that they don't mix with the benchmark
    // report.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    // posix_spawn doesn't search PATH, so args[0] has to be a full path. It reports failure by its
    // return value.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    // Waiting here makes run() last as long as the child, which is what lets a thread stand for
    // one running process. The status is in waitpid's encoding, so on Linux an exit code of 1
    // comes back as 256.
    waitpid(pid, &st, 0);
    return st;
}

void BM_ThumbnailsEightWorkers(benchmark::State& state) {
    if (!fs::exists(sample)) return state.SkipWithError("install gdk-pixbuf-tests");
    auto files = photos();
    for (auto _ : state) {
        // Each round gets a data folder of its own, so thumbnails stored by an earlier round
        // aren't found and the work is done again.
        fs::path data = bench_dir() / ("data" + std::to_string(rand()));
        auto jobs = std::make_shared<ThumbJobs>();
        auto [tx, rx] = make_channel<BrowserEvent>();
        // The queue is filled before any worker exists, so this needs no lock.
        for (auto& f : files) jobs->thumb_queue.push_back(f);
        WorkerContext ctx{data, {}};
        // Every thread gets its own copy of the shared pointer, which keeps the queue alive for
        // detached workers after this round's variables are gone.
        for (int n = 0; n < 8; ++n) std::thread(thumb_worker, n, jobs, tx, Repaint{}, ctx).detach();
        int got = 0;
        // Only Thumbnail events count. Other kinds of event are received and passed over.
        while (got < copies)
            if (auto m = rx.recv(); m && std::holds_alternative<ev::Thumbnail>(*m)) ++got;
        // The workers stop at their next send once the receiver is gone.
        { auto gone = std::move(rx); }
        for (int n = 0; n < 8; ++n) jobs->thumb_queue.push_back(files[0]);
        jobs->cv.notify_all();
        // Deleting the data folder is kept out of the measured time.
        state.PauseTiming();
        fs::remove_all(data);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * copies);
}

// The cache writes alone of a cold folder: a thumbnail and a metadata record for each of the 200
// photos, into a fresh cache folder beside the photos (on the disk the temporary folder is on).
void BM_CacheWritesColdFolder(benchmark::State& state) {
    // Filler of fixed sizes stands for the picture and its record, so no decoding or encoding
    // enters the figure.
    const std::string jpg(40'000, 'j');
    const std::string json(300, 'r');
    for (auto _ : state) {
        fs::path thumbs = bench_dir() / ("cache" + std::to_string(rand())) / "thumbs";
        for (int i = 0; i < copies; ++i) {
            fs::path p = thumbs / ("k" + std::to_string(i));
            (void)write_cache_file(p, jpg);
            // += appends to the file name without a separator, so k7 becomes k7.json beside it.
            p += ".json";
            (void)write_cache_file(p, json);
        }
        state.PauseTiming();
        // The parent is the cache folder with this round's random number, so thumbs goes with it.
        fs::remove_all(thumbs.parent_path());
        state.ResumeTiming();
    }
    // An item is one photo, which here means two files written.
    state.SetItemsProcessed(state.iterations() * copies);
}

void BM_VipsThumbnailEightAtATime(benchmark::State& state) {
    if (!fs::exists("/usr/bin/vipsthumbnail")) return state.SkipWithError("install libvips-tools");
    auto files = photos();
    fs::path out = bench_dir() / "vips";
    fs::create_directories(out);
    for (auto _ : state) {
        std::vector<std::thread> t;
        // The counter belongs to the round, so every round starts again at the first photo.
        std::atomic<size_t> next{0};
        for (int n = 0; n < 8; ++n)
            t.emplace_back([&] {
                // next++ gives each index to one thread only, and run() blocks, so at most eight
                // processes exist at a time. With 200 files each thread stops on its first index
                // of 200 or more, which leaves next at 208.
                for (size_t i; (i = next++) < files.size();)
                    run({"/usr/bin/vipsthumbnail", files[i].path.string(), "--size", "400",
                         "-o", (out / ("%s.jpg[Q=85]")).string()});
            });
        // The threads use next by reference and must end before it goes out of scope. Joining
        // inside the loop also counts the slowest process.
        for (auto& x : t) x.join();
    }
    state.SetItemsProcessed(state.iterations() * copies);
}

// The same with each of the eight processes given 25 files, so start-up counts once per process.
void BM_VipsThumbnailEightBatches(benchmark::State& state) {
    if (!fs::exists("/usr/bin/vipsthumbnail")) return state.SkipWithError("install libvips-tools");
    auto files = photos();
    fs::path out = bench_dir() / "vips";
    fs::create_directories(out);
    for (auto _ : state) {
        std::vector<std::thread> t;
        // n is captured by value because the loop changes it while the threads run.
        for (int n = 0; n < 8; ++n)
            t.emplace_back([&, n] {
                std::vector<std::string> args = {"/usr/bin/vipsthumbnail", "--size", "400", "-o",
                                                 (out / "%s.jpg[Q=85]").string()};
                // Thread n takes every eighth file from n on: thread 3 gets 3, 11, up to 195,
                // which is 25 of the 200.
                for (size_t i = n; i < files.size(); i += 8) args.push_back(files[i].path.string());
                run(args);
            });
        for (auto& x : t) x.join();
    }
    state.SetItemsProcessed(state.iterations() * copies);
}

void BM_ReadInfo(benchmark::State& state) {
    if (!fs::exists(sample)) return state.SkipWithError("install gdk-pixbuf-tests");
    auto files = photos();
    for (auto _ : state)
        for (auto& f : files) benchmark::DoNotOptimize(read_info(f.path));
    state.SetItemsProcessed(state.iterations() * copies);
}

void BM_ExiftoolFast(benchmark::State& state) {
    if (!fs::exists("/usr/bin/exiftool")) return state.SkipWithError("install libimage-exiftool-perl");
    // Called for its effect: the photos are copied here and not inside the first timed round.
    bench_dir();
    // One process is given the whole folder, so the interpreter's start-up is spread over all 200
    // photos.
    for (auto _ : state)
        run({"/usr/bin/exiftool", "-fast", "-j", "-Model", "-Orientation", "-DateTimeOriginal", "-ISO", "-ExposureTime",
             "-FNumber", "-FocalLength", "-LensModel", "-Rating", "-Label", (bench_dir() / "photos").string()});
    state.SetItemsProcessed(state.iterations() * copies);
}

void BM_ListFolder10000(benchmark::State& state) {
    fs::path d = bench_dir() / "many";
    // The library may call this function several times while it settles the number of iterations.
    // The files are made on the first call and used again on later ones.
    if (!fs::exists(d)) {
        fs::create_directories(d);
        for (int i = 0; i < 10000; ++i) {
            std::string n = "IMG_" + std::to_string(i);
            // Every third name is a .CR3 (0, 3, up to 9999, so 3334 of them) and the other 6666
            // are .jpg.
            std::ofstream(d / (n + (i % 3 == 0 ? ".CR3" : ".jpg"))) << "x";
            if (i % 4 == 0) std::ofstream(d / (n + ".xmp")) << "x";
        }
        for (int i = 0; i < 50; ++i) fs::create_directories(d / ("folder" + std::to_string(i)));
    }
    size_t n = 0;
    for (auto _ : state) {
        auto l = list_folder(d, nullptr);
        n = std::get<FolderListing>(l).photos.size();
        benchmark::DoNotOptimize(n);
    }
    state.counters["photos"] = double(n);
    // 12500 is the 10000 photos plus the 2500 .xmp files written for every fourth one. The 50
    // subfolders aren't counted.
    state.SetItemsProcessed(state.iterations() * 12500);
}

// Real time is used where the work happens in other threads or processes, since the CPU time of
// the benchmark's own thread would leave it out.
BENCHMARK(BM_ThumbnailsEightWorkers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CacheWritesColdFolder)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_VipsThumbnailEightAtATime)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_VipsThumbnailEightBatches)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReadInfo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExiftoolFast)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ListFolder10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm

// A main of its own, in place of BENCHMARK_MAIN, so that the temporary folder can be removed after
// the last benchmark.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(qm::bench_dir(), ec);
    return 0;
}
