// The background updater's staging, the swap of two small fake programs at the next start, and
// the banner's decisions.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "setup/install_run.h"
#include "setup/update_list.h"
#include "setup/signed_release.h"

using namespace qm;
using namespace qm::test;

namespace {

// Tests an update from both ends: the updater fetching a release from the loopback server into the
// "update" folder, and the next start moving that staging into place. The Updater fixture
// publishes a signed release and runs the updater against a temporary install folder. The Swap
// fixture writes the staging by hand and uses shell scripts as programs, so the swap needs no
// server. What links the two halves is the "update/ready" file, which holds the staged version.
// The banner tests check what the user is shown and how the restart is launched.
class Updater : public ::testing::Test {
protected:
    Release rel;
    TempDir tmp;
    fs::path dir = tmp / "Quillmoor";

    // Trusts the key made for this run, without which the list would be refused. The other options
    // keep their defaults.
    UpdaterOptions opt() {
        UpdaterOptions o;
        o.key_hex = rel.key.public_hex();
        return o;
    }
    // Makes the parts look installed by writing each one's hash from the manifest into its marker.
    // Call it after rel.standard(), since the manifest has no parts to mark before that.
    void mark_all_parts() {
        for (const auto& p : rel.manifest.parts) write_file(part_marker_path(dir, p.name), p.sha256);
    }
    std::optional<UpdateNotice> run() { return run_updater(rel.server.base(), dir, opt()); }
};

}  // namespace

// 0.2.0 has to count as not newer than the version the updater compares with, and 0.3.0 in the
// tests below as newer. The stale file shows that old staging is removed even when there is
// nothing to fetch.
TEST_F(Updater, SameVersionClearsStagingAndSaysNothing) {
    rel.standard("0.2.0");
    mark_all_parts();
    write_file(dir / "update/Quillmoor", "stale");
    EXPECT_EQ(run(), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "update"));
    EXPECT_EQ(rel.hits("/app.zip"), 0u);
}

