// The engine process: argument vectors, environment, the output-line protocol and failures,
// run against a small scripted engine.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <algorithm>
#include <map>

#include "engine/engine_process.h"
#include "engine/engine_fixture.h"
#include "model/edit.h"
#include "model/edit_file.h"
#include "model/working_copy.h"
#include "model/paths.h"
#include "platform/os/files.h"
#include "support/stale_files.h"

namespace qm {
namespace {

using testing::ScriptedEngine;
using testing::slurp;
using testing::spit;
using testing::TempDir;

// Keeps a descriptor open for one block and closes it at the end, so a test can read the file back
// afterwards. O_TRUNC empties a file already there. Keep it as one local object: a copy would
// close the same descriptor number a second time.
struct UniqueFdForTest {
    int fd;
    explicit UniqueFdForTest(const fs::path& p) : fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
    ~UniqueFdForTest() { ::close(fd); }
};

// A row lists just what its kind of job adds, since the loop puts the four common arguments in
// front. An empty tail therefore means the kind passes no options at all.
struct ArgCase {
    const char* name;
    JobKind kind;
    std::vector<std::string> tail;  // after engine.py, word, photo, work
};

// Fills job::Maps by position, so the parameters must stay in the order of its fields; swapping
// the two bools would still compile and would turn on the wrong option.
job::Maps maps(std::vector<std::string> only, std::string note, bool denoise, bool translucency) {
    return job::Maps{std::move(only), std::move(note), denoise, translucency};
}

// Also filled by position: layers and out are both paths, and exchanging them would compile and
// point the export at the wrong files.
job::Export exp(fs::path layers, fs::path out, float stops, std::array<float, 3> white) {
    return job::Export{std::move(layers), std::move(out), stops, white};
}

// Runs a real child process for each row and reads back the argv that it recorded. The space in
// the photo's name and the quotes in the note must each arrive inside a single argument, which
// shows that no shell splits them on the way.
TEST(EngineRun, ArgumentVectorsReachTheEngineOneByOne) {
    ScriptedEngine e;
    fs::path layers = e.work / "layers_1.bin";
    fs::path out = e.dir.path / "photos" / "Relit" / "My photo_relit.jpg";
    // The vectors are compared in order, so the order of options is fixed: translucency, denoise,
    // only, note. An empty list or note adds no option. For the rounding rows, -1.005f is stored
    // as about -1.004999995 and so gives -1.00, not -1.01. 0.125 and 0.375 are stored exactly and
    // lie halfway between two results, so the even last digit wins: 0.12 and 0.38.
    std::vector<ArgCase> cases = {
        {"prepare", job::Prepare{}, {}},
        {"color", job::Color{}, {}},
        {"maps plain", maps({}, "", false, false), {}},
        {"maps full", maps({"depth", "normals"}, "keep \"the\" sky", true, false),
         {"--denoise", "--only", "depth,normals", "--note", "keep \"the\" sky"}},
        {"maps flags", maps({"translucency"}, "", true, true), {"--translucency", "--denoise", "--only", "translucency"}},
        {"export", exp(layers, out, 0.5f, {1, 0.5f, 2}),
         {layers.string(), out.string(), "--exposure=0.50", "--white=1,0.5,2"}},
        // Two decimals of the exact binary value, ties to even; gains never in exponent form.
        {"export rounding", exp(layers, out, -1.005f, {0.1f, 1e-7f, 3}),
         {layers.string(), out.string(), "--exposure=-1.00", "--white=0.1,0.0000001,3"}},
        {"export tie", exp(layers, out, 0.125f, {1, 1, 1}),
         {layers.string(), out.string(), "--exposure=0.12", "--white=1,1,1"}},
        {"export tie up", exp(layers, out, 0.375f, {1, 1, 1}),
         {layers.string(), out.string(), "--exposure=0.38", "--white=1,1,1"}},
    };
    for (const ArgCase& c : cases) {
        SCOPED_TRACE(c.name);
        e.script("DONE ok\n");
        // An export run deletes this file, so it is written again for each export row. Otherwise
        // the check after the loop would hold without the last run having deleted anything.
        if (std::holds_alternative<job::Export>(c.kind)) spit(layers, "totals");
        Result<std::string> r = run_engine_job(e.root, e.photo, e.work, c.kind, std::nullopt, nullptr);
        ASSERT_TRUE(r.ok()) << r.error();
        // Python's own argv starts with the script, so the interpreter does not appear in the
        // expected vector.
        std::vector<std::string> want = {(e.root / "engine/engine.py").string(), job_command_word(c.kind),
                                         e.photo.string(), e.work.string()};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(e.call()["argv"].get<std::vector<std::string>>(), want);
        // The same expectation is put to the function that builds the vector, so a failure of only
        // the check above points at the passing of arguments and not at their making.
        EXPECT_EQ(engine_arguments(e.root, e.photo, e.work, c.kind), want);
    }
    EXPECT_FALSE(fs::exists(layers)) << "the layers file is deleted after an export";
}

// One field serves both outcomes: text is the job's result when ok is true and its error when ok
// is false.
struct ProtocolCase {
    const char* name;
    std::string out;
    std::vector<std::string> progress;
    bool ok;
    std::string text;
};

// Each row is printed by a real child and read through the pipe, so reading, line splitting and
// the choice of the result are tested together. Progress texts are collected in the order in which
// the callback gets them.
TEST(EngineRun, LineProtocol) {
    ScriptedEngine e;
    // This text must arrive whole while the row of 100000 bytes must be cut. With the nine bytes
    // of "PROGRESS " counted, the two rows test both sides only while engine_line_cap is at least
    // 20009 and below 100009.
    std::string long_text(20000, 'x');
    // An ERROR beats a DONE on either side of it, and of two DONEs the last counts. A word needs
    // its following space and exact capitals: "PROGRESS " reports an empty text, "PROGRESS"
    // nothing. A last line without a line feed still counts. The cap covers the word too, hence
    // engine_line_cap - 9. The row with control bytes gives its length, 44 (17 + 11 + 16 for its
    // three lines), because a string built from the bare literal would end at the first NUL.
    std::vector<ProtocolCase> cases = {
        {"error after done wins", "PROGRESS one\nDONE first\nERROR second\n", {"one"}, false, "second"},
        {"error before done wins", "ERROR first\nDONE second\n", {}, false, "first"},
        {"last done", "DONE a\nDONE b\n", {}, true, "b"},
        {"word alone ignored, empty text kept", "PROGRESS\nPROGRESS \nDONE x", {""}, true, "x"},
        {"crlf and inner spaces", "PROGRESS a b  c\r\nDONE ok\r\n", {"a b  c"}, true, "ok"},
        {"nothing", "", {}, false, engine_stopped_text},
        {"other words", "hello world\nDone x\nprogress y\n", {}, false, engine_stopped_text},
        {"empty error", "DONE fine\nERROR \n", {}, false, ""},
        {"stops at a line that is not UTF-8", "PROGRESS ok\n\xff\xfe bad\nDONE hidden\n", {"ok"}, false,
         engine_stopped_text},
        {"lines longer than the buffer", "PROGRESS " + long_text + "\nDONE y\n", {long_text}, true, "y"},
        {"many lines in order", "PROGRESS 1\nPROGRESS 2\nPROGRESS 3\nDONE 3 done\n", {"1", "2", "3"}, true, "3 done"},
        {"a line over the cap keeps its first part",
         "PROGRESS " + std::string(100000, 'y') + "\nDONE z\n", {std::string(engine_line_cap - 9, 'y')}, true, "z"},
        // A NUL would cut the text where it is shown.
        {"control bytes become spaces", std::string("PROGRESS a\0b\x1b[1m\nDONE d\tone\nERROR bad\0disk\x7f\n", 44),
         {"a b [1m"}, false, "bad disk "},
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.name);
        e.script(c.out);
        std::vector<std::string> seen;
        Result<std::string> r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt,
                                               [&](std::string t) { seen.push_back(std::move(t)); });
        EXPECT_EQ(seen, c.progress);
        // Fatal, so that the next line reads the value or the error only once the kind of outcome
        // is known to match.
        ASSERT_EQ(r.ok(), c.ok);
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text);
    }
}

