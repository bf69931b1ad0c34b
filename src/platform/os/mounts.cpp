// The mount table from /proc/self/mountinfo (cached briefly) and the network file system test.
#include "platform/os/mounts.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/os/files.h"

namespace qm::mounts {

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash without three valid octal digits after it falls through and is kept as it
        // stands. The first digit stops at 3 so that the value fits one byte: "\040" gives 0*64 +
        // 4*8 + 0 = 32, a space.
        if (s[i] == '\\' && i + 3 < s.size()) {
            char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// The pieces are views into the caller's text, so that text must outlive them. Runs of spaces give
// no empty pieces.
std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Is `prefix` a whole-component prefix of `path` (both absolute, lexically normal)?
bool covers(std::string_view point, std::string_view path) {
    // The root already ends in the slash that the last test looks for after the point, so it needs
    // its own case: in "/home" the character after "/" is 'h'.
    if (point == "/") return !path.empty() && path[0] == '/';
    if (path.size() < point.size() || path.compare(0, point.size(), point) != 0) return false;
    // The slash test keeps "/mnt/nas" from covering "/mnt/nas2", while "/mnt/nas/a" and "/mnt/nas"
    // itself pass.
    return path.size() == point.size() || path[point.size()] == '/';
}

}  // namespace

std::vector<Mount> parse_mountinfo(std::string_view text) {
    std::vector<Mount> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        auto f = split_spaces(line);
        // id parent major:minor root point options [optional...] - fstype source superoptions
        std::size_t dash = 0;
        // The number of optional fields varies, so the separator has to be searched for. Starting
        // at 6 skips the fixed fields, and 0 can then mean "not found".
        for (std::size_t k = 6; k < f.size(); ++k)
            if (f[k] == "-") {
                dash = k;
                break;
            }
        if (f.size() < 7 || dash == 0 || dash + 1 >= f.size()) continue;
        Mount m;
        // Unescaping comes after the split; done earlier, a space in a mount point would cut the
        // field in two and shift those behind it.
        m.point = unescape(f[4]);
        m.fstype = unescape(f[dash + 1]);
        if (dash + 2 < f.size()) m.source = unescape(f[dash + 2]);
        out.push_back(std::move(m));
    }
    return out;
}

// The whole type must match, case included: "fuse.sshfs" is found, a bare "fuse" is not.
bool is_network_fstype(std::string_view t) {
    static constexpr std::array<std::string_view, 16> kinds{
        "cifs",        "smb3",   "smbfs", "nfs",  "nfs4",       "9p",
        "fuse.sshfs",  "sshfs",  "fuse.gvfsd-fuse", "davfs", "fuse.davfs2", "afs",
        "ceph",        "glusterfs", "fuse.glusterfs", "fuse.rclone"};
    for (auto k : kinds)
        if (t == k) return true;
    return false;
}

// The result points into `table` and is good only while that vector lives unchanged.
const Mount* mount_of(const std::vector<Mount>& table, const std::filesystem::path& path) {
    // ".." is folded in the text alone and links are not followed, so a link leading into a share
    // counts for the mount it lies on itself.
    const std::string p = path.lexically_normal().native();
    const Mount* best = nullptr;
    for (const Mount& m : table) {
        if (!covers(m.point, p)) continue;
        // The later of two equal mount points is the one on top.
        if (!best || m.point.size() >= best->point.size()) best = &m;
    }
    return best;
}

std::vector<Mount> current() {
    using clock = std::chrono::steady_clock;
    struct Cache {
        std::mutex lock;
        std::shared_ptr<const std::vector<Mount>> table;
        clock::time_point read_at{};
    };
    // Never destroyed: a detached worker may still ask for the table while the program exits.
    static Cache& cache = *new Cache;
    // Held through the read and the copy on return, so callers arriving together share one read
    // and none sees the table being replaced.
    std::lock_guard<std::mutex> g(cache.lock);
    auto now = clock::now();
    if (!cache.table || now - cache.read_at > std::chrono::seconds(2)) {
        auto text = files::read_all("/proc/self/mountinfo");
        // A failed read is cached as an empty table too; until the next read no path then counts
        // as being on a network mount.
        cache.table = std::make_shared<const std::vector<Mount>>(
            text ? parse_mountinfo(*text) : std::vector<Mount>{});
        cache.read_at = now;
    }
    return *cache.table;
}

bool on_network_mount(const std::vector<Mount>& table, const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
    if (ec) return false;
    const Mount* m = mount_of(table, abs);
    return m && is_network_fstype(m->fstype);
}

// The temporary table lives until the call returns, and only a bool leaves it.
bool on_network_mount(const std::filesystem::path& path) { return on_network_mount(current(), path); }

}  // namespace qm::mounts
