// ZIP unpacking over libzip, with the entry names taken from the raw central directory.
#include "platform/os/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <cstring>
#include <unordered_set>

#include "platform/os/files.h"

namespace qm::zip {

namespace {

// Reads a ZIP archive's list of entries straight from its bytes, then unpacks the files through
// libzip while holding libzip to that list. unpack_archive parses the central directory first,
// opens the same descriptor with libzip, adds up the declared sizes against a limit, and only then
// writes. Entries are paired by index, so the count and each visited name must agree between the
// two readings. Each file passes through name checking, parent creation, a temporary file and a
// rename. The first error ends the run, and files already renamed into place stay there.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) {
    return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Reads exactly n bytes or fails; reaching the end of the file early is a failure too. pread
// leaves the descriptor's own position unmoved, so parsing does not disturb the fd that libzip
// takes over later.
bool pread_all(int fd, void* buf, std::size_t n, uint64_t off) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<uint64_t>(r);
    }
    return true;
}

Err not_zip() { return Err{"Not a zip archive"}; }

// Leaves fd open on every path; closing it is up to the caller.
Result<std::vector<RawEntry>> read_cd_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return Err{files::os_error_text(errno)};
    uint64_t len = static_cast<uint64_t>(st.st_size);
    // 22 bytes is the size of an end record without a comment, so anything shorter cannot hold
    // one. It also keeps tail_len - 22 below from wrapping.
    if (len < 22) return not_zip();
    // The end record sits in the last 22 + 65535 bytes (its comment can be that long).
    uint64_t tail_len = std::min<uint64_t>(len, 22 + 65535);
    std::vector<unsigned char> tail(tail_len);
    if (!pread_all(fd, tail.data(), tail_len, len - tail_len)) return not_zip();
    std::size_t eocd = std::string::npos;
    // Searches backwards, so the signature nearest the end of the file wins. The decrement happens
    // in the condition: with a tail of 100 bytes i starts at 79 and the first offset tested is 78,
    // the last one where 22 bytes still fit.
    for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
        if (le32(&tail[i]) == 0x06054b50) {
            eocd = i;
            break;
        }
    }
    if (eocd == std::string::npos) return not_zip();
    uint64_t eocd_pos = len - tail_len + eocd;
    uint64_t count = le16(&tail[eocd + 10]);
    uint64_t cd_size = le32(&tail[eocd + 12]);
    uint64_t cd_off = le32(&tail[eocd + 16]);
    // A field filled with ones says that the real value did not fit, and one such field is enough
    // to take all three from the larger record.
    if (count == 0xFFFF || cd_size == 0xFFFFFFFFu || cd_off == 0xFFFFFFFFu) {
        // ZIP64: the locator just before the end record points at the larger end record.
        if (eocd_pos < 20) return not_zip();
        unsigned char loc[20];
        if (!pread_all(fd, loc, 20, eocd_pos - 20) || le32(loc) != 0x07064b50) return not_zip();
        uint64_t z64 = le64(loc + 8);
        unsigned char rec[56];
        if (!pread_all(fd, rec, 56, z64) || le32(rec) != 0x06064b50) return not_zip();
        count = le64(rec + 32);
        cd_size = le64(rec + 40);
        cd_off = le64(rec + 48);
    }
    // These values come from the archive, so they are bounded before the allocation: neither may
    // exceed the file's length, and the directory may not exceed 2 GiB.
    if (cd_size > len || cd_off > len || cd_size > (uint64_t(1) << 31)) return not_zip();
    std::vector<unsigned char> cd(cd_size);
    if (cd_size > 0 && !pread_all(fd, cd.data(), cd_size, cd_off)) return not_zip();
    // Each entry takes at least 46 bytes, which keeps reserve in proportion to the data really
    // present. A directory of 92 bytes lets a count of up to 3 through here, and the loop below
    // then refuses the third entry for lack of bytes.
    if (count > cd_size / 46 + 1) return not_zip();
    std::vector<RawEntry> out;
    out.reserve(count);
    std::size_t at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (at + 46 > cd.size() || le32(&cd[at]) != 0x02014b50) return not_zip();
        const unsigned char* h = &cd[at];
        std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        // The three variable-length fields must lie inside the directory before the name is
        // copied. With a 5-byte name and nothing else, the next header starts 51 bytes on.
        if (at + 46 + name_len + extra_len + comment_len > cd.size()) return not_zip();
        RawEntry e;
        e.made_by = h[5];
        e.external = le32(h + 38);
        e.name.assign(reinterpret_cast<const char*>(h + 46), name_len);
        out.push_back(std::move(e));
        at += 46 + name_len + extra_len + comment_len;
    }
    return out;
}

std::string zip_text(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    // The text belongs to the error object, so it is copied before zip_error_fini releases it.
    std::string t = zip_error_strerror(&e);
    zip_error_fini(&e);
    return t;
}

// zip_discard closes the archive without writing anything back, which suits one opened for
// reading, and closes the descriptor libzip took over.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