TEST(EngineRun, EnvironmentOfEachKindOfJob) {
    // A child inherits this process's environment, so these values show which variables a job
    // drops, keeps or replaces. Were they unset, a variable that is removed could not be told from
    // one that was never there.
    setenv("TESSARY_SERVER", "http://127.0.0.1:9/", 1);
    setenv("TESSARY_KEY", "inherited-key", 1);
    setenv("TESSARY_VERSION", "9.9.9", 1);
    ServicePair creds{"http://127.0.0.1:4000", "secret-key"};
    {
        ScriptedEngine dev;
        dev.script("DONE ok\n");
        // The pair is handed to a prepare on purpose: neither the inherited values nor the ones
        // given here may reach it.
        ASSERT_TRUE(run_engine_job(dev.root, dev.photo, dev.work, job::Prepare{}, creds, nullptr).ok());
        auto env = dev.call()["env"];
        EXPECT_TRUE(env["TESSARY_SERVER"].is_null()) << "never passed to other jobs";
        EXPECT_TRUE(env["TESSARY_KEY"].is_null());
        EXPECT_EQ(env["TESSARY_VERSION"], "9.9.9") << "an inherited version stays";
        EXPECT_EQ(env["HF_HUB_DISABLE_SYMLINKS_WARNING"], "1");
        EXPECT_TRUE(env["PYTHONPATH"].is_null()) << "development copies change nothing";
        // Empty input means the engine sees the end of its input at once, and cannot wait for
        // something typed into the terminal that started the tests.
        EXPECT_EQ(dev.call()["stdin"], "");

        ASSERT_TRUE(run_engine_job(dev.root, dev.photo, dev.work, maps({}, "", false, false), creds, nullptr).ok());
        // env is a copy taken from the previous run's record, so it has to be read again after
        // each run.
        env = dev.call()["env"];
        EXPECT_EQ(env["TESSARY_SERVER"], "http://127.0.0.1:4000");
        EXPECT_EQ(env["TESSARY_KEY"], "secret-key");
        // With a service pair, a maps run replaces the inherited 9.9.9, which the prepare above
        // had kept. The number is written out here, so this line has to change whenever the
        // version passed to the engine does.
        EXPECT_EQ(env["TESSARY_VERSION"], "0.2.0");

        // Without a pair the inherited address and key are removed as well: a maps run does not
        // fall back on what the environment happens to hold.
        ASSERT_TRUE(run_engine_job(dev.root, dev.photo, dev.work, maps({}, "", false, false), std::nullopt, nullptr).ok());
        env = dev.call()["env"];
        EXPECT_TRUE(env["TESSARY_SERVER"].is_null());
        EXPECT_TRUE(env["TESSARY_KEY"].is_null());
    }
    {
        // Only the installed runtime drops PYTHONHOME (a development venv would break without it).
        setenv("PYTHONHOME", "/nowhere", 1);
        // Lays the fixture out as an installed copy, with its interpreter, packages and model
        // under runtime/. The expected paths below are all built from that root.
        ScriptedEngine inst(true);
        inst.script("DONE ok\n");
        ASSERT_TRUE(run_engine_job(inst.root, inst.photo, inst.work, job::Color{}, std::nullopt, nullptr).ok());
        auto env = inst.call()["env"];
        EXPECT_EQ(env["PYTHONPATH"], (inst.root / "runtime/torch").string());
        EXPECT_EQ(env["PYTHONNOUSERSITE"], "1");
        EXPECT_TRUE(env["PYTHONHOME"].is_null());
        EXPECT_EQ(env["TESSARY_MODEL"], (inst.root / "runtime/model/DA3METRIC-LARGE").string());
        EXPECT_EQ(env["HF_HUB_OFFLINE"], "1");
        EXPECT_EQ(env["PYTHONDONTWRITEBYTECODE"], "1");
        EXPECT_EQ(python_command(inst.root).program, inst.root / "runtime/python/bin/python3");
    }
    // The environment belongs to the whole process, so values left here would reach the engines of
    // later tests run in it.
    for (const char* name : {"PYTHONHOME", "TESSARY_SERVER", "TESSARY_KEY", "TESSARY_VERSION"}) unsetenv(name);
}