TEST_F(Updater, NewerAppIsStagedWithItsMarker) {
    rel.standard("0.3.0");
    mark_all_parts();
    EXPECT_EQ(run(), (UpdateNotice{"0.3.0"}));
    EXPECT_EQ(read_file(dir / "update/ready"), "0.3.0");
    EXPECT_EQ(read_file(dir / "update/Quillmoor"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(read_file(dir / "update/engine/engine.py"), "# engine 0.3.0\n");
    EXPECT_FALSE(fs::exists(dir / "downloads"));

    // Complete staging of that version: no second download.
    rel.server.clear_log();
    // The marker already names the offered version, so the updater gives the same notice without
    // fetching the archive.
    EXPECT_EQ(run(), (UpdateNotice{"0.3.0"}));
    EXPECT_EQ(rel.hits("/app.zip"), 0u);
}

TEST_F(Updater, OlderOrUntrimmedMarkerIsStagedAgain) {
    rel.standard("0.3.0");
    mark_all_parts();
    // The marker must equal the version exactly: 0.2.5 is another version, and "0.3.0" with a line
    // break does not match either.
    for (std::string marker : {"0.2.5", "0.3.0\n"}) {
        rel.server.clear_log();
        write_file(dir / "update/ready", marker);
        // A file the new archive does not contain. Its absence afterwards shows that the folder
        // was emptied first, not written over.
        write_file(dir / "update/leftover", "x");
        EXPECT_EQ(run(), (UpdateNotice{"0.3.0"})) << marker;
        EXPECT_EQ(rel.hits("/app.zip"), 1u) << marker;
        EXPECT_EQ(read_file(dir / "update/ready"), "0.3.0");
        EXPECT_FALSE(fs::exists(dir / "update/leftover"));
    }
}

TEST_F(Updater, FailedDownloadWithANeededPartOffersTheInstaller) {
    rel.standard("0.3.0");
    // A well-formed hash that does not match the served archive, so the download fails its check.
    // Publishing again is needed because the signature has to cover the changed manifest.
    rel.manifest.app.sha256 = std::string(64, 'f');
    rel.publish();
    mark_all_parts();
    fs::remove(part_marker_path(dir, "torch"));
    // A notice without a version stands for the larger update. It is given here because the torch
    // marker is gone, although the app itself could not be staged.
    EXPECT_EQ(run(), (UpdateNotice{std::nullopt}));
    EXPECT_FALSE(fs::exists(dir / "update/ready"));
}

TEST_F(Updater, ThreadSendsOneNoticeAndAsksForARepaint) {
    rel.standard("0.2.0");
    auto [tx, rx] = make_channel<UpdateNotice>();
    int repaints = 0;
    // Called directly on the test's thread, so its work is over when it returns and the plain
    // counter needs no lock.
    updater_thread(tx, rel.server.base(), dir, [&] { ++repaints; }, opt());
    // With the test's sender dropped, a drained channel reads as closed rather than empty. That is
    // how closed() below proves there was no second notice.
    tx.reset();
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_message());
    EXPECT_EQ(*first.value, (UpdateNotice{std::nullopt}));  // no markers: the parts are needed
    EXPECT_TRUE(rx.try_recv().closed());
    EXPECT_EQ(repaints, 1);

    // An untrusted list: nothing at all.
    auto [tx2, rx2] = make_channel<UpdateNotice>();
    UpdaterOptions other = opt();
    // A valid key, but not the one that signed the list. The repaint count stays at 1 from the
    // first run.
    other.key_hex = SigningKey().public_hex();
    updater_thread(tx2, rel.server.base(), dir, [&] { ++repaints; }, other);
    tx2.reset();
    EXPECT_TRUE(rx2.try_recv().closed());
    EXPECT_EQ(repaints, 1);
}

// ---------------------------------------------------------------------------------------------

namespace {

// An installed program and engine file in a temporary folder, both recognisable as old by their
// text. Programs that really run report through ran.txt, while recorder() only notes the command
// lines it is given in started.
class Swap : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path dir = tmp / "Quillmoor";
    fs::path exe = dir / "Quillmoor";
    fs::path ran = tmp / "ran.txt";
    std::vector<std::vector<std::string>> started;

    void SetUp() override {
        write_program(exe, "#!/bin/sh\nprintf 'old\\n' > '" + ran.string() + "'\n");
        write_file(dir / "engine/engine.py", "# old engine\n");
    }
    static void write_program(const fs::path& p, const std::string& text) {
        write_file(p, text);
        ::chmod(p.c_str(), 0755);
    }
    void stage(const std::string& version, bool with_exe = true) {
        // The script writes to a .tmp file and renames it at the end, so a test polling for
        // ran.txt cannot read it half written. Each argument goes on a line of its own.
        if (with_exe)
            write_program(dir / "update/Quillmoor",
                          "#!/bin/sh\nprintf 'new\\n' > '" + ran.string() + ".tmp'\nprintf '%s\\n' \"$@\" >> '" +
                              ran.string() + ".tmp'\nmv '" + ran.string() + ".tmp' '" + ran.string() + "'\n");
        write_file(dir / "update/engine/engine.py", "# new engine\n");
        write_file(dir / "update/engine/sub/deep.py", "# deep\n");
        write_file(dir / "update/other.txt", "not applied");
        // This file is what makes the staging count as complete. Without it the swap leaves the
        // folder alone.
        write_file(dir / "update/ready", version);
    }
    // Stands in for starting a process: it keeps the arguments and returns ok as the outcome. It
    // holds this, so it must not outlive the fixture.
    Spawner recorder(bool ok = true) {
        return [this, ok](const std::vector<std::string>& argv) {
            started.push_back(argv);
            return ok;
        };
    }
};

}  // namespace

