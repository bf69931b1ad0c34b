// The photo list: opening files and folders, finding, selecting and closing photos, keeping a
// current photo, loading it for display and starting maps jobs.
#include <algorithm>
#include <system_error>

#include "workspace/photos.h"
#include "model/tree.h"

namespace qm {

namespace {

// Splits on '/' so that runs of separators and a trailing one leave no empty component: "/a//b/"
// gives "/", "a", "b". Dot components are kept as they are, so "a/../b" and "b" stay different.
std::vector<std::string> path_parts(const fs::path& p) {
    std::vector<std::string> out;
    const std::string& s = p.native();
    std::size_t i = 0;
    // The root is kept as a component of its own; without it "/a" and "a" would compare equal.
    if (!s.empty() && s[0] == '/') out.push_back("/");
    while (i < s.size()) {
        while (i < s.size() && s[i] == '/') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != '/') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) { return path_parts(a) == path_parts(b); }

// Closed photos are found too, which is what lets open_photos bring one back instead of adding it
// twice.
std::optional<std::size_t> find_photo(const std::vector<PhotoEntry>& photos, const fs::path& p) {
    for (std::size_t i = 0; i < photos.size(); ++i)
        if (same_path(photos[i].paths.path, p)) return i;
    return std::nullopt;
}

std::vector<std::size_t> open_photo_indices(const std::vector<PhotoEntry>& photos) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < photos.size(); ++i)
        if (!photos[i].closed) out.push_back(i);
    return out;
}

// Looks at the folder itself, not at folders inside it. A folder that can't be read gives an empty
// list, and an error partway keeps what was found so far.
std::vector<fs::path> folder_photos(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (is_raw_file(p) || is_picture_file(p)) out.push_back(folder / p.filename());
    }
    return out;
}

std::vector<fs::path> expand_open_paths(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    for (const fs::path& p : paths) {
        std::error_code ec;
        // A path that doesn't exist, or can't be looked up, is no directory here and is passed on
        // like a single file.
        if (fs::is_directory(p, ec)) {
            std::vector<fs::path> inside = folder_photos(p);
            // Sorting is per folder, so the order in which the paths were given is kept. Names
            // compare by bytes, not by number: "IMG_10" comes before "IMG_2".
            std::stable_sort(inside.begin(), inside.end(),
                             [](const fs::path& a, const fs::path& b) { return path_parts(a) < path_parts(b); });
            out.insert(out.end(), inside.begin(), inside.end());
        } else {
            out.push_back(p);
        }
    }
    return out;
}

fs::path absolute_path(const fs::path& p) {
    if (p.empty()) return p;
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

PhotoEntry new_photo_entry(const fs::path& absolute) {
    PhotoEntry e;
    e.paths = photo_paths(absolute);
    EditFile file = read_edit_file(e.paths);
    e.edit = std::move(file.edit);
    note_edit_file(e, file);
    e.saved = e.edit;
    // With the baseline equal to the edit just read, changed_photos sees no edit to record for a
    // freshly opened photo.
    e.baseline = e.edit;
    // A photo replaced under the same name is prepared again: its old working copy and maps show
    // another picture.
    if (source_changed(e.paths)) forget_working_copy(e.paths);
    // Both lookups must follow the forgetting above, or the entry would report the maps and
    // working copy of the replaced picture.
    e.maps = maps_present(e.paths);
    e.files = work_files(e.paths);
    return e;
}

void open_photos(Workspace& s, const std::vector<fs::path>& paths) {
    for (const fs::path& given : expand_open_paths(paths)) {
        fs::path p = absolute_path(given);
        if (std::optional<std::size_t> at = find_photo(s.photos, p)) {
            // The entry keeps the edit it had when it was closed; edit.json is not read again. A
            // photo given twice in one call also ends here, since the first pass has already added
            // it.
            s.photos[*at].closed = false;
            continue;
        }
        PhotoEntry e = new_photo_entry(p);
        if (e.files.prepared) {
            s.ports->start_preview(e.paths);
        } else {
            e.status = "Waiting";
            e.jobs = 1;
            s.ports->send_prepare(e.paths);
        }
        s.photos.push_back(std::move(e));
    }
}

void select_photo(Workspace& s, std::size_t index) {
    for (std::size_t i = 0; i < s.photos.size(); ++i) s.photos[i].selected = i == index;
    s.strip_anchor = index;
    // Clicking the current photo again must not reset zoom, pan and the selected light. If it is
    // neither loading nor shown, for instance because it was not prepared earlier, the code goes
    // on and tries the load again.
    if (s.current == index) {
        if (s.loading_for_display) return;
        if (s.is_shown(s.photos[index].paths.path)) return;
    }
    s.current = index;
    s.copy_pending = false;
    s.selected_light = 0;
    s.placing = false;
    s.drawing.reset();
    s.zoom = 1.0f;
    s.pan = {0, 0};
    load_current(s);
}

void close_photos(Workspace& s, const std::vector<std::size_t>& indices) {
    for (std::size_t i : indices) {
        if (i >= s.photos.size()) continue;
        s.photos[i].selected = false;
        // The entry stays in the list, so indices held by undo steps still point at the same
        // photos and undoing a close just flips the flag.
        s.photos[i].closed = true;
    }
    s.status = "Closed " + counted_phrase(indices.size(), "photo") + ". Ctrl+Z to undo.";
    // Runs after the whole loop, so the replacement can't be a photo that this call is about to
    // close.
    ensure_current(s);
}

void ensure_current(Workspace& s) {
    if (s.current && *s.current < s.photos.size() && !s.photos[*s.current].closed) return;
    std::vector<std::size_t> open = open_photo_indices(s.photos);
    if (!open.empty()) {
        std::size_t pick = open.front();
        if (s.current) {
            // Takes the next open photo after the closed one, or the last if none follows: with 0,
            // 2 and 5 open, a closed 3 gives 5, and so does a closed 7. The search relies on the
            // ascending order of open_photo_indices.
            auto at = std::lower_bound(open.begin(), open.end(), *s.current);
            pick = at != open.end() ? *at : open.back();
        }
        select_photo(s, pick);
        return;
    }
    s.current.reset();
    s.shown.reset();
    s.loading_for_display.reset();
    s.placing = false;
    s.drawing.reset();
}

void load_current(Workspace& s) {
    if (!s.current || *s.current >= s.photos.size()) return;
    const PhotoEntry& e = s.photos[*s.current];
    if (!is_prepared(e.paths)) return;
    s.loading_for_display = e.paths.path;
    s.ports->start_load(e.paths);
}

void request_maps(Workspace& s, std::size_t index, std::vector<std::string> only, std::string note) {
    PhotoEntry& e = s.photos[index];
    e.jobs += 1;
    // An old message would make tile_state show "Problem" in place of "Waiting".
    e.message.clear();
    e.status = "Waiting";
    bool denoise = denoise_on(e);
    // An empty list counts as asking for normals too. This has to be read before `only` is moved
    // into the call below.
    if (only.empty() || std::find(only.begin(), only.end(), "normals") != only.end()) e.normals_asked = true;
    s.ports->send_maps(e.paths, std::move(only), std::move(note), denoise, false);
}

}  // namespace qm
