// Environment variables and the user's standard folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::env {

// The variable's value; none when it is unset or empty.
std::optional<std::string> get(const char* name);
// $HOME, else the password database's home folder; none when neither is known.
std::optional<std::filesystem::path> home_dir();
// The local application data folder: $LOCALAPPDATA, else $XDG_DATA_HOME, else ~/.local/share;
// none when none of them is known.
std::optional<std::filesystem::path> local_app_data();

// The same rule on given values (for tests and callers with their own environment).
std::optional<std::filesystem::path> local_app_data_from(const std::optional<std::string>& localappdata,
                                                         const std::optional<std::string>& xdg_data_home,
                                                         const std::optional<std::filesystem::path>& home);

}  // namespace qm::env
