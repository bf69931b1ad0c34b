// The photo list: paths, opening, selecting and closing photos, and a photo's entry as opening
// makes it.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model/edit_file.h"
#include "workspace/workspace.h"

namespace qm {

// Component-wise path equality: repeated and trailing separators do not matter, case does.
bool same_path(const fs::path& a, const fs::path& b);
std::optional<std::size_t> find_photo(const std::vector<PhotoEntry>& photos, const fs::path& p);
std::vector<std::size_t> open_photo_indices(const std::vector<PhotoEntry>& photos);
// The folder's photo files in listing order (unsorted).
std::vector<fs::path> folder_photos(const fs::path& folder);
// The candidates open_photos goes through: folders expanded and sorted by bytes per component.
std::vector<fs::path> expand_open_paths(const std::vector<fs::path>& paths);
// Absolute against the current folder, without resolving links.
fs::path absolute_path(const fs::path& p);
// A new entry as opening makes it (edit.json read, maps looked up, nothing started).
PhotoEntry new_photo_entry(const fs::path& absolute);
// Notes what reading edit.json found in the entry: the message to show, and whether the file is to
// be kept aside before the first save (damaged) or never saved over until it is read (unread).
void note_edit_file(PhotoEntry& p, const EditFile& file);
// Moves the photo's damaged edit.json aside and says so in its save message; when that fails the
// entry remembers the damage so that autosave tries again before it writes.
void keep_damaged_lights(PhotoEntry& p);
// The photo's problems to show, each on its own: the edit.json one first.
std::vector<std::string> photo_messages(const PhotoEntry& p);

void open_photos(Workspace& s, const std::vector<fs::path>& paths);
void select_photo(Workspace& s, std::size_t index);
void close_photos(Workspace& s, const std::vector<std::size_t>& indices);
void ensure_current(Workspace& s);
void load_current(Workspace& s);
void request_maps(Workspace& s, std::size_t index, std::vector<std::string> only, std::string note);

}  // namespace qm
