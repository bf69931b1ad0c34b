// Environment variables and the user's standard folders.
#include "platform/os/env.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qm::env {

// Copies the value, as getenv's pointer may stop being valid when the environment changes.
std::optional<std::string> get(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto h = get("HOME")) return std::filesystem::path(*h);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; the buffer then gets 16384 bytes.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // A user without an entry gives 0 with found left null, so both are tested. pw_dir points into
    // buf, so the path is built while buf still exists.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data_from(const std::optional<std::string>& localappdata,
                                                         const std::optional<std::string>& xdg_data_home,
                                                         const std::optional<std::filesystem::path>& home) {
    // With /data as xdg_data_home and /home/u as home the result is /data, unchanged; only the
    // home folder gets .local/share added.
    if (localappdata) return std::filesystem::path(*localappdata);
    if (xdg_data_home) return std::filesystem::path(*xdg_data_home);
    if (home) return *home / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> local_app_data() {
    return local_app_data_from(get("LOCALAPPDATA"), get("XDG_DATA_HOME"), home_dir());
}

}  // namespace qm::env
