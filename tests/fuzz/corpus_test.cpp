// Replays the kept fuzz corpus through the fuzz entry (every input once, quickly).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzCorpus, EveryKeptInputRuns) {
    std::filesystem::path dir = std::filesystem::path(QM_SOURCE_DIR) / "tests/fuzz/corpus/info";
    if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no corpus at " << dir;
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        std::ifstream f(e.path(), std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0) << e.path();
        ++n;
    }
    EXPECT_GT(n, 5u);
}