TEST(EngineRun, ChildGetsOnlyItsOwnDescriptorsAndTheLog) {
    ScriptedEngine e;
    spit(e.work / "engine.log", "an older job's long log that must go away\n");
    spit(e.work / "stderr.txt", "Traceback: boom\n");
    e.script("DONE ok\n");
    // Whatever the test runner itself left open may be inherited; nothing of ours may be.
    std::map<std::string, std::string> before;
    // Maps each open descriptor's number to what it points at, before the run. The error code
    // keeps a descriptor that closes between being listed and being read from throwing; it is
    // noted with an empty target.
    for (const auto& d : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        before[d.path().filename().string()] = fs::read_symlink(d.path(), ec).string();
    }
    ASSERT_TRUE(run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr).ok());
    // The exact comparison shows two things: the older job's text is gone instead of being added
    // to, and the engine's error output arrived whole.
    EXPECT_EQ(slurp(e.work / "engine.log"), "Traceback: boom\n");
    auto fds = e.call()["fds"];
    EXPECT_EQ(fds["0"], "/dev/null");
    // Both go through pipes of their own: the log is written here, within its cap.
    EXPECT_EQ(fds["1"].get<std::string>().rfind("pipe:", 0), 0u);
    EXPECT_EQ(fds["2"].get<std::string>().rfind("pipe:", 0), 0u);
    // Two separate pipes keep the engine's error output from being mixed into the lines that are
    // read as its protocol.
    EXPECT_NE(fds["1"], fds["2"]);
    for (auto it = fds.begin(); it != fds.end(); ++it) {
        int fd = std::stoi(it.key());
        if (fd <= 2) continue;
        std::string target = it.value();
        if (target.rfind("/proc/", 0) == 0 || target.ends_with("call.json")) continue;  // the engine's own
        auto was = before.find(it.key());
        // Number and target must both match the snapshot. A descriptor with a number that was open
        // before but with another target counts as leaked, since the number may have been closed
        // and used again for the run.
        EXPECT_TRUE(was != before.end() && was->second == target) << "leaked fd " << fd << " " << target;
    }
}

