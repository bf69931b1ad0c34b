// The install run's events, files and markers, and the setup window's decisions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "setup/install_run.h"
#include "setup/setup_window.h"
#include "setup/signed_release.h"

using namespace qm;
using namespace qm::test;
namespace ev = qm::setup_event;

namespace {

class Install : public ::testing::Test {
protected:
    Release rel;
    TempDir tmp;
    fs::path dir = tmp / "Quillmoor";
    fs::path running = tmp / "build/Quillmoor";
    // One (install folder, installed program) pair for each registration; it stays empty when a
    // run made none.
    std::vector<std::pair<fs::path, fs::path>> registered;
    int consents = 0;

    void SetUp() override {
        write_file(running, "#!/bin/sh\necho running\n");
        ::chmod(running.c_str(), 0755);
    }
    // The consent and registration hooks capture the fixture, so the returned value must not
    // outlive the test. Without an argument the running program lies outside the install folder;
    // passing a path inside it makes the run an in-place one.
    InstallDeps deps(std::optional<fs::path> exe = std::nullopt) {
        InstallDeps d;
        d.key_hex = rel.key.public_hex();
        fs::path e = exe ? *exe : running;
        d.exe_path = [e] { return Result<fs::path>(e); };
        d.record_consent = [this](const std::string&) { ++consents; };
        d.register_install = [this](const fs::path& a, const fs::path& b) { registered.push_back({a, b}); };
        d.shot_mode = [] { return false; };
        return d;
    }
    // Runs the install on this thread and returns its status and events.
    std::pair<Status, std::vector<SetupEvent>> run(bool fresh, const InstallDeps& d, bool consent = false) {
        // run_install is called directly on this thread, so its events are already queued when it
        // returns, and the loop below can stop at the first empty receive.
        auto [tx, rx] = make_channel<SetupEvent>();
        Status s = run_install(rel.server.base(), dir, fresh, consent, InstallSink{tx, {}}, d);
        std::vector<SetupEvent> events;
        while (auto m = rx.try_recv().value) events.push_back(std::move(*m));
        return {s, events};
    }
    static std::vector<std::string> labels(const std::vector<SetupEvent>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::string l;
            if (auto* p = std::get_if<ev::Progress>(&e)) l = p->label;
            else if (std::holds_alternative<ev::Finished>(e)) l = "<finished>";
            else l = "<failed>";
            // Repeated reports of one step collapse into a single label, so tests can compare the
            // order of steps without depending on how many progress reports a download sent.
            if (out.empty() || out.back() != l) out.push_back(l);
        }
        return out;
    }
    uint64_t parts_size() const {
        uint64_t n = 0;
        for (const auto& p : rel.manifest.parts) n += p.size;
        return n;
    }
};

}  // namespace

