// Environment variables and the user's standard folders.
#include "platform/os/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/os/files.h"

namespace qm::env {

namespace {

// This user's password database entry, read with the reentrant call (workers ask too).
template <class F>
auto with_passwd(F f) -> decltype(f(std::declval<const passwd&>())) {
    // The call gives -1 when the system sets no fixed limit, and 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives result 0 with `found` left null, so both are tested. The empty
    // braces make whatever type f returns: no value for home_dir(), an empty string for
    // user_name().
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
    // The entry's strings live in `buf`, which goes when this returns, so f must hand back copies
    // and never a pointer into the entry.
    return f(*found);
}

std::optional<std::filesystem::path> absolute_value(const char* name) {
    auto v = get(name);
    // get() gives no empty string, so there is a first character to look at.
    if (!v || (*v)[0] != '/') return std::nullopt;
    return std::filesystem::path(*v);
}

}  // namespace

std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    // Copied at once, because the text belongs to the environment and a later setenv may change
    // it.
    return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto h = get("HOME")) return std::filesystem::path(*h);
    // The return type is spelled out because the two returns differ in type, and with_passwd takes
    // its own return type from it.
    return with_passwd([](const passwd& pw) -> std::optional<std::filesystem::path> {
        if (!pw.pw_dir || !*pw.pw_dir) return std::nullopt;
        return std::filesystem::path(pw.pw_dir);
    });
}

std::string user_name() {
    if (auto u = get("USER")) return *u;
    return with_passwd([](const passwd& pw) { return std::string(pw.pw_name ? pw.pw_name : ""); });
}

// With XDG_CACHE_HOME set to "cache" and a home of /home/u, cache_home() gives /home/u/.cache.
// `fallback` has to be relative, since joining an absolute path would drop the home folder.
std::optional<std::filesystem::path> xdg_home(const char* variable, const std::filesystem::path& fallback) {
    if (auto v = absolute_value(variable)) return v;
    if (auto h = home_dir()) return *h / fallback;
    return std::nullopt;
}

std::optional<std::filesystem::path> data_home() { return xdg_home("XDG_DATA_HOME", ".local/share"); }
std::optional<std::filesystem::path> config_home() { return xdg_home("XDG_CONFIG_HOME", ".config"); }
std::optional<std::filesystem::path> cache_home() { return xdg_home("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> local_app_data_from(const std::optional<std::string>& localappdata,
                                                         const std::optional<std::string>& xdg_data_home,
                                                         const std::optional<std::filesystem::path>& home) {
    if (localappdata) return std::filesystem::path(*localappdata);
    // The values come from the caller, not always from get(), so an empty string has to be ruled
    // out before its first character is read.
    if (xdg_data_home && !xdg_data_home->empty() && (*xdg_data_home)[0] == '/')
        return std::filesystem::path(*xdg_data_home);
    if (home) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data() {
    return local_app_data_from(get("LOCALAPPDATA"), get("XDG_DATA_HOME"), home_dir());
}

// Each line is parsed on its own, and one that does not fit is skipped without touching what an
// earlier line gave. For "DOWNLOAD" and a home of /home/u, the line
// XDG_DOWNLOAD_DIR="$HOME/Downloads/" gives /home/u/Downloads.
std::optional<std::filesystem::path> user_dir_from(std::string_view text, std::string_view name,
                                                   const std::filesystem::path& home) {
    const std::string key = "XDG_" + std::string(name) + "_DIR";
    std::optional<std::filesystem::path> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        std::size_t i = line.find_first_not_of(" \t");
        if (i == std::string_view::npos || line.compare(i, key.size(), key) != 0) continue;
        i += key.size();
        // The equals sign and quote must follow the key directly. This also turns away longer
        // names that merely begin with the key.
        if (line.substr(i, 2) != "=\"") continue;
        i += 2;
        // Inside double quotes a backslash keeps only $ ` " and \ from their shell meaning.
        std::string value;
        bool closed = false;
        for (; i < line.size(); ++i) {
            char c = line[i];
            if (c == '"') {
                closed = true;
                ++i;
                break;
            }
            // An escaped quote is taken in here and so does not end the value. Before another
            // character the backslash stays: a\"b becomes a"b, while a\nb keeps its backslash.
            if (c == '\\' && i + 1 < line.size() && std::string_view("$`\"\\").find(line[i + 1]) != std::string_view::npos)
                c = line[++i];
            value += c;
        }
        if (!closed) continue;
        std::size_t rest = line.find_first_not_of(" \t\r", i);
        if (rest != std::string_view::npos && line[rest] != '#') continue;
        std::string path;
        // $HOME counts only as a whole word: "$HOME" alone gives the home folder itself, "$HOME/x"
        // a path below it, and "$HOMES/x" is skipped.
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty()) continue;
            path = home.string() + value.substr(5);
        } else if (!value.empty() && value[0] == '/') {
            path = value;
        } else {
            continue;
        }
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        // Assigned without leaving the loop, so a later usable line replaces this one.
        out = std::filesystem::path(path);
    }
    return out;
}

std::string user_dirs_text() {
    auto config = config_home();
    if (!config) return {};
    // A file over 65536 bytes counts as unreadable, and the empty text then leads user_dir() to no
    // folder.
    Result<std::string> text = files::read_all_limited(*config / "user-dirs.dirs", 1 << 16);
    return text ? *text : std::string();
}

std::optional<std::filesystem::path> user_dir(std::string_view name) {
    auto home = home_dir();
    // With no home known, an empty path is passed, so $HOME lines are skipped and absolute ones
    // still work.
    return user_dir_from(user_dirs_text(), name, home ? *home : std::filesystem::path());
}

}  // namespace qm::env
