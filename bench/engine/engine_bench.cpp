// One trivial engine job (spawn, line protocol, DONE) against plain "python3 -c pass" started
// the same way, to see what the runner adds to the interpreter's own start-up; and one thumbnail
// run of an engine that only copies a small JPEG, to see what waiting for it adds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <filesystem>
#include <fstream>

#include "engine/engine_process.h"
#include "engine/thumbnail.h"
#include "platform/picture/picture.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct TrivialEngine {
    fs::path dir;
    fs::path root;
    fs::path work;
    TrivialEngine() {
        std::string tmpl = (fs::temp_directory_path() / "qm-bench-XXXXXX").string();
        dir = mkdtemp(tmpl.data());
        root = dir / "app";
        fs::create_directories(root / "engine/.venv/bin");
        fs::create_symlink("/usr/bin/python3", root / "engine/.venv/bin/python");
        std::ofstream(root / "engine/engine.py") << "print(\"PROGRESS working\")\nprint(\"DONE ok\")\n";
        work = dir / "photos/.tessary/a.jpg";
    }
    ~TrivialEngine() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_EngineJob(benchmark::State& state) {
    TrivialEngine e;
    int progress = 0;
    for (auto _ : state) {
        Result<std::string> r = run_engine_job(e.root, e.dir / "photos/a.jpg", e.work, job::Prepare{}, std::nullopt,
                                               [&](std::string) { ++progress; });
        if (!r) state.SkipWithError(r.error().c_str());
    }
    benchmark::DoNotOptimize(progress);
}

// The interpreter alone, with the same descriptors: stdin /dev/null, stdout a pipe read to the
// end, stderr a truncated log file.
void run_plain(benchmark::State& state, const TrivialEngine& e, std::vector<std::string> args) {
    fs::create_directories(e.work);
    std::string log = (e.work / "engine.log").string();
    for (auto _ : state) {
        process::Command cmd;
        cmd.program = e.root / "engine/.venv/bin/python";
        cmd.args = args;
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        process::Stdio io;
        io.pipe_stdout = true;
        io.stderr_fd = fd;
        auto child = process::spawn(cmd, io);
        ::close(fd);
        if (!child) {
            state.SkipWithError(child.error().c_str());
            break;
        }
        read_lines(child->stdout_fd, [](std::string_view) {});
        ::close(child->stdout_fd);
        process::wait_child(child->pid);
    }
}

void BM_PythonPass(benchmark::State& state) {
    TrivialEngine e;
    run_plain(state, e, {"-c", "pass"});
}

// The same engine script started directly: what the interpreter spends on the script itself.
void BM_PythonScript(benchmark::State& state) {
    TrivialEngine e;
    run_plain(state, e, {(e.root / "engine/engine.py").string(), "prepare", "a.jpg", e.work.string()});
}

// One 300 MB output line without a line feed (a progress bar drawn with carriage returns), then a
// DONE line: read, capped and passed over. Memory: the peak resident size of this process.
constexpr std::size_t huge_line = 300u << 20;

void report_memory(benchmark::State& state) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_HugeLineThroughThePipe(benchmark::State& state) {
    std::string block(1 << 20, '\r');
    for (auto _ : state) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe");
            break;
        }
        std::thread writer([&, w = fds[1]] {
            for (std::size_t left = huge_line; left > 0;) {
                std::size_t n = std::min(left, block.size());
                ssize_t k = ::write(w, block.data(), n);
                if (k <= 0) break;
                left -= static_cast<std::size_t>(k);
            }
            static const char tail[] = "\nDONE ok\n";
            (void)!::write(w, tail, sizeof tail - 1);
            ::close(w);
        });
        std::size_t lines = 0, longest = 0;
        read_lines(fds[0], [&](std::string_view l) {
            ++lines;
            longest = std::max(longest, l.size());
        });
        writer.join();
        ::close(fds[0]);
        if (lines != 2 || longest != engine_line_cap) state.SkipWithError("wrong lines");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * huge_line));
    report_memory(state);
}

void BM_HugeLineEngineJob(benchmark::State& state) {
    TrivialEngine e;
    std::ofstream(e.root / "engine/engine.py")
        << "import sys\nb = b'x' * (1 << 20)\nfor _ in range(300):\n    sys.stdout.buffer.write(b)\n"
           "sys.stdout.buffer.write(b'\\nDONE ok\\n')\n";
    for (auto _ : state) {
        Result<std::string> r = run_engine_job(e.root, e.dir / "photos/a.jpg", e.work, job::Prepare{}, std::nullopt,
                                               nullptr);
        if (!r || *r != "ok") state.SkipWithError("the job failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * huge_line));
    report_memory(state);
}

void BM_EngineThumbnail(benchmark::State& state) {
    TrivialEngine e;
    std::ofstream(e.root / "engine/engine.py") << "import shutil, sys\nshutil.copyfile(sys.argv[2], sys.argv[3])\n";
    picture::Image img{64, 48, 3, std::vector<uint8_t>(64 * 48 * 3, 120)};
    fs::path photo = e.dir / "small.jpg";
    std::ofstream(photo, std::ios::binary) << picture::encode_jpeg(img, 85).value_or("");
    for (auto _ : state) {
        auto thumb = engine_thumbnail_in(e.root, e.dir / "data", photo, 400, engine_thumb_limit_s);
        if (!thumb) state.SkipWithError("no thumbnail");
    }
}

BENCHMARK(BM_HugeLineThroughThePipe)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HugeLineEngineJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PythonPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PythonScript)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineThumbnail)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