// The boundaries between reads matter as much as the bytes: the same text cut at other places must
// give the same lines.
struct SplitCase {
    const char* name;
    std::vector<std::string> reads;  // as the pipe hands them over
    std::vector<std::string> lines;
};

// The cap counts bytes but never leaves half a character. "1234567" and a two-byte character make
// nine bytes, so the cut at eight would split the character and it goes entirely, leaving seven
// bytes. After "123456" the same character ends exactly at eight and stays. In the over-long rows
// the rest of the line is dropped up to its line feed, so the next line starts afresh.
TEST(EngineLines, SplitInOnePassWithACap) {
    // Cap 8 to keep the table readable.
    std::vector<SplitCase> cases = {
        {"lines across reads", {"ab", "c\nde", "f\r\n", "g"}, {"abc", "def", "g"}},
        {"exactly the cap", {"12345678\n"}, {"12345678"}},
        {"one over the cap", {"123456789\n", "next\n"}, {"12345678", "next"}},
        {"over the cap across reads", {"1234", "5678", "9abc", "def\nok\n"}, {"12345678", "ok"}},
        {"cut inside a character", {"1234567\xc3\xa9\n"}, {"1234567"}},
        {"cut after a whole character", {"123456\xc3\xa9" "x\n"}, {"123456\xc3\xa9"}},
        {"carriage return past the cap", {"12345678\r\n"}, {"12345678"}},
        {"last line without a line feed, capped", {"1234", "56789abc"}, {"12345678"}},
        {"empty lines", {"\n\n"}, {"", ""}},
        {"stops at a line that is not UTF-8", {"ok\n\xff\n", "never\n"}, {"ok"}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A splitter carries an unfinished line from one read to the next, so each row needs a new
        // one.
        LineSplitter split(8);
        std::vector<std::string> seen;
        auto on_line = [&](std::string_view l) { seen.emplace_back(l); };
        bool going = true;
        // A false from feed means a line was not UTF-8. Nothing may be fed after that, and finish,
        // which hands over a last line without a line feed, is left out too. In the last row
        // "never" is therefore not seen.
        for (const std::string& r : c.reads)
            if (going) going = split.feed(r, on_line);
        if (going) split.finish(on_line);
        EXPECT_EQ(seen, c.lines);
    }
}

TEST(EngineRun, AHugeLineWithoutLineFeedsIsPassedOver) {
    // A progress bar drawn with carriage returns is one long line; what follows it still counts.
    ScriptedEngine e;
    spit(e.work / "flood.txt", "stdout 20000000");
    // The leading line feed ends the flood's one long line. Without it "PROGRESS after" would be
    // joined to that line and not be recognised as a word of the protocol.
    e.script("\nPROGRESS after\nDONE ok\n");
    std::vector<std::string> seen;
    Result<std::string> r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt,
                                           [&](std::string t) { seen.push_back(std::move(t)); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "ok");
    EXPECT_EQ(seen, std::vector<std::string>{"after"});
}

TEST(EngineLog, KeepsTheFirstAndLastPart) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::string file;
    };
    // With parts of four bytes, up to eight bytes stay whole and unmarked. "abcdefghij" has ten:
    // "abcd" and "ghij" are kept and two are counted as left out. There the last part is put
    // together from two writes, "gh" from the second and "ij" from the third, so it must be
    // carried across them. In the single write of twenty bytes, both parts come from the same call
    // and twelve are left out.
    std::vector<Case> cases = {
        {"small logs stay whole", {"ab", "cd"}, "abcd"},
        {"exactly two parts", {"abcd", "efgh"}, "abcdefgh"},
        {"the middle goes", {"abcd", "efgh", "ij"}, "abcd\n[... 2 bytes of the engine's output left out here ...]\ngh" "ij"},
        {"one big write", {"0123456789abcdefghij"}, "0123\n[... 12 bytes of the engine's output left out here ...]\nghij"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path p = dir.path / "engine.log";
        {
            UniqueFdForTest fd(p);
            CappedLog log(fd.fd, 4);
            for (const std::string& w : c.writes) log.write(w);
            // finish has to run while the descriptor is still open. The end of the block then
            // closes it, before the file is read back.
            log.finish();
        }
        EXPECT_EQ(slurp(p), c.file);
    }
}

