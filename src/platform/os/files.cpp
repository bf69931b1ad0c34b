// Whole-file reads and writes over POSIX descriptors (close-on-exec everywhere).
#include "platform/os/files.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::files {

std::string os_error_text(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may not be buf.
    const char* t = strerror_r(err, buf, sizeof buf);
    return t ? std::string(t) : std::string("Unknown error");
}

namespace {

Err errno_err(int e) { return Err{os_error_text(e)}; }

Status write_fd_all(int fd, std::string_view bytes) {
    if (!write_fd(fd, bytes.data(), bytes.size())) return errno_err(errno);
    return ok_status();
}

}  // namespace

// Goes on after short writes and retries on EINTR. On false, errno still holds the cause, so read
// it before any other call; bytes already written stay in the file.
bool write_fd(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// The limit is tested on the reported size, to refuse early, and again on the bytes read, because
// a file can grow or report size 0. With max_bytes 100000, reads of 65536 and 34465 make 100001,
// which is refused; exactly 100000 passes.
Result<std::string> read_all_limited(const fs::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_err(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so the cause is saved first.
        int e = errno;
        ::close(fd);
        return errno_err(e);
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        return errno_err(EISDIR);
    }
    std::string out;
    if (st.st_size > 0) {
        if (static_cast<uint64_t>(st.st_size) > max_bytes) {
            ::close(fd);
            return Err{"The file is too large."};
        }
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return errno_err(e);
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
            ::close(fd);
            return Err{"The file is too large."};
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::string> read_all(const fs::path& path) {
    return read_all_limited(path, static_cast<std::size_t>(-1));
}

// Truncates the file in place, so a failed write leaves it cut short; replace_via_part keeps the
// old content until the new is complete.
Status write_all(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_err(errno);
    Status s = write_fd_all(fd, bytes);
    if (::close(fd) != 0 && s) return errno_err(errno);
    return s;
}

Status sync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_err(errno);
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    int e = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename is then as durable as they allow.
    if (r != 0 && e != EINVAL && e != EROFS) return errno_err(e);
    return ok_status();
}

// The order matters: the bytes are written, flushed if durable, closed, and only then renamed over
// path, so a reader finds either the old content or the new. If a step up to the rename fails, the
// temporary is deleted and path keeps its content.
Status replace_via_part(const fs::path& path, std::string_view bytes, Durable durable) {
    // Each writer gets its own name, so two copies of the program never share one temporary.
    static std::atomic<unsigned> counter{0};
    fs::path part = path;
    part += ".part." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno_err(errno);
    Status s = write_fd_all(fd, bytes);
    if (s && durable == Durable::yes) {
        int r;
        do {
            r = ::fsync(fd);
        } while (r != 0 && errno == EINTR);
        if (r != 0) s = errno_err(errno);
    }
    if (::close(fd) != 0 && s) s = errno_err(errno);
    if (s && ::rename(part.c_str(), path.c_str()) != 0) s = errno_err(errno);
    if (!s) {
        ::unlink(part.c_str());
        return s;
    }
    if (durable == Durable::no) return s;
    fs::path dir = path.parent_path();
    // Flushes the folder too, since the new name is recorded there. An error here comes after the
    // rename, so path already has the new content.
    return sync_path(dir.empty() ? fs::path(".") : dir);
}

// Signal 0 only asks whether the process exists; EPERM means it does, so ESRCH alone counts as
// gone. Zero and negative numbers would address process groups, and the cast could change values
// above INT_MAX.
bool process_gone(long pid) {
    if (pid <= 0 || pid > INT_MAX) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

namespace {

std::chrono::system_clock::time_point written_at(const struct stat& st) {
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// The whole text must be a number: 12x gives none. Ten digits are enough for INT_MAX, 2147483647.
std::optional<long> decimal(std::string_view digits) {
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    long v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
    return v;
}

}  // namespace

// Reads from the right. For list.json.part.4321.7 the 7 is dropped, 4321 is the pid, and
// list.json.part must end in .part with a name before it, so .part.4321.7 gives none.
std::optional<long> part_writer(std::string_view name) {
    // NAME.part.PID.N
    std::size_t last = name.rfind('.');
    if (last == std::string_view::npos || !decimal(name.substr(last + 1))) return std::nullopt;
    std::string_view head = name.substr(0, last);
    std::size_t dot = head.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::optional<long> pid = decimal(head.substr(dot + 1));
    head = head.substr(0, dot);
    constexpr std::string_view tag = ".part";
    if (!pid || head.size() <= tag.size() || head.substr(head.size() - tag.size()) != tag) return std::nullopt;
    return pid;
}

// Deletes a regular file only if pid_of finds a pid in its name, that process is gone, and the
// last write is at least quiet ago. The age matters in a shared folder, as another machine's pid
// means nothing here.
std::size_t remove_stale_parts(const fs::path& dir, const std::function<std::optional<long>(std::string_view)>& pid_of,
                               std::chrono::seconds quiet) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    const auto now = std::chrono::system_clock::now();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        std::optional<long> pid = pid_of(p.filename().native());
        if (!pid || !process_gone(*pid)) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (now - written_at(st) < quiet) continue;
        if (::unlink(p.c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {

// One open descriptor for each held path; its shared flock lasts as long as it stays open.
struct Holds {
    std::mutex m;
    std::map<std::string, int> fds;
};

Holds& holds() {
    static auto* h = new Holds;  // never destroyed: workers may let go at exit
    return *h;
}

}  // namespace

// Marks a file as in use with a shared lock, which makes remove_unheld's exclusive one fail.
// Failure is silent, and the file is then not held. O_NONBLOCK keeps the open from hanging on a
// pipe.
void hold(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    Holds& h = holds();
    std::lock_guard<std::mutex> lock(h.m);
    auto [at, fresh] = h.fds.emplace(path.native(), fd);
    // The new lock is in place before the old descriptor closes, so there is no gap. Holds are not
    // counted: one let_go ends them all.
    if (!fresh) {
        ::close(at->second);
        at->second = fd;
    }
}

// Closing the descriptor gives up the lock. The key is the path's text, so it must be spelled as
// it was for hold().
void let_go(const fs::path& path) {
    Holds& h = holds();
    std::lock_guard<std::mutex> lock(h.m);
    auto at = h.fds.find(path.native());
    if (at == h.fds.end()) return;
    ::close(at->second);
    h.fds.erase(at);
}

// Removes a regular file last written before the given time, unless it is locked. A hold() in this
// same process counts too, since flock belongs to the open file, not to the process.
bool remove_unheld(const fs::path& path, std::chrono::system_clock::time_point before) {
    // Read and write: some network file systems grant an exclusive lock only to a writer.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    bool removed = false;
    struct stat st {}, now {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        written_at(st) < before &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Still the same file under that name: it was not replaced while this looked at it.
        if (::lstat(path.c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev)
            removed = ::unlink(path.c_str()) == 0;
    }
    ::close(fd);
    return removed;
}

Status make_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Err{ec.message()};
    return ok_status();
}

}  // namespace qm::files