TEST_F(Install, FreshInstallWithThreePartsSendsTheExactEvents) {
    rel.standard("0.2.0");
    auto [status, events] = run(true, deps(), /*consent=*/true);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(labels(events),
              (std::vector<std::string>{"Getting the list of files", "Downloading the app", "Downloading part 1 of 3",
                                        "Unpacking part 1 of 3", "Downloading part 2 of 3", "Unpacking part 2 of 3",
                                        "Downloading part 3 of 3", "Unpacking part 3 of 3", "<finished>"}));
    EXPECT_EQ(std::get<ev::Progress>(events.front()), (ev::Progress{"Getting the list of files", 0, 0}));
    EXPECT_EQ(std::get<ev::Finished>(events.back()).exe, dir / "Quillmoor");

    // A part counts twice, once for its download and once for its unpacking, while the app counts
    // once. With an app of 100 bytes and a single part of 7, the total is 114.
    const uint64_t total = rel.manifest.app.size + 2 * parts_size();
    uint64_t base = rel.manifest.app.size;
    std::size_t k = 0;
    // The first event is left out because its total is still 0, and the last because it is
    // Finished, which std::get<Progress> would reject by throwing.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        const auto& p = std::get<ev::Progress>(events[i]);
        EXPECT_EQ(p.total, total) << p.label;
        if (p.label == "Downloading the app") {
            EXPECT_LE(p.done, rel.manifest.app.size);
        }
        if (p.label.rfind("Unpacking", 0) == 0) {
            // Few entries: one report at index 0, at the part's halfway mark (halves rounded down).
            const Item& part = rel.manifest.parts[k];
            // With an app of 100 bytes and a first part of 7, the expected value is 100 + 2 * 3 =
            // 106; base then moves on to 114 for the next part.
            EXPECT_EQ(p.done, base + 2 * (part.size / 2)) << p.label;
            base += 2 * part.size;
            ++k;
        }
    }
    // Without this count the checks inside the loop would pass unnoticed if no unpacking report
    // came at all.
    EXPECT_EQ(k, 3u);

    for (const auto& p : rel.manifest.parts) {
        EXPECT_EQ(read_file(part_marker_path(dir, p.name)), p.sha256);
        EXPECT_EQ(read_file(dir / "runtime" / p.name / "README"), p.name);
        EXPECT_FALSE(fs::exists(dir / "runtime" / (p.name + ".new")));
    }
    EXPECT_TRUE(runtime_parts_present(dir));
    EXPECT_EQ(read_file(dir / "engine/engine.py"), "# engine 0.2.0\n");
    // The list's app is not newer than this build: the running program is the one installed.
    EXPECT_EQ(read_file(dir / "Quillmoor"), read_file(running));
    struct stat st {};
    ::stat((dir / "Quillmoor").c_str(), &st);
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(dir / "downloads"));
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0], std::make_pair(dir, dir / "Quillmoor"));
    EXPECT_EQ(consents, 1);
    // Looks for leftover temporary names directly in the install folder; subfolders are not
    // searched.
    for (auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos);
}

// The first run leaves markers equal to the list's hashes. The request log is cleared after it, so
// the hits counted below belong to the second run alone, whose total shrinks to the app's size.
TEST_F(Install, MatchingMarkersInstallOnlyTheApp) {
    rel.standard("0.2.0");
    ASSERT_TRUE(run(true, deps()).first.ok());
    rel.server.clear_log();
    auto [status, events] = run(false, deps());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(labels(events), (std::vector<std::string>{"Getting the list of files", "Downloading the app", "<finished>"}));
    EXPECT_EQ(std::get<ev::Progress>(events[1]).total, rel.manifest.app.size);
    EXPECT_EQ(rel.hits("/python.zip") + rel.hits("/torch.zip") + rel.hits("/model.zip"), 0u);
    EXPECT_EQ(registered.size(), 1u);  // only the fresh run registers
}

// The counterpart of the 0.2.0 case: here the list's app is newer than this build and the program
// runs from outside the folder, so the archive's copy is installed instead of the running one.
TEST_F(Install, NewerAppFromElsewhereWritesTheArchivedProgram) {
    rel.standard("0.3.0");
    ASSERT_TRUE(run(true, deps()).first.ok());
    EXPECT_EQ(read_file(dir / "Quillmoor"), "#!/bin/sh\necho new\n");
}

// The running program's path is the install target itself, so its file stays untouched even though
// the list offers a newer app.
TEST_F(Install, InPlaceKeepsTheRunningProgram) {
    rel.standard("0.3.0");
    write_file(dir / "Quillmoor", "installed program");
    ::chmod((dir / "Quillmoor").c_str(), 0755);
    auto [status, events] = run(false, deps(dir / "Quillmoor"));
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(read_file(dir / "Quillmoor"), "installed program");
    EXPECT_TRUE(registered.empty());
}