TEST(EngineLog, AFloodOfErrorOutputIsCapped) {
    ScriptedEngine e;
    const int lines = 400000;  // 6.4 MB of numbered 16-byte lines
    spit(e.work / "flood.txt", "stderr " + std::to_string(lines));
    e.script("DONE ok\n");
    ASSERT_TRUE(run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr).ok());
    std::string log = slurp(e.work / "engine.log");
    // The two kept parts plus room for the line between them, which takes about 60 bytes with a
    // count of seven digits.
    EXPECT_LE(log.size(), 2 * engine_log_part + 100);
    // Sixteen bytes are exactly one line: "line ", ten digits and the line feed. Numbering starts
    // at 0, so the last of the 400000 lines is 399999.
    EXPECT_EQ(log.substr(0, 16), "line 0000000000\n");
    EXPECT_TRUE(log.ends_with("line 0000399999\n"));
    EXPECT_NE(log.find("bytes of the engine's output left out here"), std::string::npos);
}

TEST(EngineRun, AGrandchildHoldingTheOutputDoesNotHoldTheJob) {
    // The job ends with the engine; the grandchild is still there afterwards, so nothing waited
    // for it to close the pipes.
    ScriptedEngine e;
    // The grandchild lives much longer than the engine and keeps its ends of the output pipes
    // open. A reader that waited for the end of the pipes would be held until it ended, and the
    // check below would then find it gone.
    spit(e.work / "grandchild.txt", "30");
    e.script("PROGRESS one\nDONE ok\n");
    std::vector<std::string> seen;
    Result<std::string> r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt,
                                           [&](std::string t) { seen.push_back(std::move(t)); });
    pid_t grandchild = testing::wait_for_pid_file(e.work / "grandchild.pid");
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testing::process_alive(grandchild));
    ::kill(grandchild, SIGKILL);
    // A failed ASSERT leaves the test at once, so the result is checked only after the grandchild
    // has been killed; otherwise it would stay behind.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "ok");
    EXPECT_EQ(seen, std::vector<std::string>{"one"});
    EXPECT_EQ(running_engine_processes(), 0u);
}

TEST(EngineRun, SilenceIsToldButNeverEndsTheJob) {
    ScriptedEngine e;
    spit(e.work / "sleep.txt", "1.2");
    e.script("DONE late\n");
    std::vector<long long> silent;
    QuietWatch quiet{std::chrono::milliseconds(200),
                     [&](std::chrono::milliseconds s) { silent.push_back(s.count()); }};
    Result<std::string> r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr, quiet);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "late");
    // Reports every 200 ms over 1.2 s of sleep make about five. Asking for three leaves room for a
    // busy machine. Their values grow, as in 200, 400, 600, because the silence is counted from
    // the last output and not from the last report.
    ASSERT_GE(silent.size(), 3u);
    EXPECT_GE(silent.front(), 200);
    EXPECT_TRUE(std::is_sorted(silent.begin(), silent.end())) << "each report counts from the last output";

    // An engine that answers within the interval is never called silent (the interval is long,
    // so that a slow interpreter start on a busy machine does not count).
    silent.clear();
    spit(e.work / "sleep.txt", "0");
    e.script("PROGRESS a\nDONE ok\n");
    quiet.every = std::chrono::seconds(20);
    ASSERT_TRUE(run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr, quiet).ok());
    EXPECT_TRUE(silent.empty());
}

