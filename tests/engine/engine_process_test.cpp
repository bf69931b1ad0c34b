// The engine process: argument vectors, environment, the output-line protocol and failures,
// run against a small scripted engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include <turbojpeg.h>

#include "engine/runner.h"
#include "engine/engine_fixture.h"

namespace qm {
namespace {

using testing::ScriptedEngine;
using testing::slurp;
using testing::spit;
using testing::TempDir;

struct ArgCase {
    const char* name;
    JobKind kind;
    std::vector<std::string> tail;  // after engine.py, word, photo, work
};

job::Maps maps(std::vector<std::string> only, std::string note, bool denoise, bool translucency) {
    return job::Maps{std::move(only), std::move(note), denoise, translucency};
}

job::Export exp(fs::path layers, fs::path out, float stops, std::array<float, 3> white) {
    return job::Export{std::move(layers), std::move(out), stops, white};
}

TEST(EngineRun, ArgumentVectorsReachTheEngineOneByOne) {
    ScriptedEngine e;
    fs::path layers = e.work / "layers_1.bin";
    fs::path out = e.dir.path / "photos" / "Relit" / "My photo_relit.jpg";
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
        if (std::holds_alternative<job::Export>(c.kind)) spit(layers, "totals");
        Result<std::string> r = run_engine_job(e.root, e.photo, e.work, c.kind, std::nullopt, nullptr);
        ASSERT_TRUE(r.ok()) << r.error();
        std::vector<std::string> want = {(e.root / "engine/engine.py").string(), job_command_word(c.kind),
                                         e.photo.string(), e.work.string()};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(e.call()["argv"].get<std::vector<std::string>>(), want);
        EXPECT_EQ(engine_arguments(e.root, e.photo, e.work, c.kind), want);
    }
    EXPECT_FALSE(fs::exists(layers)) << "the layers file is deleted after an export";
}

struct ProtocolCase {
    const char* name;
    std::string out;
    std::vector<std::string> progress;
    bool ok;
    std::string text;
};

TEST(EngineRun, LineProtocol) {
    ScriptedEngine e;
    std::string long_text(20000, 'x');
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
    };
    for (const ProtocolCase& c : cases) {
        SCOPED_TRACE(c.name);
        e.script(c.out);
        std::vector<std::string> seen;
        Result<std::string> r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt,
                                               [&](std::string t) { seen.push_back(std::move(t)); });
        EXPECT_EQ(seen, c.progress);
        ASSERT_EQ(r.ok(), c.ok);
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.text);
    }
}

TEST(EngineRun, EnvironmentOfEachKindOfJob) {
    setenv("TESSARY_SERVER", "http://127.0.0.1:9/", 1);
    setenv("TESSARY_KEY", "inherited-key", 1);
    setenv("TESSARY_VERSION", "9.9.9", 1);
    ServicePair creds{"http://127.0.0.1:4000", "secret-key"};
    {
        ScriptedEngine dev;
        dev.script("DONE ok\n");
        ASSERT_TRUE(run_engine_job(dev.root, dev.photo, dev.work, job::Prepare{}, creds, nullptr).ok());
        auto env = dev.call()["env"];
        EXPECT_TRUE(env["TESSARY_SERVER"].is_null()) << "never passed to other jobs";
        EXPECT_TRUE(env["TESSARY_KEY"].is_null());
        EXPECT_EQ(env["TESSARY_VERSION"], "9.9.9") << "an inherited version stays";
        EXPECT_EQ(env["HF_HUB_DISABLE_SYMLINKS_WARNING"], "1");
        EXPECT_TRUE(env["PYTHONPATH"].is_null()) << "development copies change nothing";
        EXPECT_EQ(dev.call()["stdin"], "");

        ASSERT_TRUE(run_engine_job(dev.root, dev.photo, dev.work, maps({}, "", false, false), creds, nullptr).ok());
        env = dev.call()["env"];
        EXPECT_EQ(env["TESSARY_SERVER"], "http://127.0.0.1:4000");
        EXPECT_EQ(env["TESSARY_KEY"], "secret-key");
        EXPECT_EQ(env["TESSARY_VERSION"], "0.2.0");

        ASSERT_TRUE(run_engine_job(dev.root, dev.photo, dev.work, maps({}, "", false, false), std::nullopt, nullptr).ok());
        env = dev.call()["env"];
        EXPECT_TRUE(env["TESSARY_SERVER"].is_null());
        EXPECT_TRUE(env["TESSARY_KEY"].is_null());
    }
    {
        // Only the installed runtime drops PYTHONHOME (a development venv would break without it).
        setenv("PYTHONHOME", "/nowhere", 1);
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
}

TEST(EngineRun, ChildGetsOnlyItsOwnDescriptorsAndTheLog) {
    ScriptedEngine e;
    spit(e.work / "engine.log", "an older job's long log that must go away\n");
    spit(e.work / "stderr.txt", "Traceback: boom\n");
    e.script("DONE ok\n");
    // Whatever the test runner itself left open may be inherited; nothing of ours may be.
    std::map<std::string, std::string> before;
    for (const auto& d : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        before[d.path().filename().string()] = fs::read_symlink(d.path(), ec).string();
    }
    ASSERT_TRUE(run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr).ok());
    EXPECT_EQ(slurp(e.work / "engine.log"), "Traceback: boom\n");
    auto fds = e.call()["fds"];
    EXPECT_EQ(fds["0"], "/dev/null");
    EXPECT_EQ(fds["2"], (e.work / "engine.log").string());
    EXPECT_EQ(fds["1"].get<std::string>().rfind("pipe:", 0), 0u);
    for (auto it = fds.begin(); it != fds.end(); ++it) {
        int fd = std::stoi(it.key());
        if (fd <= 2) continue;
        std::string target = it.value();
        if (target.rfind("/proc/", 0) == 0 || target.ends_with("call.json")) continue;  // the engine's own
        auto was = before.find(it.key());
        EXPECT_TRUE(was != before.end() && was->second == target) << "leaked fd " << fd << " " << target;
    }
}