// Makes every folder of `rel` (a relative "/" path) under dest; an existing part that is not a
// real folder (a file, a link) is refused so nothing is written through it.
int make_parents(const std::string& dest, const std::string& rel, std::unordered_set<std::string>& made) {
    // For "a/b/c.txt" this makes "a", then "a/b", and returns 0 at the last part, which has no
    // slash after it. Other results are errno values.
    std::size_t pos = 0;
    for (;;) {
        std::size_t slash = rel.find('/', pos);
        if (slash == std::string::npos) return 0;
        std::string sub = rel.substr(0, slash);
        // The set is shared by all entries of one run, so a folder used by many files costs one
        // mkdir.
        if (!made.count(sub)) {
            std::string full = dest + "/" + sub;
            if (::mkdir(full.c_str(), 0755) != 0) {
                if (errno != EEXIST) return errno;
                struct stat st {};
                // lstat reports a link itself, so a link to a folder fails the next test as well.
                if (::lstat(full.c_str(), &st) != 0) return errno;
                if (!S_ISDIR(st.st_mode)) return ENOTDIR;
            }
            made.insert(sub);
        }
        pos = slash + 1;
    }
}

}  // namespace

std::optional<std::string> safe_name(std::string_view stored) {
    if (stored.find('\0') != std::string_view::npos) return std::nullopt;
    std::string s(stored);
    for (char& c : s)
        if (c == '\\') c = '/';
    if (!s.empty() && s[0] == '/') return std::nullopt;  // root, "//server/share", "\\?\"
    // "C:x" is refused as well as "C:/x", and so is a relative name whose second character is a
    // colon after a letter.
    if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
        return std::nullopt;  // a drive, with or without a root
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // With no slash left the part runs to the end, and pos then becomes size + 1, which stops the
    // loop. Empty and "." parts are dropped, so "a//./b" becomes "a/b".
    while (pos <= s.size()) {
        std::size_t slash = s.find('/', pos);
        if (slash == std::string::npos) slash = s.size();
        std::string part = s.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        // ".." removes the part before it: "a/../b" gives "b", while "a/../../b" finds nothing
        // left to remove at the second ".." and is refused.
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out.push_back('/');
        out += p;
    }
    // The result can be empty, as for "." or "a/..", so a caller that needs a file name must test
    // for that.
    return out;
}

Result<std::vector<RawEntry>> read_central_directory(const fs::path& archive) {
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err{files::os_error_text(errno)};
    auto r = read_cd_fd(fd);
    ::close(fd);
    return r;
}

std::string unpack_into_error(const fs::path& dest, const std::string& os_text) {
    return "Could not unpack into " + dest.string() + ": " + os_text;
}
std::string unsafe_name_text() { return "Could not unpack: a file had an unsafe name."; }
std::string too_large_text() { return "Could not unpack: the files inside are far larger than the archive."; }

uint64_t unpack_bound(uint64_t archive_bytes) {
    // The floor is 64 MiB, which holds for archives up to 1 MiB; one of 10 MiB gets 640 MiB. The
    // test below keeps the multiplication from overflowing.
    constexpr uint64_t floor = uint64_t(64) << 20, ratio = 64;
    if (archive_bytes > std::numeric_limits<uint64_t>::max() / ratio) return std::numeric_limits<uint64_t>::max();
    return std::max(floor, archive_bytes * ratio);
}

