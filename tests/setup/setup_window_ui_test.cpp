// The setup window on the real toolkit: in test mode it starts at once, and a failed install is
// written to setup-problem.txt and closes the window; its size is fixed, and a close during the
// download ends the process, whose partial download the next run resumes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>

#include "setup/setup_window_ui.h"
#include "setup/setup_fixtures.h"
#include "setup/release_server.h"
#include "setup/signed_release.h"
#include "support/x_window_probe.h"

using namespace qm;
using namespace qm::test;

TEST(SetupWindowToolkit, TestModeFailureIsWrittenAndCloses) {
    TempDir data;
    ::setenv("TESSARY_DATA", data.path.c_str(), 1);
    ::setenv("TESSARY_SHOT", (data / "shot.png").c_str(), 1);
    ::setenv("TESSARY_INSTALL_DIR", (data / "install").c_str(), 1);
    int port;
    {
        LoopServer gone;
        port = gone.port();
    }
    std::string server = "http://127.0.0.1:" + std::to_string(port);
    Status s = run_window(setup_window_options(), [&](CreationContext& cc) { return create_setup_app(cc, server, std::nullopt); });
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(read_file(data / "setup-problem.txt"), "Could not reach the server. Check your internet connection.");
}

TEST(SetupWindowToolkit, BannerDrawsNothingWithoutANotice) {
    // No ImGui context is needed when there is nothing to draw.
    EXPECT_FALSE(draw_update_banner(std::nullopt));
}

TEST(SetupWindowToolkit, QuestionWithoutADisplayIsNo) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(ask_yes_no("Quillmoor", "Remove?"));
}

namespace {

const std::string setup_title = "Quillmoor Setup";

// The setup window in test mode installing from a loopback release whose second part is held
// back; `probe` runs on another thread while the run waits for it, then the part is let go.
struct HeldInstall {
    Release rel;
    TempDir tmp;
    fs::path install = tmp / "install";
    fs::path launched = tmp / "launched.txt";
    std::atomic<bool> window_gone{false};

    // Test mode in the temporary folder, and the run's links: the release's key, and a program
    // that notes it was started.
    InstallDeps deps() {
        ::setenv("TESSARY_DATA", (tmp / "data").c_str(), 1);
        ::setenv("TESSARY_SHOT", (tmp / "shot.png").c_str(), 1);
        ::setenv("TESSARY_INSTALL_DIR", install.c_str(), 1);
        fs::path program = tmp / "bin/Quillmoor";
        write_file(program, "#!/bin/sh\ntouch '" + launched.string() + "'\n");
        ::chmod(program.c_str(), 0755);
        InstallDeps d;
        d.key_hex = rel.key.public_hex();
        d.exe_path = [program] { return Result<fs::path>(program); };
        d.shot_mode = [] { return true; };
        return d;
    }

    Status run(const std::function<void()>& probe) {
        rel.standard("0.2.0");
        rel.server.hold("/torch.zip");
        InstallDeps d = deps();
        std::thread prober([&] {
            if (rel.server.wait_for_request("/torch.zip", std::chrono::seconds(60))) probe();
            rel.server.release();
        });
        Status s = run_window(setup_window_options(), [&](CreationContext& cc) {
            return setup_window_app(cc, new_setup_app(rel.server.base(), std::nullopt, d));
        });
        window_gone = true;
        prober.join();
        return s;
    }
    bool installed_whole() const {
        for (const Item& p : rel.manifest.parts)
            if (read_file(part_marker_path(install, p.name)) != p.sha256) return false;
        return fs::exists(install / "Quillmoor") && fs::exists(install / "engine/engine.py");
    }
};

}  // namespace

TEST(SetupWindowToolkit, TheWindowHasAFixedSize) {
    HeldInstall h;
    std::optional<WindowSizeHints> hints;
    Status s = h.run([&] { hints = x_window_size_hints(setup_title); });
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(hints.has_value()) << "no window named " << setup_title;
    EXPECT_TRUE(hints->has_min && hints->has_max);
    EXPECT_EQ(std::make_pair(hints->min_w, hints->min_h), std::make_pair(620, 420));
    EXPECT_EQ(std::make_pair(hints->max_w, hints->max_h), std::make_pair(620, 420));
    EXPECT_TRUE(h.installed_whole());
}

TEST(SetupWindowToolkit, ClosingDuringTheDownloadEndsTheProcessAndTheNextRunResumes) {
    HeldInstall h;
    Release& rel = h.rel;
    rel.standard("0.2.0");
    // A part larger than the download's buffer, whose server stops halfway through it: by then
    // the first buffer's worth is on disk.
    const std::size_t big = std::size_t(3) << 20, pause = std::size_t(2) << 20;
    rel.manifest.parts[1] = rel.archive("torch", "1",
                                        {{"bin/torch", "#!/bin/sh\n", 0100755},
                                         {"README", "torch", 0100644},
                                         {"weights.bin", random_bytes(big, 7), 0100644}});
    rel.publish();
    LoopServer::Route paused;
    paused.body = read_file(rel.files / "torch.zip");
    paused.pause_at = pause;
    rel.server.set("/torch.zip", paused);
    InstallDeps deps = h.deps();
    const fs::path part = h.install / "downloads/torch.part";

    // The window in a process of its own, which must end when it is closed.
    pid_t child = ::fork();
    if (child == 0) {
        (void)run_setup([&] { return new_setup_app(rel.server.base(), std::nullopt, deps); });
        ::_exit(3);  // the window closed with no run going: not what this test wants
    }
    ASSERT_GT(child, 0);
    bool downloading = false;
    for (int i = 0; i < 3000 && !downloading; ++i) {
        std::error_code ec;
        downloading = fs::file_size(part, ec) > 0 && !ec;
        if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(downloading) << "the download never began";
    ASSERT_TRUE(x_request_close(setup_title));
    const auto close_at = std::chrono::steady_clock::now();
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - close_at);
        std::printf("the setup process ended %lld ms after the close request\n", static_cast<long long>(ms.count()));
    }
    EXPECT_TRUE(ended) << "the setup process was still there 2 s after the window was asked to close";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    rel.server.release();  // the stalled answer, whose reader is gone

    // The partial download is kept, and the next run asks only for the rest of it.
    std::error_code ec;
    const uint64_t have = fs::file_size(part, ec);
    ASSERT_FALSE(ec);
    EXPECT_GT(have, 0u);
    EXPECT_LT(have, paused.body.size());
    paused.pause_at.reset();
    rel.server.set("/torch.zip", paused);
    rel.server.clear_log();
    Status s = run_window(setup_window_options(), [&](CreationContext& cc) {
        return setup_window_app(cc, new_setup_app(rel.server.base(), std::nullopt, deps));
    });
    ASSERT_TRUE(s.ok()) << s.error();
    std::vector<LoopServer::Request> asked = rel.server.requests_for("/torch.zip");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].range, "bytes=" + std::to_string(have) + "-");
    EXPECT_TRUE(h.installed_whole());
    EXPECT_FALSE(fs::exists(h.install / "downloads"));
    EXPECT_FALSE(fs::exists(h.tmp / "data/setup-problem.txt"));
}
