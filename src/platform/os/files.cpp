// Whole-file reads and writes over POSIX descriptors (close-on-exec everywhere).
#include "platform/os/files.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <sys/random.h>
#include <vector>
#include "platform/os/fd.h"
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

// Callers pass errno as it stands right after the failed call, before another call can change it.
Err errno_err(int e) { return Err{os_error_text(e)}; }

Status write_fd_all(int fd, std::string_view bytes) {
    // Relies on write_fd leaving errno as the failed write set it.
    if (!write_fd(fd, bytes.data(), bytes.size())) return errno_err(errno);
    return ok_status();
}

}  // namespace

// A write may take fewer bytes than asked: if 4 of 10 are taken, the next round offers the other
// 6. When this returns false, part of the data may already be in the file.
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

namespace {

// What a stamp describes depends on the caller's stat call: read_all_limited stamps the file it
// opened, reached through any link, while stamp_of and stamp_in stamp a link itself, with
// `regular` false.
Stamp stamp_from(const struct stat& st) {
    Stamp s;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.regular = S_ISREG(st.st_mode);
    return s;
}

}  // namespace

// Compares the whole message, so it recognises an error only while nobody has added words to it.
bool is_misshapen(const std::string& error) { return error == kNotAFileText || error == kTooLargeText; }

Result<std::string> read_all_limited(const fs::path& path, std::size_t max_bytes, Stamp* stamp) {
    // Non-blocking: opening a pipe for reading would otherwise wait for a writer for ever.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return errno_err(errno);
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks, the stamp and the bytes all concern
    // one file even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return errno_err(errno);
    // A folder can be opened for reading, so it is refused here, with the system's own error and
    // not one that is_misshapen() recognises.
    if (S_ISDIR(st.st_mode)) return errno_err(EISDIR);
    if (!S_ISREG(st.st_mode)) return Err{kNotAFileText};
    // Taken before the first read, so that a write during the read is not hidden behind a stamp
    // newer than the bytes. It is also filled in when the read then fails.
    if (stamp) *stamp = stamp_from(st);
    std::string out;
    if (st.st_size > 0) {
        // Refuses a file known to be too long before any memory is reserved for it.
        if (static_cast<uint64_t>(st.st_size) > max_bytes) return Err{kTooLargeText};
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno_err(errno);
        }
        if (n == 0) break;
        // A file that grows while it is read (or a /proc file, which says size 0) is bounded too.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return Err{kTooLargeText};
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<Stamp> stamp_in(const Folder& dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return stamp_from(st);
}

Result<std::string> read_all(const fs::path& path) {
    // The cast turns -1 into the largest size_t, which amounts to no limit.
    return read_all_limited(path, static_cast<std::size_t>(-1));
}

std::optional<Stamp> stamp_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return stamp_from(st);
}

// Empties the file in place before writing, so a reader can see it half written and a failure
// loses the old content. replace_in() avoids both.
Status write_all(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_err(errno);
    Status s = write_fd_all(fd, bytes);
    // Some file systems report a failed write only at close. An earlier write error takes
    // precedence.
    if (::close(fd) != 0 && s) return errno_err(errno);
    return s;
}

Status sync_path(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno_err(errno);
    int r;
    do {
        r = ::fsync(fd);
    } while (r != 0 && errno == EINTR);
    // Saved now, because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    // Some file systems cannot flush a folder; the rename is then as durable as they allow.
    if (r != 0 && e != EINVAL && e != EROFS) return errno_err(e);
    return ok_status();
}

// --- folders --------------------------------------------------------------------------------

Result<Folder> Folder::open(const fs::path& dir) {
    // The parent of a bare file name is an empty path, so replace_via_part("a.txt") ends up in the
    // current folder.
    const fs::path at = dir.empty() ? fs::path(".") : dir;
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_err(errno);
    return Folder(fd, at);
}

Result<Folder> Folder::open_sub(const std::string& name, bool create) const {
    // A folder that already exists is fine. If the name belongs to a file instead, the openat
    // below reports it, as it asks for a folder.
    if (create && ::mkdirat(fd_, name.c_str(), 0755) != 0 && errno != EEXIST) return errno_err(errno);
    int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_err(errno);
    // The path is only joined text: file operations go through the descriptor, which stays on the
    // same folder even if that is renamed.
    return Folder(fd, path_ / name);
}

