// The mount table from /proc/self/mountinfo, and whether a path lies on a network file system.
// Paths are matched lexically: nothing here touches a (possibly dead) network share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::mounts {

struct Mount {
    std::string point;   // mount point, unescaped
    std::string fstype;  // e.g. "ext4", "cifs", "fuse.sshfs"
    std::string source;  // e.g. "//nas/photos"
};

// Parses mountinfo text; malformed lines are skipped.
std::vector<Mount> parse_mountinfo(std::string_view text);
// cifs, smb3, nfs, nfs4, 9p, fuse.sshfs, fuse.gvfsd-fuse, davfs, afs, ceph and the like.
bool is_network_fstype(std::string_view fstype);
// The mount holding an absolute path (the longest matching mount point); nullptr when none.
const Mount* mount_of(const std::vector<Mount>& table, const std::filesystem::path& path);
// The current table, read again when the cached one is older than two seconds. Thread-safe.
std::vector<Mount> current();
// The path (made absolute lexically) lies on a mount with a network file system type.
bool on_network_mount(const std::filesystem::path& path);
bool on_network_mount(const std::vector<Mount>& table, const std::filesystem::path& path);

}  // namespace qm::mounts
