// Desktop shortcuts, the uninstall entry (a desktop action on the menu entry) and the uninstaller.
#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::desktop {

namespace fs = std::filesystem;

inline constexpr const char* entry_file = "quillmoor.desktop";
inline constexpr const char* question_title = "Quillmoor";
inline constexpr const char* question_text =
    "Remove Quillmoor from this computer?\n\nYour photos, and the lights and maps saved beside them, stay where "
    "they are. Your tokens stay in your account.";

// TESSARY_SHOT is set, to any value.
bool shot_mode();

// $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::optional<fs::path> applications_dir();
// XDG_DESKTOP_DIR of ~/.config/user-dirs.dirs, else ~/Desktop.
std::optional<fs::path> desktop_dir();
// The entry files in those folders that exist as folders: menu first, then desktop.
std::vector<fs::path> shortcut_paths();

// A path as one argument of a desktop entry's Exec line.
std::string exec_quote(const fs::path& p);
// The entry's text; with the uninstall action it is also the uninstall entry.
std::string entry_text(const fs::path& exe, bool uninstall_action);

void create_shortcuts(const fs::path& exe);
void register_uninstall_entry(const fs::path& install_dir, const fs::path& exe);

// May `p` be deleted with everything in it: absolute, not "/", not the home folder or one of
// its ancestors.
bool safe_to_remove_tree(const fs::path& p, const std::optional<fs::path>& home);

// What the program writes in its data folder; only these go (with the temporaries of their
// replacement, files::temp_name). "work" (the lights and maps of photos) stays.
const std::vector<std::string>& data_files();
const std::vector<std::string>& data_folders();

// Removes from the install folder what the install run and the updater wrote there: the
// executable (and its previous copy), "engine", the runtime parts with their markers,
// "downloads" and "update"; then "runtime" and the folder itself when nothing else is left.
// Files the user put there stay. Returns what went.
std::vector<fs::path> remove_installed_files(const fs::path& install_dir);

// Yes/No question: true for Yes.
using Question = std::function<bool(const std::string& title, const std::string& text)>;

struct UninstallDeps {
    std::optional<fs::path> installed;  // the confirmed install folder (installed_dir)
    fs::path data_dir;                  // the application data folder
    std::optional<fs::path> home;
    std::vector<fs::path> entries;      // shortcut and uninstall entry files
    Question ask;
};

// What an uninstall did, for tests.
struct UninstallReport {
    bool asked = false;
    bool removed = false;
    std::vector<fs::path> deleted;
};

UninstallReport uninstall_with(const UninstallDeps& deps);
// The deps of this machine: the running copy's folder, home and the entry files.
UninstallDeps system_uninstall_deps(const fs::path& data_dir, Question ask);
// The real one; `ask` is the toolkit's question window (none answers No).
void uninstall(const Question& ask);

// The install folder when the executable's own folder holds engine/engine.py.
std::optional<fs::path> own_installed_dir();
// TESSARY_DATA, else "Quillmoor" in the local data folder, else the relative "Quillmoor".
fs::path data_dir_default();

}  // namespace qm::desktop
