// Desktop entries in the XDG folders, and removal of an installed copy.
#include "setup/desktop_entry.h"

#include "engine/engine_process.h"
#include "model/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os/env.h"
#include "platform/os/files.h"
#include "setup/update_list.h"

namespace qm::desktop {

namespace {

std::optional<fs::path> home() { return env::home_dir(); }

// Follows links, and any error, a missing path included, counts as "not a folder".
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// Escapes for a desktop entry value of type string.
std::string value_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else out.push_back(c);
    }
    return out;
}

// True means the text is in place; a failed chmod is not reported.
bool write_entry(const fs::path& path, const std::string& text, mode_t mode) {
    if (!files::replace_via_part(path, text)) return false;
    ::chmod(path.c_str(), mode);
    return true;
}

// A path with "." and ".." resolved and without a trailing separator.
fs::path normal(const fs::path& p) {
    fs::path n = p.lexically_normal();
    // lexically_normal keeps a trailing slash, which would make equal folders compare as
    // different: "/a/b/../c/" becomes "/a/c/" and then "/a/c". The root "/" stays as it is.
    std::string s = n.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return fs::path(s);
}

// Is `a` equal to `b` or one of its ancestors (component by component)?
bool contains_or_equal(const fs::path& a, const fs::path& b) {
    // Whole components are compared, not characters: /home/u contains /home/u/x but not /home/u2.
    // Running out of `b` first means `a` is the deeper path, so the answer is no.
    auto ai = a.begin(), bi = b.begin();
    for (; ai != a.end(); ++ai, ++bi) {
        if (bi == b.end() || *ai != *bi) return false;
    }
    return true;
}

}  // namespace

bool shot_mode() { return std::getenv("TESSARY_SHOT") != nullptr; }

std::optional<fs::path> applications_dir() {
    if (auto data = env::data_home()) return *data / "applications";
    return std::nullopt;
}

std::optional<fs::path> desktop_dir() {
    auto h = home();
    if (!h) return std::nullopt;
    if (auto d = env::user_dir_from(env::user_dirs_text(), "DESKTOP", *h)) return d;
    return *h / "Desktop";
}

std::vector<fs::path> shortcut_paths() {
    std::vector<fs::path> out;
    for (const auto& dir : {applications_dir(), desktop_dir()}) {
        // Missing folders are skipped, not created, so a shortcut appears only where the desktop
        // already has a place for it.
        if (!dir || !is_dir(*dir)) continue;
        fs::path p = *dir / entry_file;
        bool seen = false;
        // The desktop folder may be set to the applications folder; the file is then listed once
        // and treated as the menu entry.
        for (const auto& q : out) seen = seen || normal(q) == normal(p);
        if (!seen) out.push_back(p);
    }
    return out;
}

// Two layers of escaping, applied in the reverse of the order a reader undoes them: first the
// quoting of an Exec argument, then the string escapes of the entry format. A dollar sign becomes
// \$ and then \\$, and a backslash ends up as four. A percent sign is doubled because a single one
// starts a field code in Exec, so /opt/50% is written as "/opt/50%%".
std::string exec_quote(const fs::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    out.push_back('"');
    return value_escape(out);
}

std::string entry_text(const fs::path& exe, bool uninstall_action) {
    std::string t = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Quillmoor\n";
    t += "Exec=" + exec_quote(exe) + "\n";
    // Path is a plain string value, not an Exec argument, so it gets only the string escapes and
    // no quotes.
    if (exe.has_parent_path()) t += "Path=" + value_escape(exe.parent_path().string()) + "\n";
    t += "Terminal=false\nCategories=Graphics;Photography;\n";
    if (uninstall_action) {
        // The action's group header ends the main group, so every key of the main group has to be
        // added before this line. The id in Actions must match the one in the group header.
        t += "X-Quillmoor-Version=0.2.0\nActions=uninstall;\n\n[Desktop Action uninstall]\nName=Uninstall Quillmoor\n";
        t += "Exec=" + exec_quote(exe) + " --uninstall\n";
    }
    return t;
}

void create_shortcuts(const fs::path& exe) {
    auto apps = applications_dir();
    for (const auto& p : shortcut_paths()) {
        // Compared in normalized form, since XDG_DATA_HOME may carry a trailing slash or dots.
        bool menu = apps && normal(p.parent_path()) == normal(*apps);
        // A launcher on the desktop must be executable to be offered for starting.
        (void)write_entry(p, entry_text(exe, false), menu ? 0644 : 0755);
    }
}

// Writes the same file as the menu shortcut, replacing it with the text that carries the uninstall
// action. It has to come after create_shortcuts, which would otherwise overwrite the entry without
// the action. Unlike the shortcuts, it creates the applications folder when that is missing.
void register_uninstall_entry(const fs::path&, const fs::path& exe) {
    auto apps = applications_dir();
    if (!apps) return;
    if (!files::make_dirs(*apps)) return;
    (void)write_entry(*apps / entry_file, entry_text(exe, true), 0644);
}

bool safe_to_remove_tree(const fs::path& p, const std::optional<fs::path>& home_dir) {
    if (p.empty() || !p.is_absolute()) return false;
    fs::path n = normal(p);
    if (n == n.root_path() || n.relative_path().empty()) return false;
    for (const auto& part : n)
        if (part == "..") return false;
    if (home_dir) {
        // A home that is not absolute cannot be compared, so the answer is no.
        if (!home_dir->is_absolute()) return false;
        fs::path h = normal(*home_dir);
        // With home /home/u this refuses /home/u and /home but lets /home/u/apps/q through.
        if (contains_or_equal(n, h)) return false;
        // The same test on the resolved paths, for links in either.
        std::error_code e1, e2;
        // weakly_canonical also takes paths whose last parts do not exist yet. A folder /mnt/h
        // that links to /home passes the test on the names and is refused here.
        fs::path rn = fs::weakly_canonical(n, e1), rh = fs::weakly_canonical(h, e2);
        if (!e1 && !e2 && contains_or_equal(normal(rn), normal(rh))) return false;
    }
    return true;
}

