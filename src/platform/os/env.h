// Environment variables and the user's standard folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::env {

// The variable's value; none when it is unset or empty.
std::optional<std::string> get(const char* name);
// $HOME, else the password database's home folder; none when neither is known.
std::optional<std::filesystem::path> home_dir();
// The user's login name: $USER, else the password database's; empty when neither is known.
std::string user_name();

// An XDG base folder: the variable's value when it is an absolute path (a relative one is
// ignored, as the XDG rules say), else `fallback` under the home folder; none without a home.
std::optional<std::filesystem::path> xdg_home(const char* variable, const std::filesystem::path& fallback);
// $XDG_DATA_HOME or ~/.local/share, $XDG_CONFIG_HOME or ~/.config, $XDG_CACHE_HOME or ~/.cache.
std::optional<std::filesystem::path> data_home();
std::optional<std::filesystem::path> config_home();
std::optional<std::filesystem::path> cache_home();

// The local application data folder: $LOCALAPPDATA, else data_home(); none when neither is known.
std::optional<std::filesystem::path> local_app_data();
// The same rule on given values (for tests and callers with their own environment).
std::optional<std::filesystem::path> local_app_data_from(const std::optional<std::string>& localappdata,
                                                         const std::optional<std::string>& xdg_data_home,
                                                         const std::optional<std::filesystem::path>& home);

// A folder of user-dirs.dirs by its name there ("PICTURES", "DESKTOP", "DOWNLOAD"): the last
// XDG_<NAME>_DIR="…" line whose value is "$HOME…" (joined with `home`) or an absolute path; none
// otherwise. Quoted as the shell reads it; spaces, a carriage return or a comment may follow.
std::optional<std::filesystem::path> user_dir_from(std::string_view user_dirs_text, std::string_view name,
                                                   const std::filesystem::path& home);
// The same from config_home()/user-dirs.dirs and home_dir().
std::optional<std::filesystem::path> user_dir(std::string_view name);
// user-dirs.dirs' text (empty when it cannot be read).
std::string user_dirs_text();

}  // namespace qm::env
