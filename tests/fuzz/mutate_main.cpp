// A deterministic mutation loop for compilers without libFuzzer: runs the corpus, then mutates it
// with a fixed seed until the time is up. Usage: fuzz_info_loop SECONDS CORPUS_DIR
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// Runs the fuzz entry linked into this program first on each corpus input as it stands, then on
// randomly edited copies until the deadline passes. Each round copies a corpus string afresh and
// edits the copy, so edits do not pile up from round to round and no result is fed back into the
// corpus. The entry's return value is ignored: a finding shows by the entry ending the process.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    std::vector<std::string> corpus;
    if (argc > 2)
        for (auto& e : std::filesystem::directory_iterator(argv[2])) {
            std::ifstream f(e.path(), std::ios::binary);
            corpus.emplace_back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        }
    // One single-byte input stands in for a missing corpus, since the choice by rng() %
    // corpus.size() would divide by zero on an empty list.
    if (corpus.empty()) corpus.push_back(std::string(1, '\0'));
    for (auto& c : corpus) LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(c.data()), c.size());
    // The fixed seed repeats the same edits only if the corpus is listed in the same order, which
    // directory_iterator does not promise.
    std::mt19937_64 rng(12345);
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    uint64_t runs = 0;
    const uint32_t interesting[] = {0, 1, 7, 8, 0xFF, 0xFFFF, 0x7FFFFFFF, 0xFFFFFFFF, 0xFFFFFFF8, 24, 16 << 20};
    while (std::chrono::steady_clock::now() < end) {
        std::string s = corpus[rng() % corpus.size()];
        int edits = 1 + int(rng() % 8);
        for (int k = 0; k < edits; ++k) {
            // For a non-empty string pos is below its size; 0 for an empty one keeps the insert
            // and the resize valid.
            size_t pos = s.empty() ? 0 : rng() % s.size();
            switch (rng() % 6) {
                case 0: if (!s.empty()) s[pos] = char(rng()); break;
                case 1: if (!s.empty()) s[pos] ^= char(1u << (rng() % 8)); break;
                case 2: s.insert(pos, 1, char(rng())); break;
                case 3: if (!s.empty()) s.erase(pos, 1 + rng() % 16); break;
                case 4: {  // a 32-bit number of either byte order
                    uint32_t v = interesting[rng() % (sizeof interesting / sizeof interesting[0])];
                    bool be = rng() & 1;
                    // The number is cut off at the end of the string. As an example, 24 gives the
                    // bytes 00 00 00 18 when be is set and 18 00 00 00 otherwise.
                    for (int i = 0; i < 4 && pos + i < s.size(); ++i) s[pos + i] = char(be ? v >> (24 - 8 * i) : v >> (8 * i));
                    break;
                }
                case 5: s.resize(pos); break;
            }
        }
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        ++runs;
    }
    std::printf("%llu runs\n", static_cast<unsigned long long>(runs));
    return 0;
}
