// Small fixtures for the model tests: a temporary folder and whole-file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "model/paths.h"

namespace qm {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qm-model-XXXXXX").string();
        // mkdtemp overwrites the six X's in place, hence the writable buffer, and creates the
        // folder; on failure it returns null and path_ is left empty.
        char* made = ::mkdtemp(tmpl.data());
        path_ = made ? std::filesystem::path(made) : std::filesystem::path();
    }
    ~TempDir() {
        std::error_code ec;
        // Owner rights go back on first, since a test may have taken them away and removal needs
        // them. The error_code overloads keep failures from throwing out of the destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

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