Status unpack_archive(const fs::path& archive, const fs::path& dest, const UnpackOptions& opt) {
    auto into = [&](int e) { return Status(Err{unpack_into_error(dest, files::os_error_text(e))}); };
    int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return into(errno);
    struct stat ast {};
    // If the size cannot be read it counts as 0, and the default bound is then the floor of
    // unpack_bound.
    const uint64_t archive_bytes = ::fstat(fd, &ast) == 0 && ast.st_size > 0 ? static_cast<uint64_t>(ast.st_size) : 0;
    auto raw = read_cd_fd(fd);
    if (!raw) {
        ::close(fd);
        return Err{"Could not unpack: " + raw.error()};
    }
    int zerr = 0;
    // On success libzip takes over fd and closes it with the archive; on failure it remains ours,
    // hence the close below.
    std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(fd, ZIP_RDONLY, &zerr));
    if (!za) {
        ::close(fd);
        return Err{"Could not unpack: " + zip_text(zerr)};
    }
    // libzip owns fd now.
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0 || static_cast<uint64_t>(count) != raw->size())
        return Err{"Could not unpack: the archive's list of files is inconsistent."};

    // The bound, checked against what the archive says before anything is written, then against
    // what each file really gives while it is written.
    const uint64_t limit = opt.max_bytes ? opt.max_bytes : unpack_bound(archive_bytes);
    std::vector<uint64_t> declared(static_cast<std::size_t>(count), 0);
    uint64_t declared_total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t zs;
        zip_stat_init(&zs);
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &zs) != 0 || !(zs.valid & ZIP_STAT_SIZE))
            return Err{"Could not unpack: " + std::string(zip_strerror(za.get()))};
        declared[static_cast<std::size_t>(i)] = zs.size;
        // Compares with what is left of the limit instead of adding first, because a huge declared
        // size could wrap the sum. With a limit of 100 and 70 already counted, a size of 40
        // exceeds the remaining 30 and is refused.
        if (zs.size > limit - std::min(limit, declared_total)) return Err{too_large_text()};
        declared_total += zs.size;
    }

    Status made = files::make_dirs(dest);
    if (!made) return Err{unpack_into_error(dest, made.error())};
    const std::string root = dest.string();
    std::unordered_set<std::string> dirs;
    std::vector<char> buf(1 << 20);

    for (zip_int64_t i = 0; i < count; ++i) {
        const RawEntry& e = (*raw)[static_cast<std::size_t>(i)];
        auto idx = static_cast<zip_uint64_t>(i);
        std::optional<std::string> name = safe_name(e.name);
        if (!name) return Err{unsafe_name_text()};
        const char* lib_name = zip_get_name(za.get(), idx, ZIP_FL_ENC_RAW);
        // Confirms that index i means the same entry in both readings; otherwise the name that was
        // checked and the data that gets written could belong to different entries.
        if (!lib_name || e.name != lib_name)
            return Err{"Could not unpack: the archive's list of files is inconsistent."};
        // Folder entries are skipped after their names are checked, so a folder that holds no
        // files in the archive is not created.
        if (!e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\')) continue;
        if (name->empty()) return Err{unsafe_name_text()};
        // Takes the last part of the cleaned name, so "bin/Quillmoor" is matched as "Quillmoor" in
        // whatever folder it sits.
        std::string file = name->substr(name->rfind('/') == std::string::npos ? 0 : name->rfind('/') + 1);
        if (!opt.allow_exe && file == opt.exe_name) continue;

        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> zf(zip_fopen_index(za.get(), idx, 0), zip_fclose);
        if (!zf) return Err{"Could not unpack: " + std::string(zip_strerror(za.get()))};

        if (int err = make_parents(root, *name, dirs)) return into(err);
        // Unix archives carry the mode; anything executable becomes 0755, the rest 0644.
        // A link entry is written as a plain file holding its target text, never as a link.
        mode_t mode = 0644;
        // Host 3 is Unix, the case in which the high 16 bits are read as a mode. 0x81ED0000 gives
        // 0100755, a regular file with execute bits, and so 0755; a link's 0120777 stays at 0644.
        uint32_t unix_mode = e.made_by == 3 ? e.external >> 16 : 0;
        if ((unix_mode & 0170000) != 0120000 && (unix_mode & 0111)) mode = 0755;
        std::string target = root + "/" + *name;
        std::string tmp = target + ".qm-unpack";
        // O_TRUNC clears a leftover from an interrupted run, and O_NOFOLLOW makes the open fail if
        // the temporary name is a link.
        int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
        if (out < 0) return into(errno);
        uint64_t written = 0;
        for (;;) {
            zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
            if (n < 0) {
                std::string why = zip_error_strerror(zip_file_get_error(zf.get()));
                ::close(out);
                ::unlink(tmp.c_str());
                return Err{"Could not unpack: " + why};
            }
            if (n == 0) break;
            written += static_cast<uint64_t>(n);
            // Checked before the write, so surplus bytes do not reach the disk. As the declared
            // sizes together fit the limit, holding each file to its own keeps the total within it
            // too.
            if (written > declared[static_cast<std::size_t>(i)]) {
                ::close(out);
                ::unlink(tmp.c_str());
                return Err{too_large_text()};
            }
            if (!files::write_fd(out, buf.data(), static_cast<std::size_t>(n))) {
                // errno is saved first because close and unlink may overwrite it.
                int err = errno;
                ::close(out);
                ::unlink(tmp.c_str());
                return into(err);
            }
        }
        int err = 0;
        // Start the write-back now; the flush at the end then mostly waits for it.
        if (opt.flush) (void)::sync_file_range(out, 0, 0, SYNC_FILE_RANGE_WRITE);
        // The mode given to open is reduced by the umask and ignored for an existing file, so it
        // is set again here.
        if (::fchmod(out, mode) != 0) err = errno;
        // A delayed write error can surface at close, so its result counts, but an earlier error
        // is kept in preference.
        if (::close(out) != 0 && !err) err = errno;
        if (err) {
            ::unlink(tmp.c_str());
            return into(err);
        }
        // The temporary file sits in the target's own folder, so the rename stays on one file
        // system and replaces an existing file in one step. A link at the target is itself
        // replaced, not followed.
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            err = errno;
            ::unlink(tmp.c_str());
            return into(err);
        }
        // i is the index in the archive, so 120 plain files report at 0, 50 and 100, while a
        // skipped entry at index 50 gives no call.
        if (opt.progress && i % 50 == 0) opt.progress(static_cast<uint64_t>(i), static_cast<uint64_t>(count));
    }
    if (opt.flush) {
        // One flush of the destination's file system covers every file, rename and folder written
        // here; flushing each file on its own costs a journal commit apiece, which for a part of
        // thousands of files is seconds.
        int dfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd < 0) return into(errno);
        int r = ::syncfs(dfd);
        int err = errno;
        ::close(dfd);
        if (r != 0) return into(err);
    }
    return ok_status();
}

}  // namespace qm::zip
