// Download with hashing against `curl -o` of the same file, and unpacking against `unzip`, both on
// loopback and into the same temporary folder.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "setup/setup_fixtures.h"
#include "setup/release_server.h"
#include "platform/os/download.h"
#include "platform/os/unzip.h"

using namespace qm;
using namespace qm::test;

namespace {

// Times two rival pairs on the same inputs: the verified download against curl, and unpacking
// against unzip, with one more unpacking run that flushes. The inputs are built once, by
// function-local statics that the benchmarks call before their timed loops, so the benchmarks of a
// pair share one server or one archive. The outside tools run as child processes, so their times
// include fork, exec and exit. Throughput is counted on uncompressed bytes for the archives.
constexpr std::size_t download_bytes = 256u << 20;

// Members are initialised in the order they are declared, and target reads both server and data,
// so it must stay below them.
struct DownloadFixture {
    LoopServer server;
    TempDir dir;
    std::string data = random_bytes(download_bytes, 3);
    net::DownloadTarget target{server.url("/big.zip"), net::sha256_hex(data), data.size()};
    DownloadFixture() { server.set_body("/big.zip", data); }
};

// The data is made and hashed on the first call, which both download benchmarks make before their
// loops, so none of that is timed.
DownloadFixture& download_fixture() {
    static DownloadFixture f;
    return f;
}

int run(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> a;
        // execvp takes pointers to non-const characters but does not write through them. The
        // strings stay owned by argv, so a must not outlive it.
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WEXITSTATUS(status);
}

void BM_DownloadVerified(benchmark::State& state) {
    auto& f = download_fixture();
    fs::path archive = f.dir / "big.zip";
    for (auto _ : state) {
        // The removal is timed here and in BM_CurlOutput alike, so it weighs on both sides of the
        // comparison. In the first iteration there is no file, which remove accepts.
        fs::remove(archive);
        Status s = net::download_verified(f.target, archive);
        if (!s) state.SkipWithError(s.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * download_bytes));
}
BENCHMARK(BM_DownloadVerified)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlOutput(benchmark::State& state) {
    auto& f = download_fixture();
    fs::path out = f.dir / "curl.zip";
    for (auto _ : state) {
        fs::remove(out);
        if (run({"curl", "-s", "-o", out.string(), f.target.url}) != 0) state.SkipWithError("curl failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * download_bytes));
}
BENCHMARK(BM_CurlOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// An archive shaped like a runtime part: many small files and some large ones, deflated.
struct ZipFixture {
    TempDir dir;
    fs::path archive = dir / "part.zip";
    uint64_t bytes = 0;
    ZipFixture() {
        // The seed is fixed, and the values are taken with % and not through a library
        // distribution, so every run packs the same content.
        std::mt19937 rng(5);
        std::vector<ZipEntry> entries;
        const std::string words = "import torch numpy def class return self value tensor layer weight ";
        for (int i = 0; i < 3000; ++i) {
            // Every hundredth file is 2 MiB, which makes 30 of the 3000; the others aim for 1000
            // to 30999 bytes.
            std::size_t n = (i % 100 == 0) ? (2u << 20) : 1000 + rng() % 30000;
            std::string text;
            text.reserve(n);
            while (text.size() < n) {
                std::size_t at = rng() % words.size();
                // at is below words.size(), so each turn adds at least one character and the loop
                // ends. The last piece can pass n, which is why bytes adds up text.size() and not
                // n.
                text += words.substr(at, 1 + rng() % 12);
                if (rng() % 7 == 0) text += std::to_string(rng());
            }
            bytes += text.size();
            // 40 folders get 75 files each. The text is moved away here, so its size has to be
            // read before.
            entries.push_back({"lib/pkg" + std::to_string(i % 40) + "/file" + std::to_string(i) + ".py",
                               std::move(text), 0100644});
        }
        make_zip(archive, entries);
    }
};

ZipFixture& zip_fixture() {
    static ZipFixture f;
    return f;
}

void BM_UnpackArchive(benchmark::State& state) {
    auto& f = zip_fixture();
    fs::path dest = f.dir / "ours";
    for (auto _ : state) {
        // Deleting the last iteration's tree is not timed, and each unpacking starts without a
        // destination folder.
        state.PauseTiming();
        fs::remove_all(dest);
        state.ResumeTiming();
        Status s = zip::unpack_archive(f.archive, dest, {});
        if (!s) state.SkipWithError(s.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_UnpackArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same with every file and folder flushed to the disk before it returns, as a runtime part is
// before its marker is written: the cost of that safety.
void BM_UnpackArchiveFlushed(benchmark::State& state) {
    auto& f = zip_fixture();
    fs::path dest = f.dir / "flushed";
    zip::UnpackOptions opt;
    opt.flush = true;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dest);
        ::sync();  // no earlier iteration's write-back left to wait for
        state.ResumeTiming();
        Status s = zip::unpack_archive(f.archive, dest, opt);
        if (!s) state.SkipWithError(s.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_UnpackArchiveFlushed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Unzip(benchmark::State& state) {
    auto& f = zip_fixture();
    fs::path dest = f.dir / "unzip";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dest);
        state.ResumeTiming();
        // -q stops unzip from printing 3000 names, and -o keeps it from stopping to ask about
        // overwriting.
        if (run({"unzip", "-q", "-o", f.archive.string(), "-d", dest.string()}) != 0) state.SkipWithError("unzip failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_Unzip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
