// Fuzz entry for the ZIP reader and unpacker: the bytes are the archive. Whatever it holds,
// nothing is written outside the destination and nothing but plain files and folders is made.
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/os/unzip.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;

bool under(const std::string& path, const std::string& root) {
    return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

// Every thing under `box` lies in `dest` and is a plain file (0644 or 0755) or a folder.
void check_tree(const fs::path& box, const fs::path& dest) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(box, ec), end; !ec && it != end; it.increment(ec)) {
        std::string p = it->path().string();
        struct stat st {};
        QM_FUZZ_CHECK(::lstat(p.c_str(), &st) == 0);
        if (p == box.string() + "/archive.zip") continue;
        QM_FUZZ_CHECK(under(p, dest.string()) || p == dest.parent_path().string());
        QM_FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
        if (S_ISREG(st.st_mode)) QM_FUZZ_CHECK((st.st_mode & 07777) == 0644 || (st.st_mode & 07777) == 0755);
    }
    QM_FUZZ_CHECK(!ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& box = fuzz::scratch_dir("unzip");
    fs::path archive = box / "archive.zip";
    {
        std::ofstream f(archive, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Result<std::vector<zip::RawEntry>> raw = zip::read_central_directory(archive);
    if (raw)
        for (const zip::RawEntry& e : *raw) {
            std::optional<std::string> name = zip::safe_name(e.name);
            if (!name) continue;
            // A safe name is relative, has no empty, "." or ".." piece and no NUL or backslash.
            QM_FUZZ_CHECK(name->find('\0') == std::string::npos && name->find('\\') == std::string::npos);
            QM_FUZZ_CHECK(name->empty() || (name->front() != '/' && name->back() != '/'));
            std::size_t pos = 0;
            while (!name->empty() && pos <= name->size()) {
                std::size_t slash = name->find('/', pos);
                if (slash == std::string::npos) slash = name->size();
                std::string part = name->substr(pos, slash - pos);
                QM_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
                pos = slash + 1;
            }
        }
    fs::path dest = box / "out" / "dest";
    zip::UnpackOptions opt;
    opt.allow_exe = size % 2 == 0;
    uint64_t last = 0;
    opt.progress = [&](uint64_t index, uint64_t count) {
        QM_FUZZ_CHECK(index < count && index >= last);
        last = index;
    };
    Status s = zip::unpack_archive(archive, dest, opt);
    // A refused archive may leave what it wrote so far, but only inside the destination.
    check_tree(box, dest);
    if (s) {
        QM_FUZZ_CHECK(raw);
        for (const zip::RawEntry& e : *raw) {
            std::optional<std::string> name = zip::safe_name(e.name);
            QM_FUZZ_CHECK(name);
            if (e.name.empty() || e.name.back() == '/' || e.name.back() == '\\') continue;
            std::string file = name->substr(name->rfind('/') == std::string::npos ? 0 : name->rfind('/') + 1);
            if (!opt.allow_exe && file == opt.exe_name) continue;
            struct stat st {};
            QM_FUZZ_CHECK(::lstat((dest / *name).c_str(), &st) == 0 && S_ISREG(st.st_mode));
        }
    }
    std::error_code ec;
    fs::remove_all(box / "out", ec);
    return 0;
}
