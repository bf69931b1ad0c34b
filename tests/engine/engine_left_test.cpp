// The program ends while an export or maps run is under way: the run is left to finish and write
// its files, with its output still read and its error output still logged, and then nothing of
// it is left; queued jobs never start, a thumbnail run ends at once, and a run left to finish
// that falls silent is ended. Each case needs a process of its own (ctest runs one a case), since
// the program's end holds for the rest of the process.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/engine_fixture.h"
#include "engine/thumbnail.h"
#include "engine/worker.h"
#include "platform/os/process.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEngine;
using testing::spit;

struct LeftCase {
    const char* name;
    bool maps;    // a maps run, else an export
    bool silent;  // the run falls silent once left: it is ended instead of finishing
};

void PrintTo(const LeftCase& c, std::ostream* os) { *os << c.name; }

class EngineLeft : public ::testing::TestWithParam<LeftCase> {};

// Processes below this one that are still running (not zombies).
std::vector<pid_t> live_descendants() {
    std::vector<pid_t> out;
    for (const process::ProcessEntry& p : process::descendants(process::list_processes(), ::getpid()))
        if (p.state != 'Z' && p.state != 'X') out.push_back(p.pid);
    return out;
}

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

TEST_P(EngineLeft, TheRunningJobOutlivesTheProgram) {
    static bool ended_once = false;
    if (ended_once) GTEST_SKIP() << "the program's end holds for the process: run each case on its own";
    ended_once = true;
    const LeftCase c = GetParam();

    ScriptedEngine e;
    // A run is silent once it has printed nothing for a second (the silent case) or for five.
    EngineHandle h =
        start_engine(nullptr, [root = e.root] { return std::optional<fs::path>(root); }, c.silent ? 1s : 5s);
    PhotoPaths run{e.dir.path / "photos/run.jpg", e.dir.path / "photos/.tessary/run.jpg", {}};
    PhotoPaths queued{e.dir.path / "photos/queued.jpg", e.dir.path / "photos/.tessary/queued.jpg", {}};
    const fs::path layers = run.work / "layers_1.bin";
    const fs::path out = e.dir.path / "photos/Relit/run_relit.jpg";
    const fs::path written = c.maps ? run.work / "maps.bin" : out;
    // The run prints at once, then works (silently) for a while; after the program's end it
    // prints its progress and result and writes to its error output, which must not fail it.
    spit(run.work / "early.txt", "PROGRESS Starting\n");
    spit(run.work / "sleep.txt", c.silent ? "600" : "1.5");
    spit(run.work / "grandchild.txt", "600");
    spit(run.work / "script.txt", "PROGRESS Writing\nDONE Saved\n");
    spit(run.work / "after.txt", "words after the end\n");
    spit(queued.work / "script.txt", "DONE ok\n");
    spit(layers, "layers");
    if (c.maps)
        send_engine_job(h, run, job::Maps{});
    else
        send_engine_job(h, run, job::Export{layers, out});
    send_engine_job(h, queued, job::Prepare{});

    pid_t grandchild = testing::wait_for_pid_file(run.work / "grandchild.pid");
    ASSERT_GT(grandchild, 0);
    pid_t engine = nlohmann::json::parse(testing::slurp(run.work / "call.json"))["pid"].get<pid_t>();
    // A thumbnail run that hangs beside it.
    fs::path thumb_photo = e.dir.path / "photos/slow.heic";
    spit(thumb_photo, "not a picture");
    spit(fs::path(thumb_photo.string() + ".sleep"), "600");
    auto thumb = std::async(std::launch::async, [&] {
        return engine_thumbnail_in(e.root, e.dir.path / "data", thumb_photo, 400, engine_thumb_limit_s);
    });
    ASSERT_TRUE(within(5s, [&] { return fs::exists(thumb_photo.string() + ".ran"); }));

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(end_engine_processes(1s));
    h = EngineHandle{};  // the program lets go of the worker
    const auto took = std::chrono::steady_clock::now() - t0;
    std::printf("the program could end %lld ms after it was asked to\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 2s);
    ASSERT_EQ(thumb.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(thumb.get().has_value());
    EXPECT_TRUE(testing::process_alive(engine)) << "the run was left to finish";

    if (c.silent) {
        // It prints nothing more: ended a second later, with what it started.
        EXPECT_TRUE(within(5s, [&] { return !testing::process_alive(engine); }));
        EXPECT_FALSE(fs::exists(run.work / "finished.txt"));
        EXPECT_FALSE(fs::exists(written));
    } else {
        ASSERT_TRUE(within(10s, [&] { return fs::exists(run.work / "finished.txt"); }));
        EXPECT_EQ(testing::slurp(written), "written");
    }
    // Then nothing is left: the engine, its grandchild and the process that read in the
    // program's place all end, and the export's layers file is gone.
    EXPECT_TRUE(within(3s, [&] { return live_descendants().empty() && !testing::process_alive(grandchild); }))
        << live_descendants().size() << " processes left";
    if (!c.maps) EXPECT_FALSE(fs::exists(layers));
    // What the engine wrote to its error output after the program's end is in its log.
    if (!c.silent)
        EXPECT_NE(testing::slurp(run.work / "engine.log").find("words after the end"), std::string::npos);
    // The queued job never started.
    EXPECT_FALSE(fs::exists(queued.work / "call.json"));
}

INSTANTIATE_TEST_SUITE_P(Runs, EngineLeft,
                         ::testing::Values(LeftCase{"export", false, false}, LeftCase{"maps", true, false},
                                           LeftCase{"silent_export", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
