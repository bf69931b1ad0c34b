// session.json and settings.json: the records, their files, and the restore check of the last session.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/json.h"
#include "base/result.h"

namespace qm {

namespace fs = std::filesystem;

// The open photos of the last run and which one was current. Paths are kept as the OS gives them.
struct Session {
    std::vector<std::string> photos;
    std::optional<std::string> current;
    bool operator==(const Session&) const = default;
};

template <class V>
void visit_fields(V& v, Session& s) {
    v("photos", s.photos);
    v("current", s.current);
}

// The browser's sort column; written as its name.
enum class SortColumn : uint8_t {
    Name, Stars, Label, Taken, Modified, Camera, Lens, Iso, Aperture, Shutter, Focal, Size
};
// Which files the browser lists.
enum class FileTypes : uint8_t { All, Raw, Pictures };

const char* sort_column_name(SortColumn c);
// The column title the browser shows ("Date taken" for Taken ...).
const char* sort_column_title(SortColumn c);
const char* file_types_name(FileTypes t);

Status read_json(const json::Value& v, SortColumn& out);
void write_json(json::Writer& w, const SortColumn& c);
Status read_json(const json::Value& v, FileTypes& out);
void write_json(json::Writer& w, const FileTypes& t);

// The user's choices of the browser and the editor (settings.json).
struct Settings {
    std::string folder;
    std::vector<std::string> recent;
    std::vector<std::string> pinned;
    SortColumn sort = SortColumn::Name;
    bool down = false;
    float size = 210.0f;
    bool handles = true;
    FileTypes types = FileTypes::All;
    std::vector<std::string> servers;
    bool translucency = false;
    bool operator==(const Settings&) const = default;
};

template <class V>
void visit_fields(V& v, Settings& s) {
    v("folder", s.folder);
    v("recent", s.recent);
    v("pinned", s.pinned);
    v("sort", s.sort);
    v("down", s.down);
    v("size", s.size);
    v("handles", s.handles);
    v("types", s.types);
    v("servers", s.servers);
    v("translucency", s.translucency);
}

// --- session.json ---------------------------------------------------------------------------

// The JSON text of a session. A path that is not valid UTF-8 is written in path_spelling's form and
// read back to the same bytes.
std::string session_json(const Session& s);
// Any failure gives the empty session.
Session parse_session(std::string_view text);
Session load_session_from(const fs::path& data_dir);
Status save_session_to(const fs::path& data_dir, const Session& s);

// --- settings.json --------------------------------------------------------------------------

// The folder for pictures: XDG_PICTURES_DIR of ~/.config/user-dirs.dirs, else $HOME/Pictures.
std::string pictures_folder();
// The defaults, given where the engine root lies (its "photos" folder is preferred when it exists)
// and the pictures folder.
Settings default_settings_for(const std::optional<fs::path>& engine_root, const std::string& pictures);
// Missing fields take the defaults; any failure gives the defaults whole.
Settings parse_settings(std::string_view text, const Settings& defaults);
// Folder paths in path_spelling's form; nothing when a server name is not UTF-8.
std::optional<std::string> settings_json(const Settings& s);
Settings load_settings_from(const fs::path& data_dir, const Settings& defaults);
// Errors are ignored. A settings.json there that gives no settings (damaged, or unreadable) is
// first moved to the first free "settings.json.unreadable", "settings.json.unreadable.2", ...
void save_settings_to(const fs::path& data_dir, const Settings& s);
// The line to show once when settings.json is there but gives no settings; nothing otherwise.
std::optional<std::string> settings_problem(const fs::path& data_dir);

// --- restore check --------------------------------------------------------------------------

struct RestoreUpdate {
    std::vector<std::string> present;
    std::vector<std::string> waiting;
};

// What the restore check asks of the file system; tests give a fake.
struct PathProbe {
    // The root under which a path lies: its mount point (or the place where a removable drive
    // or network share is mounted when present).
    std::function<std::string(const std::string&)> root_of;
    std::function<bool(const std::string&)> is_file;
    // The root is there and answers.
    std::function<bool(const std::string&)> root_reachable;
};

// The real file system: roots are mount points from /proc/self/mountinfo; a path under
// /media/USER/NAME, /run/media/USER/NAME, /mnt/NAME or a gvfs folder has that folder as its root
// even while nothing is mounted there, and such a root answers only while it is mounted.
PathProbe system_probe();

// Splits saved paths into those that exist and those whose root does not answer; photos whose
// root answers but that are gone are dropped.
RestoreUpdate partition_saved_photos(const std::vector<std::string>& paths, const PathProbe& probe);

// The root of a path for the mount table given (mount points), as system_probe computes it.
std::string mount_root(const std::string& path, const std::vector<std::string>& mount_points);
// Mount points listed in mountinfo text (with its octal escapes undone).
std::vector<std::string> parse_mountinfo(std::string_view text);

// Starts the thread that reports present and waiting photos, and re-checks waiting ones every
// 10 s until nothing waits. `repaint` is called after every message.
Receiver<RestoreUpdate> start_restore_check(std::vector<std::string> paths, std::function<void()> repaint,
                                            PathProbe probe = system_probe(), double interval_s = 10.0);

// "{} waiting for {}": the counted phrase and the root of the first waiting path.
std::string waiting_status(const RestoreUpdate& u, const PathProbe& probe);

// Counted phrase: "1 photo", "3 photos".
std::string counted_phrase(uint64_t n, const char* noun);


}  // namespace qm
