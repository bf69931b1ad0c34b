// The program as the reaper of what its engines start: a child left by an engine that has ended
// and one that left every group (setsid) both end with the program, and are reaped; a process
// that came to it from elsewhere (a web browser the user opened) is left alone. In a binary of
// its own: the program becomes a subreaper, and nothing can start an engine after the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/engine_process.h"
#include "engine/engine_fixture.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedEngine;
using testing::spit;

bool exists_at_all(pid_t pid) {  // a zombie still exists
    struct stat st;
    return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0;
}

TEST(EngineReap, WhatEnginesLeftBehindEndsWithTheProgramAndWhatCameFromElsewhereStays) {
    ASSERT_TRUE(process::become_subreaper());
    ScriptedEngine e;
    spit(e.work / "orphans.txt", "");
    e.script("DONE ok\n");
    Result<std::string> r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    // The engine has ended; its two children live on, now children of this program.
    std::ifstream f(e.work / "orphans.pid");
    pid_t left = 0, away = 0;
    f >> left >> away;
    ASSERT_GT(left, 0);
    ASSERT_GT(away, 0);
    for (pid_t pid : {left, away}) EXPECT_TRUE(testing::process_alive(pid));
    auto parent_of = [](pid_t pid) {
        for (const process::ProcessEntry& p : process::list_processes())
            if (p.pid == pid) return p.ppid;
        return pid_t(0);
    };
    EXPECT_EQ(parent_of(left), ::getpid());
    EXPECT_EQ(parent_of(away), ::getpid());
    EXPECT_EQ(running_engine_processes(), 0u) << "no engine runs: no group is left to signal";

    // Something of the user's that came to this program the same way: a shell that started a
    // sleeper and ended, as a browser helper does.
    testing::TempDir other;
    fs::path stray_pid = other.path / "stray.pid";
    process::Command sh;
    sh.program = "/bin/sh";
    sh.args = {"-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > '" + stray_pid.string() + "'"};
    ASSERT_TRUE(process::spawn_detached(sh));
    pid_t stray = testing::wait_for_pid_file(stray_pid);
    ASSERT_GT(stray, 0);
    for (int i = 0; i < 500 && parent_of(stray) != ::getpid(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(parent_of(stray), ::getpid());

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(end_engine_processes(1s));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("what the engine left was gone %lld ms after closing\n", static_cast<long long>(took.count()));
    EXPECT_FALSE(exists_at_all(left)) << "the child left in the ended engine's group, or its zombie";
    EXPECT_FALSE(exists_at_all(away)) << "the child that called setsid, or its zombie";
    EXPECT_TRUE(testing::process_alive(stray)) << "not an engine's: left alone";
    for (pid_t pid : {left, away, stray})
        if (testing::process_alive(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace qm
