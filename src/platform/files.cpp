// Whole-file reads and writes over POSIX descriptors (close-on-exec everywhere).
#include "platform/files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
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

// Turns write_fd's true or false into a Status. The reason for a failure lives only in errno, so
// it is read right here, before another call can overwrite it.
Status write_fd_all(int fd, std::string_view bytes) {
    if (!write_fd(fd, bytes.data(), bytes.size())) return errno_err(errno);
    return ok_status();
}

}  // namespace

bool write_fd(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After a short write the loop goes on with the rest: of 100 bytes with 60 taken, p moves
        // on by 60 and n drops to 40.
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

Result<std::string> read_all_limited(const fs::path& path, std::size_t max_bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno_err(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close may change errno, so the cause of the failure is kept first.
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
        // Tested before the reserve, so an oversized file costs no memory; a file of exactly
        // max_bytes passes.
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
        // The size from fstat is only a hint: a file can grow while it is read, or report 0 and
        // still have content, as those in /proc do. With a limit of 100000, a first read of 65536
        // fits, and a second of 40000 is refused before it is appended.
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
    // The largest size_t, which in effect means no limit.
    return read_all_limited(path, static_cast<std::size_t>(-1));
}

Status write_all(const fs::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno_err(errno);
    Status s = write_fd_all(fd, bytes);
    // Some file systems report a failed write only at close. An earlier write error takes
    // precedence over this one.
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

Status replace_via_part(const fs::path& path, std::string_view bytes, Durable durable) {
    // Each writer gets its own name, so two copies of the program never share one temporary.
    static std::atomic<unsigned> counter{0};
    fs::path part = path;
    // For "a.json", process 812 and a third call, this gives "a.json.part.812.2". It stays in the
    // folder of path because rename cannot cross file systems.
    part += ".part." + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
    // O_EXCL makes the open fail on a name that already exists, rather than write into that file.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno_err(errno);
    Status s = write_fd_all(fd, bytes);
    // The bytes must reach the disk before the rename, or a power cut could leave the new name on
    // missing data.
    if (s && durable == Durable::yes) {
        int r;
        do {
            r = ::fsync(fd);
        } while (r != 0 && errno == EINTR);
        if (r != 0) s = errno_err(errno);
    }
    if (::close(fd) != 0 && s) s = errno_err(errno);
    if (s && ::rename(part.c_str(), path.c_str()) != 0) s = errno_err(errno);
    // Covers a failed write, flush, close or rename alike; s already holds its text, so unlink
    // cannot disturb it.
    if (!s) {
        ::unlink(part.c_str());
        return s;
    }
    if (durable == Durable::no) return s;
    // The rename is recorded in the folder, so that is flushed too. A bare file name has an empty
    // parent, which stands for the current folder.
    fs::path dir = path.parent_path();
    return sync_path(dir.empty() ? fs::path(".") : dir);
}

Status make_dirs(const fs::path& dir) {
    std::error_code ec;
    // A folder that is already there is no error.
    fs::create_directories(dir, ec);
    if (ec) return Err{ec.message()};
    return ok_status();
}

}  // namespace qm::files
