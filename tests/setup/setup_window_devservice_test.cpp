// The setup window on the real toolkit, in test mode, installing from the development service's
// signed release into a temporary folder; then again in updating mode to bring back a lost part.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "setup/setup_window_ui.h"
#include "setup/release_service.h"

using namespace qm;
using namespace qm::test;

namespace {

// The text of `p` once it appears, or none when it does not within the time given.
std::optional<std::string> wait_for_file(const fs::path& p, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (auto text = files::read_all(p)) return *text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

class SetupWindowDevService : public ::testing::Test {
protected:
    TempDir tmp;
    DevServiceProcess service;
    fs::path install, data, launched, program;
    std::string program_text;

    void SetUp() override {
        ASSERT_EQ(service.start(tmp.path), "");
        install = tmp / "Quillmoor";
        data = tmp / "data";
        launched = tmp / "launched.txt";
        fs::create_directories(data);
        ::setenv("TESSARY_DATA", data.c_str(), 1);
        ::setenv("TESSARY_SHOT", (tmp / "shot.png").c_str(), 1);
        ::setenv("TESSARY_INSTALL_DIR", install.c_str(), 1);
        // Started by the window after the install: it records the folder it was started in.
        program = tmp / "bin/Quillmoor";
        program_text = "#!/bin/sh\npwd -P > '" + launched.string() + ".part' && mv '" + launched.string() + ".part' '" +
                       launched.string() + "'\n";
        write_file(program, program_text);
        ::chmod(program.c_str(), 0755);
    }

    Status run(const std::optional<fs::path>& installed) {
        InstallDeps deps = real_install_deps();
        deps.key_hex = service.key_hex;
        deps.exe_path = [p = program] { return Result<fs::path>(p); };
        // Only the trusted key and the program copied in differ from the shipped window (the
        // test's process must not be copied and started again).
        return run_window(setup_window_options(), [&](CreationContext& cc) {
            return setup_window_app(cc, new_setup_app(service.base, installed, deps));
        });
    }

    // The installed program was started in the install folder.
    void expect_launched() {
        std::optional<std::string> cwd = wait_for_file(launched, std::chrono::seconds(60));
        ASSERT_TRUE(cwd) << "the installed program was not started";
        EXPECT_EQ(*cwd, fs::canonical(install).string() + "\n");
        fs::remove(launched);
    }
};

}  // namespace

TEST_F(SetupWindowDevService, FreshInstallThenRepairInUpdatingMode) {
    Status s = run(std::nullopt);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_FALSE(fs::exists(data / "setup-problem.txt")) << read_file(data / "setup-problem.txt");
    expect_launched();

    auto list = fetch_update_list(service.base, service.key_hex);
    ASSERT_TRUE(list.ok()) << list.error();
    // The release's app is not newer than the running one, so the running program stays.
    EXPECT_EQ(read_file(install / "Quillmoor"), program_text);
    EXPECT_TRUE(fs::exists(install / "engine/engine.py"));
    EXPECT_FALSE(fs::exists(install / "downloads"));
    ASSERT_EQ(list->parts.size(), 3u);
    for (const Item& part : list->parts) {
        EXPECT_EQ(read_file(part_marker_path(install, part.name)), part.sha256) << part.name;
        EXPECT_FALSE(fs::exists(install / "runtime" / (part.name + ".new"))) << part.name;
    }
    EXPECT_TRUE(runtime_parts_present(install));
    std::string cmd = "'" + (install / "runtime/python/bin/python3").string() + "' -c 'import sys; sys.exit(7)'";
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 7);

    // A lost part: the window opened on the installed folder starts at once and puts it back.
    fs::remove_all(install / "runtime/torch");
    fs::remove(part_marker_path(install, "torch"));
    s = run(install);
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_FALSE(fs::exists(data / "setup-problem.txt")) << read_file(data / "setup-problem.txt");
    expect_launched();
    for (const Item& part : list->parts) {
        if (part.name == "torch") {
            EXPECT_EQ(read_file(part_marker_path(install, "torch")), part.sha256);
        }
    }
    EXPECT_TRUE(fs::exists(install / "runtime/torch/README"));
}
