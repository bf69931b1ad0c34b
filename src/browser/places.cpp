// Server paths, name orders, share, drive and this computer's places, path comparison.
#include "browser/places.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/os/env.h"
#include "platform/os/process.h"
#include "platform/os/text.h"

namespace qm {

namespace {

std::string with_backslashes(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

bool iequal_ascii(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// The next code point of valid UTF-8 at i.
char32_t next_cp(std::string_view s, size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // A sequence cut short by the end of the text is read as one byte, so s[i + k] stays inside
    // and i still advances.
    if (i + n > s.size()) n = 1;
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    // Each following byte adds six bits: C3 A9 starts as 3, then 3 * 64 + 41 = 233, which is
    // U+00E9.
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += n;
    return cp;
}

bool ascii_digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Leaves i just behind the run. Leading zeros add nothing, so "007" gives 7.
unsigned __int128 read_digit_run(std::string_view s, size_t& i) {
    const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
    unsigned __int128 v = 0;
    while (ascii_digit(s, i)) {
        unsigned d = static_cast<unsigned>(s[i] - '0');
        // Tests before multiplying, because v * 10 + d would wrap. Once at max the value stays
        // there, so two runs too long for 128 bits compare equal.
        if (v > (max - d) / 10)
            v = max;
        else
            v = v * 10 + d;
        ++i;
    }
    return v;
}

// A path cut into its names, with either slash as separator. Empty names are not kept, so
// "//NAS//Photos/" and "\\NAS\Photos" both give root 2 and the parts NAS, Photos. Case is kept,
// and "." or ".." are not resolved.
struct Components {
    int root = 0;  // leading separators: 0, 1 or 2 (two or more)
    std::vector<std::string> parts;
    bool operator==(const Components&) const = default;
};

Components components(const fs::path& p) {
    std::string s = with_backslashes(p.string());
    Components c;
    size_t i = 0;
    while (i < s.size() && s[i] == '\\') ++i;
    c.root = i >= 2 ? 2 : static_cast<int>(i);
    std::string cur;
    for (; i < s.size(); ++i) {
        if (s[i] == '\\') {
            if (!cur.empty()) c.parts.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is emptied before the next name
            // is collected.
            cur.clear();
        } else {
            cur.push_back(s[i]);
        }
    }
    if (!cur.empty()) c.parts.push_back(std::move(cur));
    return c;
}

}  // namespace

// Gives a name only when the path is a computer and nothing below it: "\\NAS\" gives "NAS", while
// "\\NAS\Photos" gives nothing.
std::optional<std::string> unc_host(const fs::path& path) {
    std::string t = with_backslashes(text::path_text(path));
    if (t.rfind("\\\\", 0) != 0) {
        // smb://host is the same as \\host here.
        if (text::ascii_lower(t.substr(0, 6)) != "smb:\\\\") return std::nullopt;
        // Drops "smb:" and keeps the two separators, so both spellings continue alike.
        t.erase(0, 4);
    }
    std::string rest = t.substr(2);
    while (!rest.empty() && rest.back() == '\\') rest.pop_back();
    if (rest.empty() || rest.find('\\') != std::string::npos || rest == "?") return std::nullopt;
    return rest;
}

// Unlike unc_host this accepts deeper paths: "\\NAS\Photos\2024" gives "NAS". "?" and "." are
// refused because "\\?\" and "\\.\" begin Windows device paths, not servers.
std::optional<std::string> unc_server(const fs::path& path) {
    std::string t = text::path_text(path);
    if (t.size() <= 1 || t.rfind("\\\\", 0) != 0) return std::nullopt;
    std::string rest = t.substr(2);
    std::string server = rest.substr(0, rest.find('\\'));
    if (server.empty() || server == "?" || server == ".") return std::nullopt;
    return server;
}

// Ignores case and compares digit runs by value, so "IMG_9" comes before "IMG_10". Equal does not
// mean identical text: "img_07" and "IMG_7" are equal here.
std::strong_ordering natural_cmp(std::string_view a_in, std::string_view b_in) {
    std::string a = text::lower(a_in), b = text::lower(b_in);
    size_t i = 0, j = 0;
    for (;;) {
        // When one text ends first, it sorts before the longer one.
        if (j >= b.size()) return i >= a.size() ? std::strong_ordering::equal : std::strong_ordering::greater;
        if (i >= a.size()) return std::strong_ordering::less;
        if (ascii_digit(a, i) && ascii_digit(b, j)) {
            auto x = read_digit_run(a, i), y = read_digit_run(b, j);
            if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
            continue;
        }
        char32_t x = next_cp(a, i), y = next_cp(b, j);
        if (x != y) return x < y ? std::strong_ordering::less : std::strong_ordering::greater;
    }
}

// Plain order of the lowered bytes without number handling, so "img10" comes before "img9", unlike
// natural_cmp.
bool compare_names_ci(std::string_view a, std::string_view b) { return text::lower(a) < text::lower(b); }

void sort_names_ci(std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(names.size());
    // The move happens inside emplace_back, after text::lower has made its key, so the name is
    // still whole when it is read. Keeping the keys lowers each name once instead of at every
    // comparison.
    for (auto& n : names) keyed.emplace_back(text::lower(n), std::move(n));
    // Stable, so names that differ only in case keep their incoming order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    names.clear();
    for (auto& k : keyed) names.push_back(std::move(k.second));
}

std::vector<Place> share_places(const std::string& host, const std::vector<std::string>& shares) {
    std::vector<Place> out;
    for (const std::string& s : shares) out.push_back({s, fs::path("\\\\" + host + "\\" + s)});
    return out;
}

bool safe_network_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // The bytes must be unsigned: UTF-8 bytes from 0x80 up would be negative as signed char and
    // fail the test for control characters.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// Ignores the kind of slash, repeated separators and a trailing one, but not case. "/mnt/a/"
// equals "/mnt//a", while "//mnt/a" differs by its root.
bool paths_equal(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

void remove_path(std::vector<std::string>& list, const fs::path& path) {
    std::erase_if(list, [&](const std::string& e) { return paths_equal(fs::path(e), path); });
}

std::string place_label(const fs::path& path) {
    Components c = components(path);
    // A share's top folder (\\NAS\Photos) or a root has no last component of its own.
    if (c.parts.empty() || (c.root == 2 && c.parts.size() <= 2)) return text::path_text(path);
    return c.parts.back();
}

std::vector<Place> this_computer_places(const std::string& home, const std::string& user_dirs) {
    // The user's own folders from user-dirs.dirs; the plain folder names under home otherwise.
    auto lookup = [&](const char* name, const char* fallback) {
        if (auto dir = env::user_dir_from(user_dirs, name, home)) return *dir;
        // With no home folder known, the fallback is a relative path such as "Pictures".
        return home.empty() ? fs::path(fallback) : fs::path(home) / fallback;
    };
    return {{"Pictures", lookup("PICTURES", "Pictures")},
            {"Desktop", lookup("DESKTOP", "Desktop")},
            {"Downloads", lookup("DOWNLOAD", "Downloads")}};
}

std::vector<Place> this_computer_places() {
    auto home = env::home_dir();
    return this_computer_places(home ? home->string() : std::string(), env::user_dirs_text());
}

std::vector<Place> drive_places(const std::vector<mounts::Mount>& table, const std::string& user) {
    std::vector<Place> out;
    // True only strictly below base: "/mnt/usb" is under "/mnt", but "/mnt" itself and "/mntx" are
    // not.
    auto under = [](const std::string& p, const std::string& base) {
        return p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/';
    };
    for (const mounts::Mount& m : table) {
        bool take = m.point == "/" || under(m.point, "/mnt") ||
                    (!user.empty() && (under(m.point, "/media/" + user) || under(m.point, "/run/media/" + user))) ||
                    (m.point.find("/gvfs") != std::string::npos && m.fstype == "fuse.gvfsd-fuse");
        if (!take) continue;
        // A mount point listed twice is shown once, with the label from its first row.
        if (std::any_of(out.begin(), out.end(), [&](const Place& p) { return p.path == m.point; })) continue;
        std::string label = m.point == "/" ? "/" : fs::path(m.point).filename().string();
        if (mounts::is_network_fstype(m.fstype)) label += "  " + (m.source.empty() ? std::string("network") : m.source);
        out.push_back({label, fs::path(m.point)});
    }
    return out;
}

// Host and share of a server path, in backslash, slash or smb form. The share is empty when only
// the computer is named, so callers that need one must check it.
std::optional<std::pair<std::string, std::string>> split_share_path(const fs::path& path) {
    std::string t = with_backslashes(text::path_text(path));
    if (text::ascii_lower(t.substr(0, 6)) == "smb:\\\\") t.erase(0, 4);
    if (t.rfind("\\\\", 0) != 0) return std::nullopt;
    Components c = components(fs::path(t));
    if (c.parts.empty() || c.parts[0] == "?" || c.parts[0] == ".") return std::nullopt;
    return std::make_pair(c.parts[0], c.parts.size() > 1 ? c.parts[1] : std::string());
}

// Looks for the share in the mount table first and among the gvfs entries second. Host and share
// match without regard to ASCII case, but the folders below keep their spelling.
std::optional<fs::path> mounted_share_path(const fs::path& path, const std::vector<mounts::Mount>& table,
                                           const std::vector<fs::path>& gvfs_entries) {
    auto hs = split_share_path(path);
    if (!hs || hs->second.empty()) return std::nullopt;
    const auto& [host, share] = *hs;
    Components c = components(fs::path(with_backslashes(text::path_text(path)).substr(
        text::ascii_lower(text::path_text(path).substr(0, 6)) == "smb://" ? 4 : 0)));
    fs::path rest;
    // Parts 0 and 1 are host and share. With \\NAS\Photos mounted at /mnt/p,
    // "\\NAS\Photos\2024\May" becomes "/mnt/p/2024/May".
    for (size_t k = 2; k < c.parts.size(); ++k) rest /= c.parts[k];
    for (const mounts::Mount& m : table) {
        if (m.fstype != "cifs" && m.fstype != "smb3" && m.fstype != "smbfs") continue;
        auto src = split_share_path(fs::path(m.source));
        // The mount's source, such as "//nas/photos", is split by the same rules as the path. An
        // empty rest is not appended, since that would leave a trailing slash.
        if (src && iequal_ascii(src->first, host) && iequal_ascii(src->second, share))
            return rest.empty() ? fs::path(m.point) : fs::path(m.point) / rest;
    }
    for (const fs::path& e : gvfs_entries) {
        std::string n = text::ascii_lower(e.filename().string());
        if (n == text::ascii_lower("smb-share:server=" + host + ",share=" + share))
            return rest.empty() ? e : e / rest;
    }
    return std::nullopt;
}

std::string file_manager_target(const fs::path& folder) {
    std::string t = with_backslashes(text::path_text(folder));
    if (text::ascii_lower(t.substr(0, 6)) == "smb:\\\\") t.erase(0, 4);
    if (t.rfind("\\\\", 0) != 0) return text::path_text(folder);
    Components c = components(fs::path(t));
    // One slash only, because the loop puts another before each part.
    std::string out = "smb:/";
    for (const std::string& part : c.parts) out += "/" + part;
    return out;
}

void open_in_file_manager(const fs::path& folder) {
    process::Command cmd;
    cmd.program = "/usr/bin/xdg-open";
    cmd.args = {file_manager_target(folder)};
    process::spawn_detached(cmd);
}

}  // namespace qm
