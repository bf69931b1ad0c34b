// Shared by the fuzz entries: a property that must hold (a broken one ends the process so that
// libFuzzer keeps the input), and a scratch folder of the process's own in memory.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

#define QM_FUZZ_CHECK(cond)                                                                    \
    do {                                                                                       \
        if (!(cond)) {                                                                         \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace qm::fuzz {

// A folder only this process uses, removed when the process ends; tmpfs when there is one.
inline const std::filesystem::path& scratch_dir(const char* what) {
    static const testing::TempDir dir("qm-fuzz-" + std::string(what), [] {
        std::error_code ec;
        return std::filesystem::path(std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "");
    }());
    return dir.path;
}

inline std::string_view bytes_of(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace qm::fuzz
