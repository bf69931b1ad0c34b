// Shared by the fuzz entries: a property that must hold (a broken one ends the process so that
// libFuzzer keeps the input), and a scratch folder of the process's own in memory.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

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
    struct Dir {
        std::filesystem::path path;
        explicit Dir(const char* what) {
            std::error_code ec;
            std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
            path = base / ("qm-fuzz-" + std::string(what) + "-" + std::to_string(getpid()));
            std::filesystem::remove_all(path, ec);
            std::filesystem::create_directories(path, ec);
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static Dir dir(what);
    return dir.path;
}

inline std::string_view bytes_of(const uint8_t* data, size_t size) {
    return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace qm::fuzz
