// Safe unpacking of ZIP archives: names checked from the raw central directory, plain files and
// folders only, modes 0755 or 0644.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::zip {

namespace fs = std::filesystem;

// The relative path an entry may be written to, with "/" separators; none for a name holding a
// NUL, an absolute, drive or UNC name, or ".." climbing out. Backslashes count as separators.
std::optional<std::string> safe_name(std::string_view stored);

// One entry as the central directory stores it.
struct RawEntry {
    std::string name;      // every byte of the stored name, NULs included
    uint32_t external = 0; // external attributes (Unix mode in the high 16 bits)
    uint8_t made_by = 0;   // host system of "version made by"
};
// The entries of the central directory, in order; error for an archive it cannot read.
Result<std::vector<RawEntry>> read_central_directory(const fs::path& archive);

std::string unpack_into_error(const fs::path& dest, const std::string& os_text);
std::string unsafe_name_text();

struct UnpackOptions {
    bool allow_exe = true;  // write entries named like the program's executable
    std::string exe_name = "Quillmoor";
    std::function<void(uint64_t index, uint64_t count)> progress;  // at every 50th entry written
    // Flush what was written to the disk before returning, so that what is written next (a
    // marker that vouches for these files) never reaches the disk first.
    bool flush = false;
    // The most the files may hold in all, unpacked; 0 takes unpack_bound of the archive's size.
    // A file that unpacks to more than the archive says of it fails the same way.
    uint64_t max_bytes = 0;
};

// The default bound on what an archive of `archive_bytes` may unpack to: far more than any real
// archive of programs and models gives (they shrink to a third at most), far less than a
// crafted one that would fill the disk.
uint64_t unpack_bound(uint64_t archive_bytes);
// "Could not unpack: the files inside are far larger than the archive."
std::string too_large_text();

// Unpacks every file entry of the archive under `dest`. Folders are made only as parents of
// files; each file is written to a temporary name beside it and renamed into place.
Status unpack_archive(const fs::path& archive, const fs::path& dest, const UnpackOptions& opt);

}  // namespace qm::zip
