// The engine's thumbnail run: its picture comes back, and a run that hangs is ended at the limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "engine/engine_fixture.h"
#include "engine/thumbnail.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedEngine;
using testing::spit;
using testing::TempDir;

// A stand-in engine root: a development copy whose interpreter is the system's python3.
class FakeEngine : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root / "engine/.venv/bin");
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
        fs::create_symlink("/usr/bin/python3", root / "engine/.venv/bin/python");
    }
    void engine(const std::string& body) {
        std::ofstream(root / "engine/engine.py") << "import sys, time\n" << body;
    }
    TempDir tmp{"qm-engthumb"};
    const fs::path root = tmp.path;
};

TEST_F(FakeEngine, HungRunIsKilledAtTheLimit) {
    // The engine starts a child of its own that ignores SIGTERM; it must end with the run.
    engine("import subprocess\n"
           "code = 'import signal, time\\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\\ntime.sleep(60)\\n'\n"
           "p = subprocess.Popen([sys.executable, '-c', code])\n"
           "open(sys.argv[3] + '.pid', 'w').write(str(p.pid))\n"
           "time.sleep(60)\n");
    auto t0 = std::chrono::steady_clock::now();
    auto img = engine_thumbnail_in(root, root / "data", root / "x.heic", 400, 2.0);
    EXPECT_FALSE(img);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(1900));  // it did run until the limit
    EXPECT_LT(took, std::chrono::seconds(20));
    // The engine's own child is gone too (once its new parent has reaped it).
    pid_t grandchild = 0;
    for (auto& e : fs::directory_iterator(root / "data/thumbs"))
        if (e.path().extension() == ".pid") std::ifstream(e.path()) >> grandchild;
    ASSERT_GT(grandchild, 0) << "the stand-in engine started no child";
    bool alive = true;
    for (int k = 0; k < 100 && alive; ++k) {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, name, state;
        alive = bool(stat >> pid >> name >> state) && state != "Z" && state != "X";
        if (alive) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(alive) << "the engine's child outlived the run";
    // Its temporary output is gone.
    for (auto& e : fs::directory_iterator(root / "data/thumbs"))
        if (e.path().extension() != ".pid") ADD_FAILURE() << e.path();
}

TEST_F(FakeEngine, OutputIsDecodedAndRemoved) {
    // Writes a 2x1 JPEG made by Pillow when it is there; otherwise the test has nothing to check.
    engine("from PIL import Image\nImage.new('RGB', (2, 1), (200, 10, 10)).save(sys.argv[3], 'JPEG')\n");
    auto img = engine_thumbnail_in(root, root / "data", root / "x.heic", 400, 30);
    if (!img) GTEST_SKIP() << "Pillow missing for the stand-in engine";
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->channels, 4u);
    size_t left = 0;
    for (auto& e : fs::directory_iterator(root / "data/thumbs")) (void)e, ++left;
    EXPECT_EQ(left, 0u);
    EXPECT_FALSE(engine_thumbnail_in(std::nullopt, root / "data", root / "x.heic", 400, 1));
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
    auto img = engine_thumbnail_in(e.root, data.path, jpg, 400, engine_thumb_limit_s);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->height, 3u);
    EXPECT_EQ(img->channels, 4u);
    EXPECT_TRUE(fs::is_empty(data.path / "thumbs")) << "the .part.jpg is deleted";

    EXPECT_FALSE(
        engine_thumbnail_in(e.root, data.path, e.dir.path / "missing.heic", 400, engine_thumb_limit_s).has_value());
    EXPECT_FALSE(engine_thumbnail_in(std::nullopt, data.path, jpg, 400, engine_thumb_limit_s).has_value());
    EXPECT_EQ(thumb_key("/a/b.heic", 400, 7), thumb_key("/a//b.heic", 400, 7));
    EXPECT_NE(thumb_key("/a/b.heic", 400, 7), thumb_key("/a/b.heic", 4096, 7));
    EXPECT_EQ(thumb_key("/a/b.heic", 400, 7).size(), 16u);
}

}  // namespace
}  // namespace qm
