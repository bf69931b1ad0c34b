// Places of the photo browser: the Place record, server paths, name orders, share and drive
// lists, and comparing paths component by component.
#pragma once
#include <compare>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/mounts.h"

namespace qm {

namespace fs = std::filesystem;

// One row of a folder, share or drive list.
struct Place {
    std::string label;
    fs::path path;
    bool operator==(const Place&) const = default;
};

// The server of a path that names a server only (\\NAS, //NAS/, \\NAS\), else nothing.
std::optional<std::string> unc_host(const fs::path& path);
// The server of any path on a server (\\NAS\Photos\2024 gives NAS), else nothing.
std::optional<std::string> unc_server(const fs::path& path);

// Lower-cased (full Unicode) comparison with runs of ASCII digits compared as numbers.
std::strong_ordering natural_cmp(std::string_view a, std::string_view b);
// True when a sorts before b by the lower-cased text's bytes.
bool compare_names_ci(std::string_view a, std::string_view b);
// Stable sort by the lower-case form.
void sort_names_ci(std::vector<std::string>& names);

// One Place per share: label the share, path \\host\share.
std::vector<Place> share_places(const std::string& host, const std::vector<std::string>& shares);

// A host or share name from the network is refused when it could climb out of or into another
// path: empty, "." or "..", or holding "/", "\", NUL or another control character.
bool safe_network_name(std::string_view name);
// The most servers kept in settings; later ones are not remembered.
inline constexpr size_t max_remembered_servers = 64;

// Paths compare component by component: separator style ("/" or "\") and a trailing separator
// do not matter, letter case does.
bool paths_equal(const fs::path& a, const fs::path& b);
// Keeps the entries not equal to path, in order.
void remove_path(std::vector<std::string>& list, const fs::path& path);

// Label of a pinned or recent row: the last component, or the whole path when it has none.
std::string place_label(const fs::path& path);

// This computer's rows: Pictures, Desktop and Downloads (from the XDG user folders under home).
std::vector<Place> this_computer_places(const std::string& home, const std::string& user_dirs_text);
std::vector<Place> this_computer_places();

// Drives: "/" and the mounts under /media/USER, /run/media/USER, /mnt and gvfs, in mount order;
// a network mount is labelled with two spaces and its source (or "network").
std::vector<Place> drive_places(const std::vector<mounts::Mount>& table, const std::string& user);

// The local folder where a server share is mounted (cifs/smb3 with source //host/share, or a gvfs
// smb-share mount), with the rest of the path joined; nothing when it is not mounted.
// Accepts \\host\share\rest, //host/share/rest and smb://host/share/rest.
std::optional<fs::path> mounted_share_path(const fs::path& path, const std::vector<mounts::Mount>& table,
                                           const std::vector<fs::path>& gvfs_entries);
// host and share of such a path (share empty for a server alone).
std::optional<std::pair<std::string, std::string>> split_share_path(const fs::path& path);

// What the file manager is asked to open for a folder the browser cannot read: a server path as an
// smb:// address (so the file manager can ask for the password), anything else as it is.
std::string file_manager_target(const fs::path& folder);
// Starts xdg-open on it and does not wait; a failure to start is ignored.
void open_in_file_manager(const fs::path& folder);

}  // namespace qm
