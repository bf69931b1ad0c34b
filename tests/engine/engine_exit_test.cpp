// Ending the engine with the program: every engine process it does not leave to finish (here a
// prepare run) and what it started is gone, and no queued job starts a new one, not even an
// export. In a binary of its own, since nothing can start an engine after.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "engine/worker.h"
#include "engine/engine_fixture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEngine;
using testing::spit;

TEST(EngineExit, ClosingEndsTheRunningEngineItsGroupAndTheQueue) {
    ScriptedEngine e;
    EngineHandle h = start_engine(nullptr, [root = e.root] { return std::optional<fs::path>(root); });
    PhotoPaths hung{e.dir.path / "photos/hung.jpg", e.dir.path / "photos/.tessary/hung.jpg", {}};
    PhotoPaths queued{e.dir.path / "photos/queued.jpg", e.dir.path / "photos/.tessary/queued.jpg", {}};
    // An engine that never answers, with a grandchild that ignores SIGTERM.
    spit(hung.work / "sleep.txt", "600");
    spit(hung.work / "grandchild.txt", "600 ignore-term");
    spit(queued.work / "script.txt", "DONE ok\n");
    send_engine_job(h, hung, job::Prepare{});
    send_engine_job(h, queued, job::Export{e.dir.path / "layers.bin", e.dir.path / "queued_relit.jpg"});

    pid_t grandchild = testing::wait_for_pid_file(hung.work / "grandchild.pid");
    ASSERT_GT(grandchild, 0);
    pid_t engine = nlohmann::json::parse(testing::slurp(hung.work / "call.json"))["pid"].get<pid_t>();
    ASSERT_TRUE(testing::process_alive(engine));
    std::this_thread::sleep_for(200ms);  // the grandchild has set its signal handling by now

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(end_engine_processes(1s));
    // Reparented grandchildren are reaped by whoever adopts them; allow that a moment.
    for (int i = 0; i < 100 && testing::process_alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("every engine process gone %lld ms after closing\n", static_cast<long long>(took.count()));
    EXPECT_FALSE(testing::process_alive(engine));
    EXPECT_FALSE(testing::process_alive(grandchild)) << "SIGTERM was ignored, so SIGKILL ended it";
    if (testing::process_alive(grandchild)) ::kill(grandchild, SIGKILL);
    EXPECT_EQ(running_engine_processes(), 0u);

    // Both jobs report; the queued one without starting an engine.
    int failed = 0;
    for (int i = 0; i < 500 && failed < 2; ++i) {
        auto r = h.events.try_recv();
        if (!r.has_message()) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (std::holds_alternative<engine_event::Failed>(*r.value)) ++failed;
    }
    EXPECT_EQ(failed, 2);
    EXPECT_FALSE(fs::exists(queued.work / "call.json"));
}

}  // namespace
}  // namespace qm