std::vector<std::string> Folder::names() const {
    std::vector<std::string> out;
    // Opened anew, because closedir() closes the descriptor it was given and a duplicate would
    // share its reading position with fd_. A folder that cannot be listed gives the same empty
    // list as an empty one.
    int listing = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return out;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return out;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        // Copied here, as the next readdir() may overwrite the entry.
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

// The source is left with -1, so its destructor closes nothing.
Folder::Folder(Folder&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

Folder& Folder::operator=(Folder&& o) noexcept {
    // Without this test, assigning a folder to itself would close the descriptor it goes on using.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

Folder::~Folder() {
    if (fd_ >= 0) ::close(fd_);
}

// --- temporaries ----------------------------------------------------------------------------

namespace {

// temp_name() builds names from these parts and is_temp_name() recognises them by the same parts.
// After a change, remove_stale_temps() no longer knows leftovers of the former shape.
constexpr std::string_view kTempMarker = ".quillmoor-", kTempEnd = ".part";
constexpr std::size_t kTempDigits = 16;

std::string random_hex_digits() {
    uint64_t r = 0;
    std::size_t got = 0;
    auto* p = reinterpret_cast<unsigned char*>(&r);
    // getrandom may deliver fewer bytes than asked, so the loop fills the rest.
    while (got < sizeof r) {
        ssize_t n = ::getrandom(p + got, sizeof r - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No random source: time and a counter still differ between writers.
            static std::atomic<uint64_t> counter{0};
            r ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ counter.fetch_add(0x9e3779b97f4a7c15ULL);
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    char out[kTempDigits + 1];
    // Padded with zeros to exactly kTempDigits digits, the length is_temp_name() counts on: 0x1f
    // becomes 000000000000001f.
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(r));
    return out;
}

std::chrono::system_clock::time_point written_at(const struct stat& st) {
    auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // The cast is needed where the system clock ticks more coarsely than nanoseconds.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// Opens `name` in the folder for a removal: a regular file, never followed through a link, never
// waited on. Read and write: some network file systems grant an exclusive lock only to a writer.
UniqueFd open_for_removal(const Folder& dir, const std::string& name, struct stat& st) {
    UniqueFd fd(::openat(dir.fd(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // The early return closes a descriptor that was opened on something unsuitable, so callers
    // need only test for a negative one. On success `st` is what unlink_same() compares with.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

// Unlinks `name` when it still is the file that `st` describes (it was not replaced meanwhile).
bool unlink_same(const Folder& dir, const std::string& name, const struct stat& st) {
    struct stat now {};
    if (::fstatat(dir.fd(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // The caller must still hold the file open: its inode number cannot be given to a new file
    // until then, so equal numbers mean the same file.
    if (now.st_ino != st.st_ino || now.st_dev != st.st_dev) return false;
    return ::unlinkat(dir.fd(), name.c_str(), 0) == 0;
}

}  // namespace

std::string random_part() { return random_hex_digits(); }

// For "a.txt" this gives a name such as .a.txt.quillmoor-0123456789abcdef.part.
std::string temp_name(const std::string& name) {
    return "." + name + std::string(kTempMarker) + random_hex_digits() + std::string(kTempEnd);
}

bool is_temp_name(std::string_view name) {
    const std::size_t tail = kTempMarker.size() + kTempDigits + kTempEnd.size();
    // The tail is 11 + 16 + 5 = 32 characters, so the shortest match has 34: the leading dot, one
    // character of the real name and the tail.
    if (name.size() < 2 + tail || name[0] != '.') return false;
    std::string_view t = name.substr(name.size() - tail);
    if (t.substr(0, kTempMarker.size()) != kTempMarker || t.substr(t.size() - kTempEnd.size()) != kTempEnd) return false;
    std::string_view digits = t.substr(kTempMarker.size(), kTempDigits);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Writes a temporary in the same folder and renames it over `name`, so a reader finds either the
// whole old content or the whole new one. It has to be the same folder because a rename cannot
// cross file systems.
Status replace_in(const Folder& dir, const std::string& name, std::string_view bytes, Durable durable, Stamp* written) {
    std::string part;
    UniqueFd fd;
    for (int attempt = 0; attempt < 8 && fd.get() < 0; ++attempt) {
        part = temp_name(name);
        // O_EXCL makes a name already taken fail with EEXIST, which leads to another random name;
        // other errors end the attempt. `fd` is still empty when assigned, so no close() disturbs
        // errno before the test below.
        fd = UniqueFd(::openat(dir.fd(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0 && errno != EEXIST) return errno_err(errno);
    }
    if (fd.get() < 0) return errno_err(EEXIST);
    // Held until the file has its final name: a clean-up in another copy leaves it alone.
    (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
    Status s = write_fd_all(fd.get(), bytes);
    // The bytes are flushed before the rename; otherwise a crash could leave the final name on a
    // file whose content never reached the disk.
    if (s && durable == Durable::yes) {
        int r;
        do {
            r = ::fsync(fd.get());
        } while (r != 0 && errno == EINTR);
        if (r != 0) s = errno_err(errno);
    }
    struct stat st {};
    // Taken from the descriptor before the rename, so the stamp describes these bytes even if
    // another writer replaces `name` straight afterwards.
    if (s && written && ::fstat(fd.get(), &st) != 0) s = errno_err(errno);
    if (s && ::renameat(dir.fd(), part.c_str(), dir.fd(), name.c_str()) != 0) s = errno_err(errno);
    // The error text is already in `s`, so the unlink cannot change what is reported.
    if (!s) {
        ::unlinkat(dir.fd(), part.c_str(), 0);
        return s;
    }
    if (written) *written = stamp_from(st);
    fd.reset();  // lets go of the lock, now that the file has its final name
    if (durable == Durable::no) return s;
    int r;
    do {
        // Flushing the folder makes the rename itself last. An error from here on comes after the
        // new content has taken its place.
        r = ::fsync(dir.fd());
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno != EINVAL && errno != EROFS) return errno_err(errno);
    return s;
}

Status replace_via_part(const fs::path& path, std::string_view bytes, Durable durable) {
    Result<Folder> dir = Folder::open(path.parent_path());
    if (!dir) return Err{dir.error()};
    return replace_in(*dir, path.filename().native(), bytes, durable);
}

std::size_t remove_stale_temps(const Folder& dir, std::chrono::seconds quiet) {
    std::vector<std::string> names = dir.names();
    std::erase_if(names, [](const std::string& n) { return !is_temp_name(n); });
    std::size_t removed = 0;
    const auto now = std::chrono::system_clock::now();
    for (const std::string& name : names) {
        struct stat st {};
        UniqueFd fd = open_for_removal(dir, name, st);
        // With `quiet` at 3600 s, a file written 600 s ago stays. One dated in the future has a
        // negative age and stays too.
        if (fd.get() < 0 || now - written_at(st) < quiet) continue;
        // A writer holds its lock until the file has its final name.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        // `fd` lives to the end of this round, so both the lock and the inode number hold during
        // the unlink.
        if (unlink_same(dir, name, st)) ++removed;
    }
    return removed;
}

namespace {

// Maps a path, exactly as spelled, to the open descriptor whose shared lock protects the file. The
// mutex guards the map, as several threads may hold and let go.
struct Holds {
    std::mutex m;
    std::map<std::string, int> fds;
};

Holds& holds() {
    static auto* h = new Holds;  // never destroyed: workers may let go at exit
    return *h;
}

}  // namespace

namespace {

void keep_held(const fs::path& path, int fd) {
    if (fd < 0) return;
    // Shared, so several holders can coexist while the exclusive lock that remove_unheld() asks
    // for is denied. If a remover already has that lock, nothing is held and the caller is not
    // told.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    Holds& h = holds();
    std::lock_guard<std::mutex> lock(h.m);
    // emplace leaves an existing entry alone, so the old descriptor is swapped by hand. The new
    // lock is already taken by then, so holding the same file again leaves no gap.
    auto [at, fresh] = h.fds.emplace(path.native(), fd);
    if (!fresh) {
        ::close(at->second);
        at->second = fd;
    }
}

}  // namespace

void hold(const fs::path& path) { keep_held(path, ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)); }

void hold(const Folder& dir, const std::string& name) {
    // The key is the joined path, so let_go() needs the folder's path and the name joined the same
    // way.
    keep_held(dir.path() / name, ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

void let_go(const fs::path& path) {
    Holds& h = holds();
    std::lock_guard<std::mutex> lock(h.m);
    auto at = h.fds.find(path.native());
    if (at == h.fds.end()) return;
    ::close(at->second);
    // Closing the descriptor gave up its lock; the entry must go too, or a later hold() would
    // close a number that may by then belong to another file.
    h.fds.erase(at);
}

bool remove_unheld(const Folder& dir, const std::string& name, std::chrono::system_clock::time_point before) {
    struct stat st {};
    UniqueFd fd = open_for_removal(dir, name, st);
    // A file written exactly at `before` is kept.
    if (fd.get() < 0 || written_at(st) >= before) return false;
    // Fails for a file held by this process too, since flock locks belong to each separate open of
    // a file.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
    return unlink_same(dir, name, st);
}

// Does not look at locks, unlike remove_unheld(), so a held file goes as well. A name that is
// already gone counts as removed.
bool remove_in(const Folder& dir, const std::string& name) {
    if (::unlinkat(dir.fd(), name.c_str(), 0) == 0) return true;
    return errno == ENOENT;
}

Status make_dirs(const fs::path& dir) {
    std::error_code ec;
    // Folders that already exist are no error, so this can be called before each write.
    fs::create_directories(dir, ec);
    if (ec) return Err{ec.message()};
    return ok_status();
}

}  // namespace qm::files
