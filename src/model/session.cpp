// session.json, settings.json and the restore check.
#include "model/session.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "model/edit_file.h"
#include "model/paths.h"
#include "platform/os/env.h"
#include "platform/os/files.h"
#include "platform/os/mounts.h"
#include "platform/os/text.h"

namespace qm {

namespace {

// The enumerator's number picks the entry and read_name casts the found index back, so this list
// must keep the order of SortColumn. These strings are also the stored form: renaming one makes
// read_name refuse a file that still holds the old spelling.
constexpr const char* kSortNames[] = {"Name",   "Stars",    "Label",   "Taken", "Modified", "Camera",
                                      "Lens",   "Iso",      "Aperture", "Shutter", "Focal", "Size"};
// Indexed like kSortNames but never read back from a file, so the wording may change freely as
// long as the order stays.
constexpr const char* kSortTitles[] = {"Name",         "Stars",  "Label", "Date taken",
                                       "Date changed", "Camera", "Lens",  "ISO",
                                       "Aperture",     "Shutter speed", "Focal length", "File size"};
// Indexed by FileTypes and stored as text, under the same rules as kSortNames.
constexpr const char* kTypeNames[] = {"All", "Raw", "Pictures"};

// A variant name: the JSON string, or an object holding only that key with a null value.
const std::string* variant_name(const json::Value& v) {
    // Both "Raw" and {"Raw": null} give Raw. The pointer leads into v, so it is good only while v
    // lives.
    if (const std::string* s = v.string()) return s;
    if (const json::Object* o = v.object()) {
        if (o->size() == 1 && (*o)[0].value.is_null()) return &(*o)[0].key;
    }
    return nullptr;
}

// The match is exact, case included, and its index becomes the enum value: "Pictures" is entry 2
// of kTypeNames, so out becomes FileTypes 2. On an error out keeps what it held.
template <class E, std::size_t N>
Status read_name(const json::Value& v, const char* const (&names)[N], E& out) {
    const std::string* s = variant_name(v);
    if (!s) return Err{"A setting has an unknown value."};
    for (std::size_t i = 0; i < N; ++i) {
        if (*s == names[i]) {
            out = static_cast<E>(i);
            return ok_status();
        }
    }
    return Err{"A setting has an unknown value."};
}

bool is_dir(const std::string& p) {
    struct stat st{};
    // stat follows links, so a link to a folder counts as one. A failed call, whatever the reason,
    // reads as "not a folder".
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Components of an absolute path, for prefix tests that respect component borders.
std::vector<std::string> components(const std::string& p) {
    // Leading, trailing and doubled slashes leave no empty parts: "/media//ann/" gives "media",
    // "ann". A "." or ".." is kept as an ordinary part, since nothing here resolves paths.
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        std::size_t j = i;
        while (j < p.size() && p[j] != '/') ++j;
        if (j > i) out.push_back(p.substr(i, j - i));
        i = j;
    }
    return out;
}

std::string join_components(const std::vector<std::string>& c, std::size_t n) {
    // No components means the root itself; the loop below would give an empty string. n must not
    // exceed c.size().
    if (n == 0) return "/";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "/" + c[i];
    return out;
}

}  // namespace

const char* sort_column_name(SortColumn c) { return kSortNames[static_cast<int>(c)]; }
const char* sort_column_title(SortColumn c) { return kSortTitles[static_cast<int>(c)]; }
const char* file_types_name(FileTypes t) { return kTypeNames[static_cast<int>(t)]; }

Status read_json(const json::Value& v, SortColumn& out) { return read_name(v, kSortNames, out); }
void write_json(json::Writer& w, const SortColumn& c) { w.string(sort_column_name(c)); }
Status read_json(const json::Value& v, FileTypes& out) { return read_name(v, kTypeNames, out); }
void write_json(json::Writer& w, const FileTypes& t) { w.string(file_types_name(t)); }

// 1 gives "1 photo", 0 and 2 give "0 photos" and "2 photos". Only nouns whose plural adds an "s"
// fit.
std::string counted_phrase(uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// --- session.json ---------------------------------------------------------------------------

namespace {
// Far beyond any list of open photos or any settings; a larger file is damage and reads as none.
constexpr std::size_t kSessionLimit = std::size_t(16) << 20;
// The loader and settings_file_fault share this limit, so a file refused by one for its size is
// refused by the other too.
constexpr std::size_t kSettingsLimit = std::size_t(4) << 20;
}  // namespace

std::string session_json(const Session& s) {
    // Starts from an empty Session and copies field by field in the stored spelling. A field added
    // to Session has to be copied here as well, or it is written with its default.
    Session out;
    for (const std::string& p : s.photos) out.photos.push_back(path_spelling(p));
    if (s.current) out.current = path_spelling(*s.current);
    return json::write_pretty(out);
}

Session parse_session(std::string_view text) {
    Result<Session> r = json::read<Session>(text);
    // Text that does not read gives an empty session rather than an error, so the caller cannot
    // tell damage from a first start.
    if (!r) return Session{};
    Session s = std::move(r).value();
    for (std::string& p : s.photos) p = path_from_spelling(p);
    if (s.current) s.current = path_from_spelling(*s.current);
    return s;
}

Session load_session_from(const fs::path& dir) {
    Result<std::string> text = files::read_all_limited(dir / "session.json", kSessionLimit);
    if (!text) return Session{};
    return parse_session(*text);
}

Status save_session_to(const fs::path& dir, const Session& s) {
    // The folder must exist before it can be opened, and an error in either step returns before
    // session.json is touched.
    Status made = files::make_dirs(dir);
    if (!made) return made;
    Result<files::Folder> data = files::Folder::open(dir);
    if (!data) return Err{data.error()};
    // What a killed copy left while writing here (session.json, settings.json, agreed.json).
    files::remove_stale_temps(*data);
    return files::replace_in(*data, "session.json", session_json(s));
}


// --- settings.json --------------------------------------------------------------------------

std::string pictures_folder() {
    // Without a known home folder the result is the relative path "Pictures".
    if (auto dir = env::user_dir("PICTURES")) return dir->string();
    auto home = env::home_dir();
    return ((home ? *home : fs::path()) / "Pictures").string();
}

Settings default_settings_for(const std::optional<fs::path>& engine_root, const std::string& pictures) {
    Settings s;
    s.folder = pictures;
    if (engine_root) {
        fs::path photos = *engine_root / "photos";
        // The engine's photos folder wins over the pictures folder only if it exists at this
        // moment.
        if (is_dir(photos.string())) s.folder = photos.string();
    }
    return s;
}

namespace {

// Folder paths are written in the spelling that keeps names that are not UTF-8.
template <class F>
void each_folder(Settings& s, F f) {
    // Reading and writing both pass through here, so a new path field of Settings belongs in this
    // list; left out, it would be stored without the spelling that keeps odd bytes.
    f(s.folder);
    for (std::string& p : s.recent) f(p);
    for (std::string& p : s.pinned) f(p);
}

}  // namespace

Settings parse_settings(std::string_view text, const Settings& defaults) {
    Result<json::Value> v = json::parse(text);
    if (!v) return defaults;
    // Binding fills a copy, so when it fails partway the untouched defaults are returned and not a
    // mixture.
    Settings s = defaults;
    if (!json::bind(*v, s)) return defaults;
    each_folder(s, [](std::string& p) { p = path_from_spelling(p); });
    return s;
}

std::optional<std::string> settings_json(const Settings& s) {
    // Server names are not paths and get no special spelling, so one that is not UTF-8 cannot be
    // written. The whole text is then withheld, and save_settings_to leaves the old file as it is.
    if (!std::all_of(s.servers.begin(), s.servers.end(), [](const std::string& n) { return text::is_valid_utf8(n); }))
        return std::nullopt;
    Settings out = s;
    each_folder(out, [](std::string& p) { p = path_spelling(p); });
    return json::write_pretty(out);
}

Settings load_settings_from(const fs::path& dir, const Settings& defaults) {
    Result<std::string> text = files::read_all_limited(dir / "settings.json", kSettingsLimit);
    if (!text) return defaults;
    return parse_settings(*text, defaults);
}

namespace {

// Why settings.json is there but gives no settings: the system's reason it could not be read, or
// empty when its text is not settings. Nothing when it is missing or reads.
std::optional<std::string> settings_file_fault(const fs::path& file) {
    Result<std::string> text = files::read_all_limited(file, kSettingsLimit);
    if (!text) {
        std::error_code ec;
        // Looks at the name itself without following a link, so a link whose target is gone counts
        // as a file that is there and its read error is reported.
        if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return std::nullopt;
        return text.error();
    }
    Result<json::Value> v = json::parse(*text);
    // Only whether the binding succeeds matters; the values are thrown away.
    Settings s;
    if (v && json::bind(*v, s)) return std::nullopt;
    return std::string();
}

}  // namespace

std::optional<std::string> settings_problem(const fs::path& dir) {
    std::optional<std::string> fault = settings_file_fault(dir / "settings.json");
    if (!fault) return std::nullopt;
    std::string why = *fault;
    // The sentence adds its own full stop, so a reason ending in one would show two.
    if (!why.empty() && why.back() == '.') why.pop_back();
    return "Your settings could not be read" + (why.empty() ? std::string() : ": " + why) +
           ". The defaults are used, and the old file is kept beside the new one when they are next saved.";
}

void save_settings_to(const fs::path& dir, const Settings& s) {
    (void)files::make_dirs(dir);
    // The text is made before the old file is looked at: settings that cannot be written must not
    // cause that file to be moved aside.
    std::optional<std::string> text = settings_json(s);
    if (!text) return;
    const fs::path file = dir / "settings.json";
    // A file that gave no settings is kept, numbered, before it is replaced; one that could not
    // be kept is not written over.
    if (settings_file_fault(file) && !keep_unreadable_file(file)) return;
    // Through a temporary: a full disk must not leave the settings empty.
    (void)files::replace_via_part(file, *text);
}


// --- restore check --------------------------------------------------------------------------

std::vector<std::string> parse_mountinfo(std::string_view text) {
    std::vector<std::string> out;
    for (mounts::Mount& m : mounts::parse_mountinfo(text)) out.push_back(std::move(m.point));
    return out;
}

std::string mount_root(const std::string& path, const std::vector<std::string>& mount_points) {
    std::vector<std::string> c = components(path);
    // Places where drives and shares come and go: the folder named for the drive is the root.
    std::size_t fixed = 0;
    // The longer patterns name the depth of the drive's own folder: "/media/ann/USB/a.jpg" has
    // fixed 3 and gives "/media/ann/USB", whether or not the drive is mounted now.
    if (c.size() >= 3 && c[0] == "media") fixed = 3;                       // /media/USER/NAME
    else if (c.size() >= 4 && c[0] == "run" && c[1] == "media") fixed = 4;  // /run/media/USER/NAME
    else if (c.size() >= 5 && c[0] == "run" && c[1] == "user" && c[3] == "gvfs") fixed = 5;
    else if (c.size() >= 2 && c[0] == "mnt") fixed = 2;                     // /mnt/NAME
    // Something must lie below the drive's folder. "/mnt/a.jpg" has just two components, so it
    // falls through to the mount points.
    if (fixed && c.size() > fixed) return join_components(c, fixed);
    std::size_t best = 0;
    for (const std::string& mp : mount_points) {
        std::vector<std::string> m = components(mp);
        // The deepest mount point above the path wins: with "/home" and "/home/ann/nas", the path
        // "/home/ann/nas/p.jpg" gives the latter. Requiring m to be shorter than c also keeps
        // std::equal from running past the end of c. With no match best stays 0 and the root is
        // "/".
        if (m.size() < c.size() && m.size() > best && std::equal(m.begin(), m.end(), c.begin())) best = m.size();
    }
    return join_components(c, best);
}

PathProbe system_probe() {
    PathProbe p;
    auto mounts = [] {
        // Read afresh on each call, so a drive mounted while the check is running is noticed. If
        // the table cannot be read the list is empty.
        Result<std::string> t = files::read_all_limited("/proc/self/mountinfo", 1 << 22);
        return t ? parse_mountinfo(*t) : std::vector<std::string>{};
    };
    p.root_of = [mounts](const std::string& path) { return mount_root(path, mounts()); };
    p.is_file = [](const std::string& path) { return is_regular(path); };
    p.root_reachable = [mounts](const std::string& root) {
        if (!is_dir(root)) return false;
        std::vector<std::string> c = components(root);
        // These are the places mount_root treats as drives, here with exact sizes because a root
        // and not a photo is tested. Change both together.
        bool comes_and_goes = (c.size() == 3 && c[0] == "media") || (c.size() == 4 && c[0] == "run" && c[1] == "media") ||
                              (c.size() == 5 && c[0] == "run" && c[1] == "user" && c[3] == "gvfs") ||
                              (c.size() == 2 && c[0] == "mnt");
        if (!comes_and_goes) return true;
        // An empty folder left behind by an unmounted drive does not count as the drive.
        for (const std::string& mp : mounts())
            if (components(mp) == c) return true;
        return false;
    };
    return p;
}

RestoreUpdate partition_saved_photos(const std::vector<std::string>& paths, const PathProbe& probe) {
    RestoreUpdate out;
    std::vector<std::string> unreachable;
    for (const std::string& path : paths) {
        std::string root = probe.root_of(path);
        // A root found unreachable is not asked again in this pass: of three photos on an absent
        // drive only the first is probed, which matters where each probe of a dead share may be
        // slow.
        if (std::find(unreachable.begin(), unreachable.end(), root) != unreachable.end()) {
            out.waiting.push_back(path);
        } else if (probe.is_file(path)) {
            out.present.push_back(path);
        } else if (probe.root_reachable(root)) {
            // The drive answers and the photo is gone: forget it.
        } else {
            // Reached only when the file was not found and its root does not answer, so absence
            // proves nothing and the photo is kept.
            unreachable.push_back(root);
            out.waiting.push_back(path);
        }
    }
    return out;
}

std::string waiting_status(const RestoreUpdate& u, const PathProbe& probe) {
    if (u.waiting.empty()) return {};
    // The count covers all waiting photos, while the place shown is the root of the first: "3
    // photos waiting for /media/ann/USB/". The root "/" gets no second slash.
    std::string root = probe.root_of(u.waiting.front());
    if (root.size() > 1 && root.back() != '/') root += '/';
    return counted_phrase(u.waiting.size(), "photo") + " waiting for " + root;
}

Receiver<RestoreUpdate> start_restore_check(std::vector<std::string> paths, std::function<void()> repaint,
                                            PathProbe probe, double interval_s) {
    auto [tx, rx] = make_channel<RestoreUpdate>();
    // The thread is detached, so it owns everything it uses and may outlast the caller's
    // variables. repaint and probe are called on this thread, not the caller's.
    std::thread([tx = std::move(tx), paths = std::move(paths), repaint = std::move(repaint), probe = std::move(probe),
                 interval_s]() mutable {
        try {
            RestoreUpdate update = partition_saved_photos(paths, probe);
            for (;;) {
                // Copied before update is moved into the channel; the later passes need this list.
                std::vector<std::string> waiting = update.waiting;
                // The first result is sent even when nothing waits. A failed send ends the thread.
                if (!tx.send(std::move(update))) return;
                if (repaint) repaint();
                if (waiting.empty()) return;
                for (;;) {
                    std::this_thread::sleep_for(std::chrono::duration<double>(interval_s));
                    // Only the photos still waiting are probed, so each later update's present
                    // list holds just those newly found, not the ones already sent.
                    RestoreUpdate again = partition_saved_photos(waiting, probe);
                    // A photo leaves the list by turning up or by being forgotten once its drive
                    // answers; both are sent. An unchanged list sends nothing.
                    if (again.waiting != waiting) {
                        update = std::move(again);
                        break;
                    }
                }
            }
        } catch (...) {
            // The check is a convenience: a failure leaves the photos unopened.
        }
    }).detach();
    // rx is a structured binding, which a plain return would copy, so the move is spelled out.
    return std::move(rx);
}

}  // namespace qm