TEST(EngineRun, FailuresBeforeAndAtStart) {
    ScriptedEngine e;
    fs::path layers = e.work / "layers_2.bin";
    spit(layers, "totals");
    // Without an engine root the job fails before there is a process. That is why the layers file
    // stays here, while an export whose engine ran and failed loses it.
    auto r = run_engine_job(std::nullopt, e.photo, e.work, exp(layers, "/tmp/x.jpg", 0, {1, 1, 1}), std::nullopt, nullptr);
    EXPECT_EQ(r.error(), engine_missing_text);
    EXPECT_TRUE(fs::exists(layers)) << "no process started: the layers file stays";

    fs::remove(e.root / "engine/.venv/bin/python");
    r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr);
    // The words in brackets are the system's own text for ENOENT, here caused by the interpreter
    // that was just removed.
    EXPECT_EQ(r.error(), "The engine could not be started (No such file or directory). Installing the app again repairs it.");

    // A plain file stands where a parent folder is needed, so the working folder cannot be made
    // and the system's text for ENOTDIR comes back as the error.
    spit(e.dir.path / "blocker", "a file where a folder should be");
    r = run_engine_job(e.root, e.photo, e.dir.path / "blocker" / "work", job::Prepare{}, std::nullopt, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory");
}

// Deletion depends on the engine having run, not on its success: the ERROR line is returned as the
// job's error, and the layers file goes all the same.
TEST(EngineRun, FailedExportStillDeletesLayers) {
    ScriptedEngine e;
    fs::path layers = e.work / "layers_3.bin";
    spit(layers, "totals");
    e.script("ERROR Could not write the file.\n");
    auto r = run_engine_job(e.root, e.photo, e.work, exp(layers, e.dir.path / "o.jpg", 0, {1, 1, 1}), std::nullopt,
                            nullptr);
    EXPECT_EQ(r.error(), "Could not write the file.");
    EXPECT_FALSE(fs::exists(layers));
}

TEST(EngineRun, AJobForAVanishedPhotoMakesNoFolderAtItsPlace) {
    ScriptedEngine e;
    // The photo's drive was unplugged: its folder is gone, and must not come back empty.
    fs::remove_all(e.photo.parent_path());
    // The working folder lies below the photo's folder, so simply creating it with its parents
    // would bring the vanished folder back. The job has to notice the missing folder before it
    // makes anything.
    auto r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("no longer at"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(e.photo.parent_path()));
}

TEST(EngineRun, NothingIsWrittenThroughALinkInTheWorkingFolder) {
    // engine.log as a link to a file elsewhere, and as a second name of it: the file stays.
    for (bool hard : {false, true}) {
        ScriptedEngine e;
        spit(e.photo, "photo");
        fs::path victim = e.dir.path / "victim.txt";
        spit(victim, "the user's own text");
        fs::create_directories(e.work);
        // The two kinds of link need different care. Opening a symbolic link for writing follows
        // it to the victim, while a hard link is the victim itself under another name, so even
        // emptying it in place would destroy the text. Both pass only if the name is given a new
        // file of its own.
        if (hard)
            fs::create_hard_link(victim, e.work / "engine.log");
        else
            fs::create_symlink(victim, e.work / "engine.log");
        spit(e.work / "stderr.txt", "engine said this\n");
        e.script("DONE ok\n");
        ASSERT_TRUE(run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr).ok()) << hard;
        EXPECT_EQ(slurp(victim), "the user's own text") << hard;
        EXPECT_FALSE(fs::is_symlink(e.work / "engine.log"));
        EXPECT_EQ(slurp(e.work / "engine.log"), "engine said this\n");
    }
    // ".tessary" or the working folder itself a link (to another disk, on purpose): it works as
    // the folder it points to, for a job and a save alike.
    for (bool tessary : {true, false}) {
        ScriptedEngine e;
        spit(e.photo, "photo");
        fs::path elsewhere = e.dir.path / "elsewhere";
        fs::create_directories(elsewhere);
        if (tessary) {
            fs::create_symlink(elsewhere, e.work.parent_path());
        } else {
            fs::create_directories(e.work.parent_path());
            fs::create_symlink(elsewhere, e.work);
        }
        e.script("DONE ok\n");
        auto r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr);
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_TRUE(save_edit(photo_paths(e.photo), Edit{}).ok());
        // When the parent is the link, the working folder is made inside the target under its
        // usual name. When the working folder is the link, the target takes its place directly.
        const fs::path real = tessary ? elsewhere / e.work.filename() : elsewhere;
        EXPECT_TRUE(fs::exists(real / "edit.json")) << tessary;
        EXPECT_TRUE(fs::exists(real / "engine.log")) << tessary;
        // The prepare noted what it was made from.
        EXPECT_TRUE(fs::exists(real / "source.json")) << tessary;
        EXPECT_FALSE(source_changed(photo_paths(e.photo)));
        spit(e.photo, "another photo");
        EXPECT_TRUE(source_changed(photo_paths(e.photo)));
    }
}