TEST_F(Swap, NewVersionIsSwappedInAndStartedWithTheSameArguments) {
    stage("0.3.0");
    std::vector<std::string> args = {"--open", "a photo.jpg", ""};
    ASSERT_TRUE(apply_staged_update_with(dir, exe, args, "0.2.0",
                                         [](const std::vector<std::string>& argv) { return spawn_detached(argv); }));
    // The started program is the new one and got every argument as it was.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The program runs detached and nothing waits for it, so its output is polled for up to ten
    // seconds. If it never comes, read_file() gives "<missing>" and the comparison fails.
    while (!fs::exists(ran) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The empty third argument accounts for the blank last line, so a dropped argument would show.
    EXPECT_EQ(read_file(ran), "new\n--open\na photo.jpg\n\n");

    EXPECT_EQ(read_file(dir / "Quillmoor.old").substr(0, 10), "#!/bin/sh\n");
    EXPECT_NE(read_file(dir / "Quillmoor.old").find("old"), std::string::npos);
    struct stat st {};
    ::stat(exe.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_file(dir / "engine/engine.py"), "# new engine\n");
    EXPECT_FALSE(fs::exists(dir / "engine/sub"));
    EXPECT_FALSE(fs::exists(dir / "other.txt"));
    EXPECT_FALSE(fs::exists(dir / "update"));

    // The next start removes the previous program and finds nothing to apply.
    EXPECT_FALSE(apply_staged_update_with(dir, exe, {}, "0.3.0", recorder()));
    EXPECT_FALSE(fs::exists(dir / "Quillmoor.old"));
    EXPECT_TRUE(started.empty());
}

TEST_F(Swap, StagingThatIsNotNewerIsRemovedWithoutASwap) {
    // An equal version, an older one and a text that is no version. Each turn stages afresh
    // because the turn before removed the folder.
    for (std::string version : {"0.2.0", "0.1.9", "garbage"}) {
        stage(version);
        EXPECT_FALSE(apply_staged_update_with(dir, exe, {}, "0.2.0", recorder())) << version;
        EXPECT_FALSE(fs::exists(dir / "update")) << version;
        EXPECT_NE(read_file(exe).find("old"), std::string::npos) << version;
        EXPECT_EQ(read_file(dir / "engine/engine.py"), "# old engine\n");
    }
    EXPECT_TRUE(started.empty());
}

TEST_F(Swap, UnfinishedOrProgramlessStaging) {
    // No marker: the staging stays for the updater to clear.
    write_file(dir / "update/Quillmoor", "half");
    EXPECT_FALSE(apply_staged_update_with(dir, exe, {}, "0.2.0", recorder()));
    EXPECT_TRUE(fs::exists(dir / "update/Quillmoor"));
    // stage() without a program does not delete one that is already there, so the half-written
    // file has to go first.
    fs::remove_all(dir / "update");

    // A staged archive without the program: no swap, staging gone.
    stage("0.3.0", /*with_exe=*/false);
    EXPECT_FALSE(apply_staged_update_with(dir, exe, {}, "0.2.0", recorder()));
    EXPECT_FALSE(fs::exists(dir / "update"));
    EXPECT_EQ(read_file(dir / "engine/engine.py"), "# old engine\n");
    EXPECT_TRUE(started.empty());
}

TEST_F(Swap, FailedStartReportsFalseAfterTheSwap) {
    stage("0.3.0");
    // The false result comes from the failed start, not from the swap, which is not undone: the
    // previous program stays under its .old name.
    EXPECT_FALSE(apply_staged_update_with(dir, exe, {"x"}, "0.2.0", recorder(false)));
    ASSERT_EQ(started.size(), 1u);
    // The command starts with the installed path, not the staged one, followed by the caller's
    // arguments.
    EXPECT_EQ(started[0], (std::vector<std::string>{exe.string(), "x"}));
    EXPECT_TRUE(fs::exists(dir / "Quillmoor.old"));
}

TEST(Banner, ViewsAndRestartArguments) {
    EXPECT_EQ(update_banner_view(std::nullopt), std::nullopt);
    auto ready = update_banner_view(UpdateNotice{"0.3.1"});
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->label, "Update ready");
    EXPECT_EQ(ready->hover, "Version 0.3.1 is downloaded. Click to restart the app and use it. Your work is saved first.");
    // An empty notice has no version, which selects the wording for the larger update.
    auto larger = update_banner_view(UpdateNotice{});
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->label, "Update available");
    EXPECT_EQ(larger->hover, "A larger update is available. Click to restart and download it.");

    std::vector<std::string> argv;
    auto rec = [&](const std::vector<std::string>& a) {
        argv = a;
        return true;
    };
    EXPECT_TRUE(banner_restart(UpdateNotice{"0.3.1"}, rec));
    ASSERT_EQ(argv.size(), 1u);  // photos on this run's command line are not passed on
    EXPECT_EQ(fs::path(argv[0]), *running_exe_path());
    // Without a staged version the program is restarted with --setup, so the installer can fetch
    // the rest.
    EXPECT_TRUE(banner_restart(UpdateNotice{}, rec));
    EXPECT_EQ(argv, (std::vector<std::string>{running_exe_path()->string(), "--setup"}));
    // A failed start is passed back to the caller as false.
    EXPECT_FALSE(banner_restart(UpdateNotice{}, [](const std::vector<std::string>&) { return false; }));
}

TEST(Paths, PreviousProgram) {
    // The suffix goes after the whole file name, which keeps the previous program in the same
    // folder.
    EXPECT_EQ(previous_exe_path("/opt/Quillmoor/Quillmoor"), fs::path("/opt/Quillmoor/Quillmoor.old"));
}

TEST_F(Updater, AnInstallRunningInTheFolderIsLeftAlone) {
    rel.standard("0.3.0");
    mark_all_parts();
    write_file(dir / "update/Quillmoor", "half staged");
    {
        Result<InstallLock> held = InstallLock::take(dir);
        ASSERT_TRUE(held.ok()) << held.error();
        // A second take fails even within the same process, so the updater can be tested against
        // the lock without another process.
        EXPECT_EQ(InstallLock::take(dir).error(), install_running_text(dir));
        EXPECT_EQ(run(), std::nullopt);
        EXPECT_EQ(rel.hits("/app.zip"), 0u);
        EXPECT_EQ(read_file(dir / "update/Quillmoor"), "half staged");
    }
    // The lock ended with the block above, so the same call now stages the update and replaces the
    // half-staged program.
    EXPECT_EQ(run(), (UpdateNotice{"0.3.0"}));
    EXPECT_EQ(read_file(dir / "update/Quillmoor"), "#!/bin/sh\necho new\n");
}