TEST_F(Install, MissingProgramAtTheEndIsAFailureNotFinished) {
    rel.standard("0.3.0");
    // Neither path exists, so the run counts as in place and copies nothing.
    auto [status, events] = run(true, deps(tmp / "gone/Quillmoor"));
    ASSERT_FALSE(status.ok());
    // Only the beginning is compared, since the rest of the message is the underlying reason.
    EXPECT_EQ(status.error().rfind("Could not install into " + dir.string() + ": ", 0), 0u) << status.error();
    for (const auto& e : events) EXPECT_FALSE(std::holds_alternative<ev::Finished>(e));
    EXPECT_TRUE(registered.empty());
}

TEST_F(Install, MarkerRulesAndUnknownParts) {
    rel.manifest.app = rel.app("0.2.0");
    // Only "python" is a name the installer takes here: "Model" differs from the known name in its
    // capital letter, and "fonts" is unknown. Both are passed over without failing the run.
    rel.manifest.parts = {rel.part("python"), rel.part("Model"), rel.part("fonts")};
    rel.publish();
    write_file(part_marker_path(dir, "python"), rel.manifest.parts[0].sha256 + "\r\n");
    EXPECT_FALSE(part_needs_install(dir, rel.manifest.parts[0]));  // trimmed text matches
    // Empty for two different reasons: python's marker matches, and the other two names are
    // skipped although they have no markers.
    EXPECT_TRUE(collect_needed_parts(rel.manifest.parts, dir).empty());
    // Bytes that are not valid UTF-8 must count as a mismatch, not stop the check.
    write_file(part_marker_path(dir, "python"), "\xff\xfe");
    EXPECT_TRUE(part_needs_install(dir, rel.manifest.parts[0]));
    // Puts the matching marker back, so that the run below has no reason to fetch python.
    write_file(part_marker_path(dir, "python"), rel.manifest.parts[0].sha256);

    auto [status, events] = run(false, deps());
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(rel.hits("/Model.zip") + rel.hits("/fonts.zip") + rel.hits("/python.zip"), 0u);
    // A successful run is no proof that the runtime is there: this one unpacked no part.
    EXPECT_FALSE(runtime_parts_present(dir));
}

// The run is a fresh one, which would register the install if shot_mode returned false.
TEST_F(Install, TestModeMakesNoShortcuts) {
    rel.standard("0.2.0");
    InstallDeps d = deps();
    d.shot_mode = [] { return true; };
    ASSERT_TRUE(run(true, d).first.ok());
    EXPECT_TRUE(registered.empty());
}

TEST_F(Install, ConsentFailureDoesNotStopTheRun) {
    int port;
    {
        // The server is destroyed at the end of this block, which leaves a port number that
        // nothing is expected to answer on.
        LoopServer gone;
        port = gone.port();
    }
    InstallDeps d = deps();
    // The hook throws, yet the status below carries the connection error and not "offline", which
    // shows that the run went past the consent step.
    d.record_consent = [](const std::string&) { throw std::runtime_error("offline"); };
    auto [tx, rx] = make_channel<SetupEvent>();
    Status s = run_install("http://127.0.0.1:" + std::to_string(port), dir, true, true, InstallSink{tx, {}}, d);
    EXPECT_EQ(s.error(), "Could not reach the server. Check your internet connection.");
}

TEST_F(Install, ThreadReportsAFailedPartAndKeepsWhatWasDone) {
    rel.standard("0.2.0");
    // No download can be expected to match this hash, so the second part fails after the first is
    // complete. The list is published again so that the server offers the changed hash.
    rel.manifest.parts[1].sha256 = std::string(64, '0');
    rel.publish();
    auto [tx, rx] = make_channel<SetupEvent>();
    int repaints = 0;
    setup_thread(tx, rel.server.base(), dir, [&] { ++repaints; }, true, false, deps());
    tx.reset();
    std::vector<SetupEvent> events;
    while (auto m = rx.try_recv().value) events.push_back(std::move(*m));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<ev::Failed>(events.back()).message,
              "A downloaded file was damaged or not the right one, so it was thrown away. Please try again.");
    // One repaint for each event, so the window is woken for the failure as well as for progress.
    EXPECT_EQ(repaints, static_cast<int>(events.size()));
    // The finished part keeps its marker and the failed one gets none, so a later run can skip the
    // first and fetch the second again.
    EXPECT_TRUE(fs::exists(part_marker_path(dir, "python")));
    EXPECT_FALSE(fs::exists(part_marker_path(dir, "torch")));
}

