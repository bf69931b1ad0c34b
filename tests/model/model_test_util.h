// Small fixtures for the model tests: the temporary folder and whole-file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "model/paths.h"
#include "support/temp_dir.h"

namespace qm {

using testing::TempDir;

// Missing parent folders are made first, and an existing file is replaced whole.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// PhotoPaths whose working folder is `work` (no hashing, no network).
inline PhotoPaths paths_in(const std::filesystem::path& work) {
    PhotoPaths p;
    p.path = work.parent_path() / "photo.cr3";
    p.work = work;
    p.stem = "photo";
    p.name = "photo";
    return p;
}

}  // namespace qm
