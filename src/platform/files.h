// Whole-file reads and writes, and the ".part then rename" replacement for files that hold the
// user's work. Errors are the operating system's text.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qm::files {

namespace fs = std::filesystem;

// The whole file as bytes.
Result<std::string> read_all(const fs::path& path);
// The whole file as bytes, refused when it is larger than max_bytes.
Result<std::string> read_all_limited(const fs::path& path, std::size_t max_bytes);
// Creates or truncates the file and writes the bytes (in place).
Status write_all(const fs::path& path, std::string_view bytes);
// Writes a temporary file of this writer's own beside path, flushes it to the disk, moves it over
// path and flushes the folder. On failure the old file stays whole and the temporary is removed,
// so a full disk, a power cut or a second writer never leaves a partial or mixed file at path.
// Durable::no leaves out both flushes, for files that are remade when lost (the rename still
// means a reader sees the old file or the new one, never a part).
enum class Durable : bool { no, yes };
Status replace_via_part(const fs::path& path, std::string_view bytes, Durable durable = Durable::yes);
// Flushes a file's or a folder's data to the disk (fsync).
Status sync_path(const fs::path& path);
// Creates the folder and its missing parents.
Status make_dirs(const fs::path& dir);
// Writes every byte to the descriptor, retrying short writes and EINTR; false with errno set.
bool write_fd(int fd, const char* data, std::size_t n);
// strerror text of an errno value, as one sentence fragment ("No such file or directory").
std::string os_error_text(int err);

}  // namespace qm::files