// ---------------------------------------------------------------------------------------------

TEST(SetupWindow, FolderChecks) {
    // A folder is accepted when it is new, empty, holds just the program, or already has
    // engine/engine.py. Blanks around the text are ignored, but "~" is not expanded and so counts
    // as a relative path.
    TempDir t;
    write_file(t / "busy/other.txt", "x");
    write_file(t / "only-exe/Quillmoor", "x");
    write_file(t / "installed/engine/engine.py", "x");
    fs::create_directories(t / "empty");
    write_file(t / "a-file", "x");
    const std::string choose = "Choose a folder, with its full path.";
    const std::string busy = "That folder already has other things in it. Choose a new or empty folder.";
    struct Case {
        std::string text;
        // No value means that the folder is accepted.
        std::optional<std::string> refusal;
    } cases[] = {
        {"", choose},
        {"   ", choose},
        {"relative/Quillmoor", choose},
        {"~/Quillmoor", choose},
        {"  " + (t / "new/folder").string() + " \t", std::nullopt},
        {(t / "empty").string(), std::nullopt},
        {(t / "busy").string(), busy},
        {(t / "only-exe").string(), std::nullopt},
        {(t / "installed").string(), std::nullopt},
        {(t / "a-file").string(), "Not a directory"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_install_folder(c.text), c.refusal) << c.text;
}

TEST(SetupWindow, ProgressTextAndButton) {
    // A total of 0 gives the bare label and a fraction of 0, with no division. Past the total the
    // two results differ: 3.0 of 2.0 GB is shown as 2.5 GB, while the fraction is the plain 3 / 2
    // = 1.5, not capped at 1.
    struct Case {
        uint64_t done, total;
        std::string text;
        float fraction;
    } cases[] = {
        {0, 0, "Starting", 0.0f},
        {1500000001, 2000000000, "Starting: 1.5 GB of 2.0 GB", 0.75f},
        {3000000000, 2000000000, "Starting: 2.5 GB of 2.0 GB", 1.5f},
        {2000000000, 2000000000, "Starting: 2.0 GB of 2.0 GB", 1.0f},
    };
    for (const auto& c : cases) {
        setup_stage::Progress p{"Starting", c.done, c.total};
        EXPECT_EQ(progress_text(p), c.text);
        EXPECT_FLOAT_EQ(progress_fraction(p), c.fraction);
    }
    EXPECT_EQ(shown_amount(7, 100), 6u);  // an odd amount shows one byte less

    SetupApp app;
    app.fresh = true;
    EXPECT_FALSE(install_button_enabled(app));
    EXPECT_STREQ(install_button_label(app), "Install");
    EXPECT_STREQ(setup_heading(app), "Install Quillmoor");
    app.consent = true;
    EXPECT_TRUE(install_button_enabled(app));
    app.stage = setup_stage::Failed{"x"};
    EXPECT_STREQ(install_button_label(app), "Try again");
    app.consent = false;
    EXPECT_FALSE(install_button_enabled(app));
    // Updating needs no consent: the same app with consent still false was refused as a fresh
    // install just above.
    app.fresh = false;
    EXPECT_TRUE(install_button_enabled(app));
    EXPECT_STREQ(setup_heading(app), "Updating Quillmoor");
}

// Checks the precedence: an already installed folder wins over TESSARY_INSTALL_DIR, which wins
// over the default below HOME.
TEST(SetupWindow, DefaultFolder) {
    TempDir t;
    ::setenv("HOME", t.path.c_str(), 1);
    ::unsetenv("TESSARY_INSTALL_DIR");
    EXPECT_EQ(default_install_folder(std::nullopt), (t / ".local/opt/Quillmoor").string());
    ::setenv("TESSARY_INSTALL_DIR", "/opt/elsewhere", 1);
    EXPECT_EQ(default_install_folder(std::nullopt), "/opt/elsewhere");
    EXPECT_EQ(default_install_folder(fs::path("/installed/here")), "/installed/here");
    ::unsetenv("TESSARY_INSTALL_DIR");
    SetupApp app = new_setup_app("http://127.0.0.1:1", std::nullopt);
    EXPECT_TRUE(app.fresh);
    EXPECT_TRUE(std::holds_alternative<setup_stage::Idle>(app.stage));
    EXPECT_FALSE(app.consent);
}

TEST_F(Install, WindowInstallsIntoTheTrimmedFolderAndLaunches) {
    rel.standard("0.2.0");
    SetupApp app = new_setup_app(rel.server.base(), std::nullopt, deps());
    app.folder = "  " + dir.string() + "  ";
    app.consent = true;
    start_install(app, {});
    // The stage changes within start_install itself, before any event has been drained, so the
    // window shows progress at once.
    ASSERT_TRUE(std::holds_alternative<setup_stage::Progress>(app.stage));
    EXPECT_EQ(std::get<setup_stage::Progress>(app.stage).label, "Starting");
    SetupFrame frame;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Plays the part of the window's frames, draining events until one asks to close. The time
    // limit keeps a stuck run from hanging the test, and a failed stage ends the wait early.
    while (!frame.close && std::chrono::steady_clock::now() < until &&
           !std::holds_alternative<setup_stage::Failed>(app.stage)) {
        frame = drain_setup_events(app);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(frame.close);
    EXPECT_EQ(frame.launch, dir / "Quillmoor");
    // The blanks are trimmed for the install only; the text the user typed stays as it was.
    EXPECT_EQ(app.folder, "  " + dir.string() + "  ");
    EXPECT_EQ(consents, 1);
}

TEST(SetupWindow, FailedEventEndsTheAttemptAndTestModeWritesIt) {
    SetupApp app;
    auto [tx, rx] = make_channel<SetupEvent>();
    app.events = std::move(rx);
    tx.send(ev::Progress{"Downloading the app", 5, 10});
    tx.send(ev::Failed{"It broke."});
    // A single drain takes both queued events in order, so the failure replaces the progress
    // stage. The receiver is then dropped, which ends the attempt.
    SetupFrame f = drain_setup_events(app);
    EXPECT_FALSE(f.close);
    EXPECT_EQ(std::get<setup_stage::Failed>(app.stage).message, "It broke.");
    EXPECT_FALSE(app.events.has_value());

    TempDir t;
    ::unsetenv("TESSARY_SHOT");
    // The stage is already Failed here, but without TESSARY_SHOT the step does nothing and returns
    // false; with it, the message is written into the given folder.
    EXPECT_FALSE(shot_mode_step(app, {}, t.path));
    ::setenv("TESSARY_SHOT", "1", 1);
    EXPECT_TRUE(shot_mode_step(app, {}, t.path));
    EXPECT_EQ(read_file(t / "setup-problem.txt"), "It broke.");
    EXPECT_TRUE(shot_mode_step(app, {}, t / "missing"));  // the folder is not created
    EXPECT_FALSE(fs::exists(t / "missing"));
    ::unsetenv("TESSARY_SHOT");
}

// ---------------------------------------------------------------------------------------------
// One run per folder.

TEST_F(Install, ASecondRunOnTheSameFolderIsRefusedWhileTheFirstGoesOn) {
    rel.standard("0.2.0");
    // Holding the first part's request stops the first run midway, after it has fetched the app
    // and while it still owns the folder.
    rel.server.hold("/python.zip");
    // Starts as an error, so the check after the join cannot pass unless the thread stored a real
    // result.
    Status first = Err{"not run"};
    std::thread runner([&] { first = run(true, deps()).first; });
    ASSERT_TRUE(rel.server.wait_for_request("/python.zip", std::chrono::seconds(30)));

    // The held request keeps the release's server busy, so the second run reads the same signed
    // list from a server of its own.
    LoopServer other;
    other.set_body("/api/config", "{\"release_url\":\"" + other.url("/release.json") + "\"}");
    // Signed with the release's own key, because deps() trusts that key; the list passes and the
    // refusal can only come from the folder being in use.
    other.set_body("/release.json", rel.key.signed_list(json::write_compact(rel.manifest)));
    auto [tx, rx] = make_channel<SetupEvent>();
    // Calls run_install directly because run() would go to the release's server, which is busy
    // with the held request.
    Status second = run_install(other.base(), dir, true, false, InstallSink{tx, {}}, deps());
    EXPECT_EQ(second.error(), install_running_text(dir));
    EXPECT_EQ(second.error(), "Another install into " + dir.string() + " is running. Wait for it to finish, then try again.");
    EXPECT_EQ(rel.hits("/app.zip"), 1u);  // only the first run's
    EXPECT_EQ(rel.hits("/python.zip"), 1u);

    // The held answer must be let go before the join, or the first run would wait for it and the
    // join would not return. The join also makes it sound to read first.
    rel.server.release();
    runner.join();
    ASSERT_TRUE(first.ok()) << first.error();
    for (const auto& p : rel.manifest.parts) EXPECT_EQ(read_file(part_marker_path(dir, p.name)), p.sha256);
    // The lock went with the first run.
    EXPECT_TRUE(run(false, deps()).first.ok());
}

TEST_F(Install, ALockHeldByAnotherProcessIsRespected) {
    rel.standard("0.2.0");
    // The child opens the folder to lock it, so it has to exist before the fork.
    fs::create_directories(dir);
    // One pipe tells the parent that the lock is taken, the other tells the child to exit;
    // together they fix the order without sleeping.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!::write(from_child[1], &c, 1);
        (void)!::read(to_child[0], &c, 1);  // until the parent is done
        ::_exit(0);
    }
    char c = 0;
    // Blocks until the child has tried the lock, so the run below cannot start too early.
    ASSERT_EQ(::read(from_child[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(run(true, deps()).first.error(), install_running_text(dir));
    EXPECT_EQ(rel.hits("/app.zip"), 0u);
    (void)!::write(to_child[1], "x", 1);
    // The child's lock goes when its descriptor closes at exit, so the child is waited for before
    // the last run expects a free folder.
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(run(true, deps()).first.ok());
}

// Each case drains twice: progress alone must leave the window open, and only then does the final
// event decide whether it closes and whether a program is launched.
TEST(SetupWindow, AFinishedRunStartsTheProgramAndAFailedOneKeepsTheWindow) {
    struct Case {
        const char* why;
        SetupEvent last;
        bool closes, launches;
    } cases[] = {
        {"finished", ev::Finished{"/opt/Q/Quillmoor"}, true, true},
        {"failed", ev::Failed{"It broke."}, false, false},
    };
    for (const auto& c : cases) {
        SetupApp app;
        auto [tx, rx] = make_channel<SetupEvent>();
        app.events = std::move(rx);
        app.stage = setup_stage::Progress{"Starting", 0, 0};
        tx.send(ev::Progress{"Downloading part 1 of 3", 5, 10});
        SetupFrame f = drain_setup_events(app);
        EXPECT_FALSE(f.close) << c.why;
        tx.send(c.last);
        f = drain_setup_events(app);
        EXPECT_EQ(f.close, c.closes) << c.why;
        EXPECT_EQ(f.launch.has_value(), c.launches) << c.why;
    }
}
