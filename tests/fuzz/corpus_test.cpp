// Replays one kept fuzz corpus (tests/fuzz/corpus/<QM_FUZZ_CORPUS>) through its fuzz entry: every
// input once, quickly. A broken property aborts, which fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#ifndef QM_FUZZ_CORPUS
#define QM_FUZZ_CORPUS "info"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzCorpus, EveryKeptInputRuns) {
    std::filesystem::path dir = std::filesystem::path(QM_SOURCE_DIR) / "tests/fuzz/corpus" / QM_FUZZ_CORPUS;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << "no corpus at " << dir;
    std::vector<std::filesystem::path> inputs;
    for (auto& e : std::filesystem::directory_iterator(dir)) inputs.push_back(e.path());
    std::sort(inputs.begin(), inputs.end());  // the same order on every machine
    for (const auto& p : inputs) {
        std::ifstream f(p, std::ios::binary);
        std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0) << p;
    }
    EXPECT_GT(inputs.size(), 5u);
}