// uninstall_with matches these names exactly or followed by ".part.". A file the program writes
// but that is not listed here survives an uninstall and keeps the data folder from being removed.
const std::vector<std::string>& data_files() {
    static const std::vector<std::string> names = {
        "account.bin", "agreed.json", "settings.json", "session.json", "session.json.part",
        "THIRD-PARTY-NOTICES.txt", "opened.txt", "setup-problem.txt"};
    return names;
}

const std::vector<std::string>& data_folders() {
    static const std::vector<std::string> names = {"thumbs"};
    return names;
}

namespace {

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Removes a file, or a folder with everything in it, without following a link; true when
// something went.
bool remove_entry(const fs::path& p) {
    std::error_code ec;
    // The status of the entry itself, so a link to a folder is not taken for a folder: only the
    // link is unlinked and its target stays.
    fs::file_status st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) return false;
    if (fs::is_directory(st)) return fs::remove_all(p, ec) > 0 && !ec;
    return ::unlink(p.c_str()) == 0;
}

// Whether `name` is a temporary of ours for the file `of`.
bool temp_of(const std::string& name, const std::string& of) {
    return files::is_temp_name(name) && starts_with(name, "." + of + ".quillmoor-");
}

// The names in a folder, or none when it cannot be listed.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    // The names are collected in full before the callers delete anything, so no deletion happens
    // under a running iterator.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

}  // namespace

std::vector<fs::path> remove_installed_files(const fs::path& install_dir) {
    std::vector<fs::path> gone;
    auto drop = [&](const fs::path& p) {
        if (remove_entry(p)) gone.push_back(p);
    };
    const std::string exe = exe_name;
    for (const std::string& name : names_in(install_dir)) {
        // The executable, its copy from before a staged update, and the temporaries of both.
        bool ours = name == exe || name == exe + ".old" || name == exe + ".qm-unpack" ||
                    starts_with(name, "." + exe + ".tmp-") || name == "engine" || name == "downloads" ||
                    name == "update";
        if (ours) drop(install_dir / name);
    }
    fs::path runtime = install_dir / "runtime";
    for (const std::string& name : names_in(runtime)) {
        for (const char* part : {"python", "torch", "model"}) {
            const std::string p = part, marker = p + ".sha";
            if (name == p || name == p + ".new" || name == marker || temp_of(name, marker) ||
                starts_with(name, "." + marker + ".tmp-"))
                drop(runtime / name);
        }
    }
    ::rmdir(runtime.c_str());  // only when nothing else is left
    if (::rmdir(install_dir.c_str()) == 0) gone.push_back(install_dir);
    return gone;
}

UninstallReport uninstall_with(const UninstallDeps& deps) {
    UninstallReport report;
    if (!deps.installed) return report;
    report.asked = true;
    if (!deps.ask || !deps.ask(question_title, question_text)) return report;
    report.removed = true;

    for (const auto& e : deps.entries)
        if (::unlink(e.c_str()) == 0) report.deleted.push_back(e);

    // Only what the program wrote there; the working folders hold the user's lights.
    if (safe_to_remove_tree(deps.data_dir, deps.home)) {
        fs::path data = normal(deps.data_dir);
        for (const std::string& name : names_in(data)) {
            bool ours = false;
            for (const auto& f : data_files()) ours = ours || name == f || temp_of(name, f);
            fs::path p = data / name;
            if (ours && ::unlink(p.c_str()) == 0) report.deleted.push_back(p);
        }
        for (const auto& d : data_folders()) {
            fs::path p = data / d;
            std::error_code ec;
            if (!fs::is_directory(fs::symlink_status(p, ec))) continue;
            if (fs::remove_all(p, ec) > 0 && !ec) report.deleted.push_back(p);
        }
        ::rmdir(data.c_str());  // only when nothing else is left
    }

    // Only what the install wrote; the user's own files in the folder stay. The running
    // executable may go now: the system keeps its file until this process ends.
    fs::path inst = normal(*deps.installed);
    bool holds_data = deps.data_dir.is_absolute() && contains_or_equal(inst, normal(deps.data_dir / "work"));
    if (safe_to_remove_tree(inst, deps.home) && !holds_data) {
        for (auto& p : remove_installed_files(inst)) report.deleted.push_back(std::move(p));
    }
    return report;
}

std::optional<fs::path> own_installed_dir() { return installed_dir(); }

fs::path data_dir_default() { return app_data_dir(); }

UninstallDeps system_uninstall_deps(const fs::path& data_dir, Question ask) {
    UninstallDeps deps;
    deps.installed = own_installed_dir();
    deps.data_dir = data_dir;
    deps.home = home();
    deps.entries = shortcut_paths();
    if (auto apps = applications_dir()) {
        fs::path menu = *apps / entry_file;
        bool listed = false;
        // shortcut_paths leaves out the menu entry when its folder is missing; it is added here so
        // that the uninstall entry is always tried, and only once.
        for (const auto& e : deps.entries) listed = listed || normal(e) == normal(menu);
        if (!listed) deps.entries.push_back(menu);
    }
    deps.ask = std::move(ask);
    return deps;
}

void uninstall(const Question& ask) { (void)uninstall_with(system_uninstall_deps(data_dir_default(), ask)); }

}  // namespace qm::desktop