TEST(EngineRun, LeftoversOfKilledWritersGoWhenTheirFolderIsNextUsed) {
    ScriptedEngine e;
    spit(e.photo, "photo");
    e.script("DONE Saved\n");
    const fs::path relit = e.photo.parent_path() / "Relit";
    const std::string ours = ".quillmoor-0123456789abcdef.part";
    const std::vector<fs::path> stale = {e.work / (".cam.bin" + ours), e.work / (".edit.json" + ours),
                                         e.work / "layers_17.bin", relit / (".My photo_relit.jpg" + ours)};
    // The user's own files that look like temporaries, in Relit and beside the photo.
    const std::vector<fs::path> users = {relit / ".IMG_2041.JPG.2019.part", relit / ".budget.2023.part",
                                         e.photo.parent_path() / ".IMG_2041.JPG.2019.part"};
    for (const fs::path& p : stale) {
        spit(p, "left by a killed writer");
        // Set back two hours so that they do not look like files that a running writer has just
        // made.
        testing::written_ago(p, std::chrono::hours(2));
    }
    // These are just as old as the stale ones, so age alone cannot be what spares them: it has to
    // be their names, which end in .part but lack the program's own mark.
    for (const fs::path& p : users) {
        spit(p, "the user's");
        testing::written_ago(p, std::chrono::hours(2));
    }
    const fs::path layers = e.work / "layers_18.bin";  // this export's own, written now and held
    spit(layers, "totals");
    files::hold(layers);
    // An export is used because a single run then touches both folders: the working folder and,
    // through its output path, Relit.
    auto r = run_engine_job(e.root, e.photo, e.work, exp(layers, relit / "My photo_relit.jpg", 0, {1, 1, 1}),
                            std::nullopt, nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    for (const fs::path& p : stale) EXPECT_FALSE(fs::exists(p)) << p;
    for (const fs::path& p : users) EXPECT_EQ(slurp(p), "the user's") << p;
    EXPECT_FALSE(fs::exists(layers)) << "deleted after its run";
}

TEST(EngineRoot, SearchOrderAndInstalledCopy) {
    TempDir t;
    spit(t.path / "dev/engine/engine.py", "");
    fs::create_directories(t.path / "dev/photos/deep");
    spit(t.path / "bin/Quillmoor", "");
    spit(t.path / "inst/engine/engine.py", "");
    spit(t.path / "inst/Quillmoor", "");

    // Nothing at or above bin holds an engine, so the search goes on from the working folder and
    // climbs from deep through photos to dev. This and the last search below rely on no folder
    // above the temporary one holding engine/engine.py.
    EXPECT_EQ(find_engine_root_from(t.path / "bin/Quillmoor", t.path / "dev/photos/deep"), t.path / "dev");
    EXPECT_EQ(find_engine_root_from(t.path / "inst/Quillmoor", t.path / "dev"), t.path / "inst") << "executable first";
    EXPECT_EQ(find_engine_root_from(std::nullopt, t.path / "dev"), t.path / "dev");
    EXPECT_EQ(find_engine_root_from(t.path / "bin/Quillmoor", std::nullopt), std::nullopt);

    EXPECT_FALSE(installed_dir().has_value()) << "the test's own folder holds no engine";
    // The list starts with the folder itself and goes outwards, so the nearest engine is found
    // first. The root comes once: its parent is the root again, so the climb has to stop there.
    EXPECT_EQ(ancestor_dirs("/a/b"), (std::vector<fs::path>{"/a/b", "/a", "/"}));
    EXPECT_EQ(ancestor_dirs("/"), (std::vector<fs::path>{"/"}));
}

}  // namespace
}  // namespace qm
