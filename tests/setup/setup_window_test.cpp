// The setup window on the real toolkit: in test mode it starts at once, and a failed install is
// written to setup-problem.txt and closes the window; its size is fixed, and a close request
// during the run waits for the run's end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "setup/setup_window.h"
#include "setup/setup_fixtures.h"
#include "setup/release_server.h"
#include "setup/signed_release.h"
#include "setup/x_window_probe.h"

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

    Status run(const std::function<void()>& probe) {
        rel.standard("0.2.0");
        rel.server.hold("/torch.zip");
        ::setenv("TESSARY_DATA", (tmp / "data").c_str(), 1);
        ::setenv("TESSARY_SHOT", (tmp / "shot.png").c_str(), 1);
        ::setenv("TESSARY_INSTALL_DIR", install.c_str(), 1);
        fs::path program = tmp / "bin/Quillmoor";
        write_file(program, "#!/bin/sh\ntouch '" + launched.string() + "'\n");
        ::chmod(program.c_str(), 0755);
        InstallDeps deps;
        deps.key_hex = rel.key.public_hex();
        deps.exe_path = [program] { return Result<fs::path>(program); };
        deps.shot_mode = [] { return true; };
        std::thread prober([&] {
            if (rel.server.wait_for_request("/torch.zip", std::chrono::seconds(60))) probe();
            rel.server.release();
        });
        Status s = run_window(setup_window_options(), [&](CreationContext& cc) {
            return setup_window_app(cc, new_setup_app(rel.server.base(), std::nullopt, deps));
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

TEST(SetupWindowToolkit, ClosingDuringTheRunKeepsTheWindowUntilTheRunHasEnded) {
    HeldInstall h;
    bool sent = false, gone_early = true, there_after_close = false;
    Status s = h.run([&] {
        sent = x_request_close(setup_title);
        // Time for the window to act on it, as it did before: frames run every half second.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        gone_early = h.window_gone;
        there_after_close = x_window_exists(setup_title);
    });
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(sent);
    EXPECT_FALSE(gone_early) << "the window closed while the run was going";
    EXPECT_TRUE(there_after_close);
    // The run went on to its end once the part came, and then the window closed by itself.
    EXPECT_TRUE(h.installed_whole());
    EXPECT_FALSE(fs::exists(h.install / "downloads"));
    EXPECT_FALSE(fs::exists(h.tmp / "data/setup-problem.txt"));
    // The user closed the setup, so the installed program is not started behind their back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(h.launched));
}
