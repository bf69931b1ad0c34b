// Whole-file reads and writes, and the ".part then rename" replacement for files that hold the
// user's work. Errors are the operating system's text.
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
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
// Whether no process with this id runs on this machine (kill(pid, 0) answers ESRCH). A process
// of another user, or one that cannot be asked, counts as running.
bool process_gone(long pid);
// The writer's process id in the name of a replace_via_part temporary ("NAME.part.PID.N").
std::optional<long> part_writer(std::string_view name);
// Removes the regular files in `dir` whose name gives a writer (pid_of) that is gone and that
// were last written more than `quiet` ago: a writer on another machine sharing the folder, or in
// another process namespace, has an id that means nothing here, but it keeps writing. A folder
// that cannot be read is left as it is. Returns how many were removed.
std::size_t remove_stale_parts(const fs::path& dir, const std::function<std::optional<long>(std::string_view)>& pid_of,
                               std::chrono::seconds quiet = std::chrono::minutes(10));
// Keeps a shared lock on the file until let_go (or the end of this process), so that every copy
// of the program sees it in use; see remove_unheld.
void hold(const fs::path& path);
void let_go(const fs::path& path);
// Removes the file when it is a regular file (not a link) last written before `before` that no
// process holds; true when it was removed. Where locks cannot be had the file stays.
bool remove_unheld(const fs::path& path, std::chrono::system_clock::time_point before);
// strerror text of an errno value, as one sentence fragment ("No such file or directory").
std::string os_error_text(int err);

}  // namespace qm::files
