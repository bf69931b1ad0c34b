// The setup window on the real toolkit: in test mode it starts at once, and a failed install is
// written to setup-problem.txt and closes the window.
#include <gtest/gtest.h>

#include "setup/setup_window.h"
#include "setup/setup_fixtures.h"
#include "setup/release_server.h"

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
