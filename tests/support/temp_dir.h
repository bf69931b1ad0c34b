// The tests' temporary folder: a fresh folder of its own, removed with everything in it when the
// object goes, folders a test made unreadable or read-only included.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qm::testing {

class TempDir {
public:
    // `<under>/<prefix>-XXXXXX`; under the system's temporary folder unless told otherwise.
    explicit TempDir(const std::string& prefix = "qm", const std::filesystem::path& under = {})
        : path(make(prefix, under)) {}
    ~TempDir() {
        open_up(path);
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path operator/(const std::filesystem::path& rel) const { return path / rel; }

    const std::filesystem::path path;

private:
    static std::filesystem::path make(const std::string& prefix, const std::filesystem::path& under) {
        const std::filesystem::path base = under.empty() ? std::filesystem::temp_directory_path() : under;
        std::string tmpl = (base / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("no temporary folder under " + tmpl);
        return tmpl;
    }
    // Gives the owner every right on each folder again, so that removing it can reach inside.
    static void open_up(const std::filesystem::path& dir) {
        std::error_code ec;
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::directory_iterator it(dir, ec), end;
        for (; !ec && it != end; it.increment(ec))
        {
            std::error_code kind;
            if (!it->is_symlink(kind) && it->is_directory(kind)) open_up(it->path());
        }
    }
};

}  // namespace qm::testing
