// Whole-file reads and writes, and the ".part then rename" replacement for files that hold the
// user's work. Errors are the operating system's text.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::files {

namespace fs = std::filesystem;

// What a file of ours looked like when it was read or written: a later look that differs means
// someone else replaced or changed it meanwhile.
struct Stamp {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0;
    bool regular = false;  // a regular file, not a folder, link, pipe or device
    bool operator==(const Stamp&) const = default;
};

// The texts of a read refused for what the file is rather than for a system error: the name is
// taken by something that is not a file of ours (a pipe, a device) or is far larger than ours get.
inline constexpr const char* kNotAFileText = "Not a regular file";
inline constexpr const char* kTooLargeText = "File too large";
// Whether a read's error is one of those two: the file is damaged, not unreadable.
bool is_misshapen(const std::string& error);

// The whole file as bytes. Only a regular file is read: the open never waits (a pipe or a device
// in the place of a file is refused at once), and a file larger than max_bytes is refused before
// or while it is read. `stamp`, when given, receives what the file looked like.
Result<std::string> read_all_limited(const fs::path& path, std::size_t max_bytes, Stamp* stamp = nullptr);
// The same without a size bound, for files that are not ours (/proc, test scripts).
Result<std::string> read_all(const fs::path& path);
// What the file at `path` looks like now (links not followed); nothing when it is not there.
std::optional<Stamp> stamp_of(const fs::path& path);
class Folder;
// The same for `name` in an open folder.
std::optional<Stamp> stamp_in(const Folder& dir, const std::string& name);
// Creates or truncates the file and writes the bytes (in place).
Status write_all(const fs::path& path, std::string_view bytes);

// An open folder. Every create, replace and remove at a name in it goes through this handle, so
// a folder swapped for a link after it was opened cannot send the write anywhere else. Opening
// follows a link to the folder itself: a folder the user linked works as the one it points to.
class Folder {
public:
    static Result<Folder> open(const fs::path& dir);
    // The names of the folder's entries ("." and ".." left out); empty when it cannot be read.
    std::vector<std::string> names() const;
    // A folder inside this one, made when missing (mode 0755).
    Result<Folder> open_sub(const std::string& name, bool create) const;
    Folder(Folder&&) noexcept;
    Folder& operator=(Folder&&) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();
    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

private:
    Folder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    fs::path path_;
};

// Writes a temporary file of this writer's own in the folder (named by temp_name, locked while it
// is written), flushes it to the disk, moves it over `name` and flushes the folder. On failure the
// old file stays whole and the temporary is removed, so a full disk, a power cut or a second
// writer never leaves a partial or mixed file at the name. Durable::no leaves out both flushes,
// for files that are remade when lost (the rename still means a reader sees the old file or the
// new one, never a part). `written`, when given, receives the new file's stamp.
enum class Durable : bool { no, yes };
Status replace_in(const Folder& dir, const std::string& name, std::string_view bytes, Durable durable = Durable::yes,
                  Stamp* written = nullptr);
// replace_in through the folder of `path`.
Status replace_via_part(const fs::path& path, std::string_view bytes, Durable durable = Durable::yes);
// Flushes a file's or a folder's data to the disk (fsync).
Status sync_path(const fs::path& path);
// Creates the folder and its missing parents.
Status make_dirs(const fs::path& dir);
// Writes every byte to the descriptor, retrying short writes and EINTR; false with errno set.
bool write_fd(int fd, const char* data, std::size_t n);

// The name of a new temporary for `name`: ".NAME.quillmoor-R.part" with R sixteen random
// hexadecimal digits, a name no one gives a file of their own. The map engine names its
// temporaries the same way and locks them the same way while it writes.
std::string temp_name(const std::string& name);
// Sixteen random lower-case hexadecimal digits, as in a temporary's name.
std::string random_part();
// Whether `name` has that form.
bool is_temp_name(std::string_view name);
// Removes the temporaries (is_temp_name) in the folder that no writer holds and that were last
// written more than `quiet` ago; nothing else, and never through a link. Returns how many went.
std::size_t remove_stale_temps(const Folder& dir, std::chrono::seconds quiet = std::chrono::minutes(10));
// Keeps a shared lock on the file until let_go (or the end of this process), so that every copy
// of the program sees it in use; see remove_unheld.
void hold(const fs::path& path);
// The same for `name` in an open folder; let_go takes the folder's path joined with the name.
void hold(const Folder& dir, const std::string& name);
void let_go(const fs::path& path);
// Removes the file `name` in the folder when it is a regular file (not a link) last written
// before `before` that no process holds; true when it was removed. Where locks cannot be had the
// file stays.
bool remove_unheld(const Folder& dir, const std::string& name, std::chrono::system_clock::time_point before);
// Removes `name` in the folder unless it is a folder; true when it is gone.
bool remove_in(const Folder& dir, const std::string& name);
// strerror text of an errno value, as one sentence fragment ("No such file or directory").
std::string os_error_text(int err);

}  // namespace qm::files
