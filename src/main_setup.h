// What the program's entry needs of the installer.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace qm {

bool install_parts_present(const std::filesystem::path& install_dir);
// "Quillmoor Setup" until it closes.
Status run_setup_window(const std::string& server, const std::optional<std::filesystem::path>& installed);
void run_uninstaller();

}  // namespace qm
