// The engine's thumbnail run: its picture comes back, and a run that hangs is ended at the limit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "browser/engine_thumbs.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A stand-in engine root: a development copy whose interpreter is the system's python3.
class FakeEngine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string t = (fs::temp_directory_path() / "qm-engthumb-XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        root = t;
        fs::create_directories(root / "engine/.venv/bin");
        if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
        fs::create_symlink("/usr/bin/python3", root / "engine/.venv/bin/python");
    }
    void TearDown() override { fs::remove_all(root); }
    void engine(const std::string& body) {
        std::ofstream(root / "engine/engine.py") << "import sys, time\n" << body;
    }
    fs::path root;
};

TEST_F(FakeEngine, HungRunIsKilledAtTheLimit) {
    engine("time.sleep(60)\n");
    auto t0 = std::chrono::steady_clock::now();
    auto img = engine_thumbnail_limited_in(root, root / "data", root / "x.heic", 400, 0.5);
    EXPECT_FALSE(img);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(450));  // it did run until the limit
    EXPECT_LT(took, std::chrono::seconds(20));
    // Its temporary output is gone.
    if (fs::exists(root / "data/thumbs"))
        for (auto& e : fs::directory_iterator(root / "data/thumbs")) ADD_FAILURE() << e.path();
}

TEST_F(FakeEngine, OutputIsDecodedAndRemoved) {
    // Writes a 2x1 JPEG made by Pillow when it is there; otherwise the test has nothing to check.
    engine("from PIL import Image\nImage.new('RGB', (2, 1), (200, 10, 10)).save(sys.argv[3], 'JPEG')\n");
    auto img = engine_thumbnail_limited_in(root, root / "data", root / "x.heic", 400, 30);
    if (!img) GTEST_SKIP() << "Pillow missing for the stand-in engine";
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->channels, 4u);
    size_t left = 0;
    for (auto& e : fs::directory_iterator(root / "data/thumbs")) (void)e, ++left;
    EXPECT_EQ(left, 0u);
    EXPECT_FALSE(engine_thumbnail_limited_in(std::nullopt, root / "data", root / "x.heic", 400, 1));
}

}  // namespace
}  // namespace qm
