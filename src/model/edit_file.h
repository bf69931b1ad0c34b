// edit.json on disk: reading it strictly or forgivingly, bounding its numbers, saving it whole,
// keeping a damaged copy aside, and making the working folder it lives in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/edit.h"
#include "model/paths.h"
#include "platform/os/files.h"

namespace qm {

// Brings numbers that would break the picture into what the controls give: stops and light
// strengths into their sliders' ranges, effect amounts into -100..100, and any other infinite
// value to its field's default (an infinite white balance or optional distance to none).
void bound_edit_numbers(Edit& edit);

// Strict read of edit.json text, without normalize_edit.
Result<Edit> parse_edit(std::string_view text);
// The exact pretty text written to edit.json (no final line break).
std::string edit_json(const Edit& edit);

// What reading a photo's edit.json found: the edit (normalized and bounded, or the default); whether a file
// was there whose text is not an edit (damaged, or from a newer version); or, when a file was there
// but could not be read at all, the system's reason. Reading never changes the file.
// What edit.json looked like when this copy last read or wrote it: the file's stamp, and a hash
// of its text for file systems whose stamps change by themselves (some shares renumber files).
struct EditStamp {
    files::Stamp file;
    std::size_t text_hash = 0;
};

// `stamp` is what the file looked like when it was read (none when there was none), so a save can
// tell that another copy of the program wrote it since.
struct EditFile {
    Edit edit;
    bool damaged = false;
    std::optional<std::string> read_error;
    std::optional<EditStamp> stamp;
};
EditFile read_edit_file(const PhotoPaths& paths);
// The photo's Edit; the default Edit when edit.json is missing or cannot be used. Never fails.
Edit load_edit(const PhotoPaths& paths);
// Moves a damaged edit.json aside under the first free name of "edit.json.unreadable",
// "edit.json.unreadable.2", ... (so every damaged copy is kept, the newest last); the new path.
// The shell calls it just before the first save that would replace the damaged file.
Result<fs::path> keep_damaged_edit(const PhotoPaths& paths);
// The same for any file: moved to the first free "NAME.unreadable", "NAME.unreadable.2", ...
Result<fs::path> keep_unreadable_file(const fs::path& file);
// Moves `name` in the folder to the first free "NAME.SUFFIX", "NAME.SUFFIX.2", ... without ever
// replacing a file; the new path.
Result<fs::path> keep_aside(const files::Folder& dir, const std::string& name, const std::string& suffix);
// Makes the working folder and opens it. Beside the photo it makes only ".tessary" and the folder
// itself, and only while the photo is there: a vanished photo folder is never made again. A
// ".tessary" or working folder that is a link works as the folder it points to.
Result<files::Folder> make_work_dir(const PhotoPaths& paths);
Result<files::Folder> make_work_dir(const fs::path& photo, const fs::path& work);
// Writes edit.json whole through a temporary file of its own (files::replace_in). A damaged
// edit.json found when the photo opened is moved aside first by the caller (keep_damaged_edit).
Status save_edit(const PhotoPaths& paths, const Edit& edit);
// What a checked save did: the new file's stamp, and where the file another copy of the program
// had written meanwhile was kept.
struct EditSaved {
    EditStamp stamp;
    std::optional<fs::path> kept_other;
};
// save_edit that first looks whether edit.json is still what this copy last read or wrote
// (`known`; none when there was no file). When another copy changed it meanwhile, its file is
// kept aside as "edit.json.other" (numbered like the damaged ones) before this edit is written,
// so neither copy's lights are lost.
Result<EditSaved> save_edit_checked(const PhotoPaths& paths, const Edit& edit, const std::optional<EditStamp>& known);

}  // namespace qm
