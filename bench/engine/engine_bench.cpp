// One trivial engine job (spawn, line protocol, DONE) against plain "python3 -c pass" started
// the same way, to see what the runner adds to the interpreter's own start-up.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/runner.h"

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

BENCHMARK(BM_PythonPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PythonScript)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EngineJob)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace qm

BENCHMARK_MAIN();