TEST(EngineRun, FailuresBeforeAndAtStart) {
    ScriptedEngine e;
    fs::path layers = e.work / "layers_2.bin";
    spit(layers, "totals");
    auto r = run_engine_job(std::nullopt, e.photo, e.work, exp(layers, "/tmp/x.jpg", 0, {1, 1, 1}), std::nullopt, nullptr);
    EXPECT_EQ(r.error(), engine_missing_text);
    EXPECT_TRUE(fs::exists(layers)) << "no process started: the layers file stays";

    fs::remove(e.root / "engine/.venv/bin/python");
    r = run_engine_job(e.root, e.photo, e.work, job::Prepare{}, std::nullopt, nullptr);
    EXPECT_EQ(r.error(), "The engine could not be started (No such file or directory). Installing the app again repairs it.");

    spit(e.dir.path / "blocker", "a file where a folder should be");
    r = run_engine_job(e.root, e.photo, e.dir.path / "blocker" / "work", job::Prepare{}, std::nullopt, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Not a directory");
}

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

TEST(EngineRoot, SearchOrderAndInstalledCopy) {
    TempDir t;
    spit(t.path / "dev/engine/engine.py", "");
    fs::create_directories(t.path / "dev/photos/deep");
    spit(t.path / "bin/Quillmoor", "");
    spit(t.path / "inst/engine/engine.py", "");
    spit(t.path / "inst/Quillmoor", "");

    EXPECT_EQ(find_engine_root_from(t.path / "bin/Quillmoor", t.path / "dev/photos/deep"), t.path / "dev");
    EXPECT_EQ(find_engine_root_from(t.path / "inst/Quillmoor", t.path / "dev"), t.path / "inst") << "executable first";
    EXPECT_EQ(find_engine_root_from(std::nullopt, t.path / "dev"), t.path / "dev");
    EXPECT_EQ(find_engine_root_from(t.path / "bin/Quillmoor", std::nullopt), std::nullopt);

    EXPECT_FALSE(installed_dir().has_value()) << "the test's own folder holds no engine";
    EXPECT_EQ(ancestor_dirs("/a/b"), (std::vector<fs::path>{"/a/b", "/a", "/"}));
    EXPECT_EQ(ancestor_dirs("/"), (std::vector<fs::path>{"/"}));
}

TEST(EngineThumbnail, DecodesTheEnginesFileAndLeavesNothingBehind) {
    ScriptedEngine e;
    TempDir data;
    // The scripted engine copies the "photo" to the output: hand it a real JPEG.
    fs::path jpg = e.dir.path / "small.jpg";
    {
        picture::Image img{2, 3, 3, std::vector<uint8_t>(18, 200)};
        tjhandle tj = tjInitCompress();
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(tj, img.pixels.data(), 2, 0, 3, TJPF_RGB, &buf, &size, TJSAMP_444, 90, 0), 0);
        spit(jpg, std::string(reinterpret_cast<char*>(buf), size));
        tjFree(buf);
        tjDestroy(tj);
    }
    auto img = engine_thumbnail_in(e.root, data.path, jpg, 400);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->height, 3u);
    EXPECT_EQ(img->channels, 4u);
    EXPECT_TRUE(fs::is_empty(data.path / "thumbs")) << "the .part.jpg is deleted";

    EXPECT_FALSE(engine_thumbnail_in(e.root, data.path, e.dir.path / "missing.heic", 400).has_value());
    EXPECT_FALSE(engine_thumbnail_in(std::nullopt, data.path, jpg, 400).has_value());
    EXPECT_EQ(thumb_key("/a/b.heic", 400, 7), thumb_key("/a//b.heic", 400, 7));
    EXPECT_NE(thumb_key("/a/b.heic", 400, 7), thumb_key("/a/b.heic", 4096, 7));
    EXPECT_EQ(thumb_key("/a/b.heic", 400, 7).size(), 16u);
}

}  // namespace
}  // namespace qm
