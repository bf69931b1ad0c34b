// Thumbnail queueing, texture budget, choosing photos, places rows and settings changes.
#include "browser/screen.h"

#include <cmath>

#include "browser/sort.h"
#include "model/paths.h"
#include "platform/os/text.h"

namespace qm {

namespace {

bool wants_thumbnail(const fs::path& p) {
    return is_picture_file(p) || text::ascii_lower(p.extension().string()) == ".cr3";
}

PhotoFile job_of(const BrowserItem& it) { return PhotoFile{it.path, it.name, it.sidecar, it.size, it.modified}; }

// Order counts: the same folders in another order are a change, so settings_changed notices a
// recent folder that moved to the front.
bool same_paths(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!paths_equal(a[i], b[i])) return false;
    return true;
}

}  // namespace

void queue_thumbnails(BrowserState& s, const CellRange& core, size_t columns) {
    size_t n = s.visible.size();
    // The range may reach past a list that has become shorter, so both ends are cut to its length.
    CellRange c{std::min(core.first, n), std::min(core.last, n)};
    std::vector<size_t> order = wanted_order(c, std::max<size_t>(columns, 1), n);
    bool queued = false;
    {
        // The queue and the items' waiting state are changed under one lock, so a worker cannot
        // take a job between taking back the old queue and filling the new one.
        std::lock_guard<std::mutex> lock(s.jobs->m);
        for (const PhotoFile& f : s.jobs->thumb_queue) {
            // Waiting jobs go back to NotRequested so that the loop below can queue them again in
            // the new order. A job a worker has already taken is no longer in the queue, keeps its
            // state and is not asked for twice. A path that is not found belongs to an item no
            // longer listed.
            auto it = s.by_path.find(path_key(f.path));
            if (it != s.by_path.end()) s.items[it->second].texture = thumb::NotRequested{};
        }
        s.jobs->thumb_queue.clear();
        for (size_t pos : order) {
            BrowserItem& item = s.items[s.visible[pos]];
            if (!std::holds_alternative<thumb::NotRequested>(item.texture)) continue;
            if (wants_thumbnail(item.path)) {
                item.texture = thumb::Queued{};
                s.jobs->thumb_queue.push_back(job_of(item));
            } else {
                item.texture = thumb::NoPreview{};
            }
        }
        // Read under the lock: the workers take from the queue as soon as it is filled.
        queued = !s.jobs->thumb_queue.empty();
    }
    // Woken after the lock is released, so the workers do not run straight into a held mutex.
    if (queued) s.jobs->cv.notify_all();
    size_t ready = 0;
    for (const BrowserItem& it : s.items) ready += std::holds_alternative<thumb::Ready>(it.texture);
    if (ready <= max_loaded_thumbnails) return;
    size_t cols = std::max<size_t>(columns, 1);
    // The kept stretch is the wanted range, two rows on each side and 200 more photos. With 5
    // columns, 1000 shown photos and the range 300 to 330, start is 290 and end 340, so positions
    // 90 to 539 stay. The comparisons before subtracting keep the unsigned values from wrapping
    // below zero.
    size_t start = c.first >= 2 * cols ? c.first - 2 * cols : 0;
    size_t end = std::min(n, c.last + 2 * cols);
    size_t keep0 = start >= 200 ? start - 200 : 0, keep1 = std::min(n, end + 200);
    // Marked by item index, not by shown position, so items the filters hide are unmarked and lose
    // their textures too.
    std::vector<bool> kept(s.items.size(), false);
    for (size_t pos = keep0; pos < keep1; ++pos) kept[s.visible[pos]] = true;
    for (size_t i = 0; i < s.items.size(); ++i) {
        if (kept[i]) continue;
        if (auto* r = std::get_if<thumb::Ready>(&s.items[i].texture)) {
            if (s.deps.textures) s.deps.textures->release(r->texture);
            // Back to NotRequested, so the thumbnail is queued again once its cell is wanted.
            s.items[i].texture = thumb::NotRequested{};
        }
    }
}

// Selected photos that are not in the shown list are left out. With none left it returns before
// touching the settings or the jobs, so the browser stays as it was.
std::optional<std::vector<fs::path>> choose_photos(BrowserState& s) {
    std::vector<fs::path> chosen;
    for (size_t i : s.visible)
        if (s.items[i].selected) chosen.push_back(s.items[i].path);
    if (chosen.empty()) return std::nullopt;
    // Removing the folder before putting it in front keeps it from being listed twice; the list
    // then ends at eight entries.
    remove_path(s.settings.recent, fs::path(s.settings.folder));
    s.settings.recent.insert(s.settings.recent.begin(), s.settings.folder);
    if (s.settings.recent.size() > 8) s.settings.recent.resize(8);
    if (s.deps.save) save_settings_to(s.deps.data_dir.empty() ? app_data_dir() : s.deps.data_dir, s.settings);
    s.shown = false;
    clear_jobs(*s.jobs);
    // The jobs are gone, so an item left as Queued would be passed over by queue_thumbnails and
    // never get its picture.
    for (BrowserItem& it : s.items)
        if (std::holds_alternative<thumb::Queued>(it.texture)) it.texture = thumb::NotRequested{};
    return chosen;
}

// Pinned, recent and local rows are current only when their path equals the open folder, while a
// server row is current for any folder on that server. The last two sections are returned even
// without rows.
std::vector<PlaceSection> place_sections(const BrowserState& s, const std::vector<Place>& this_computer) {
    fs::path cur(s.settings.folder);
    std::vector<PlaceSection> out;
    auto list = [&](const char* header, const std::vector<std::string>& entries) {
        if (entries.empty()) return;
        PlaceSection sec{header, {}};
        for (const std::string& e : entries) sec.rows.push_back({place_label(e), fs::path(e), paths_equal(e, cur)});
        out.push_back(std::move(sec));
    };
    list("Pinned", s.settings.pinned);
    list("Recent", s.settings.recent);
    PlaceSection here{"This computer", {}};
    for (const Place& p : this_computer) here.rows.push_back({p.label, p.path, paths_equal(p.path, cur)});
    for (const Place& p : s.drives) here.rows.push_back({p.label, p.path, paths_equal(p.path, cur)});
    out.push_back(std::move(here));
    PlaceSection net{"Network", {}};
    auto server = unc_server(cur);
    if (!server)
        if (auto hs = split_share_path(cur)) server = hs->first;
    for (const std::string& name : s.settings.servers)
        net.rows.push_back({name, fs::path("\\\\" + name),
                            server && text::ascii_lower(*server) == text::ascii_lower(name)});
    out.push_back(std::move(net));
    return out;
}

std::optional<std::string> network_note(const BrowserState& s) {
    if (s.discovering) return std::string("Looking for NAS devices\xE2\x80\xA6");
    if (s.settings.servers.empty())
        return std::string("Nothing found. You can type an address at the top, like \\\\NAS\\Photos.");
    return std::nullopt;
}

bool settings_changed(const Settings& a, const Settings& b) {
    if (std::isnan(a.size) || std::isnan(b.size) || a.size != b.size) return true;
    return !paths_equal(a.folder, b.folder) || !same_paths(a.recent, b.recent) || !same_paths(a.pinned, b.pinned) ||
           a.sort != b.sort || a.down != b.down || a.handles != b.handles || a.types != b.types ||
           a.servers != b.servers || a.translucency != b.translucency;
}

// The position counts in the shown list, and one past its end does nothing. Hidden items also lose
// their selection when the command modifier is not held.
void select_item(BrowserState& s, size_t position, SelectModifiers mods) {
    size_t n = s.visible.size();
    if (position >= n) return;
    BrowserItem& item = s.items[s.visible[position]];
    if (mods.shift) {
        if (!mods.command)
            for (BrowserItem& it : s.items) it.selected = false;
        // Shift leaves the anchor where it is, so ranges turn around it: with anchor 3, position 7
        // selects 3 to 7, and then position 1 selects 1 to 3. The upper end is cut because the
        // anchor can lie past the end of a list that has shrunk.
        size_t lo = std::min(s.anchor, position), hi = std::min(std::max(s.anchor, position), n - 1);
        for (size_t p = lo; p <= hi; ++p) s.items[s.visible[p]].selected = true;
    } else if (mods.command) {
        item.selected = !item.selected;
        s.anchor = position;
    } else {
        for (BrowserItem& it : s.items) it.selected = false;
        item.selected = true;
        s.anchor = position;
    }
    // Selecting the same photo again keeps its large image instead of loading it anew.
    if (!s.large_image || s.large_image->first != item.path) {
        // The old texture is released before the pair is replaced, because its handle is lost
        // afterwards.
        if (s.large_image && s.large_image->second && s.deps.textures) s.deps.textures->release(*s.large_image->second);
        s.large_image = std::make_pair(item.path, std::optional<BrowserTexture>{});
        {
            // The workers share large_view, so it is set under the lock; one woken worker is
            // enough for one image.
            std::lock_guard<std::mutex> lock(s.jobs->m);
            s.jobs->large_view = item.path;
        }
        s.jobs->cv.notify_one();
    }
    s.focused = item.path;
    // Enter prefers a focused folder, so focusing a photo has to clear it.
    s.focused_folder.reset();
}

bool handle_keys(BrowserState& s, const std::vector<BrowserKey>& keys, bool shift, bool photos_open,
                 size_t photo_columns, size_t folder_columns) {
    for (BrowserKey key : keys) {
        GridKey gk;
        bool arrow = true;
        switch (key) {
            case BrowserKey::Left: gk = GridKey::Left; break;
            case BrowserKey::Right: gk = GridKey::Right; break;
            case BrowserKey::Up: gk = GridKey::Up; break;
            case BrowserKey::Down: gk = GridKey::Down; break;
            case BrowserKey::Home: gk = GridKey::Home; break;
            case BrowserKey::End: gk = GridKey::End; break;
            default: arrow = false; gk = GridKey::Home; break;
        }
        if (arrow) {
            // With no photos shown the arrows move the focus among the folders instead, and Home
            // and End do nothing.
            if (s.visible.empty()) {
                if (key == BrowserKey::Home || key == BrowserKey::End) continue;
                std::vector<size_t> shown = visible_folders(s);
                std::optional<size_t> q;
                for (size_t i = 0; i < shown.size(); ++i)
                    if (s.focused_folder && paths_equal(s.folders[shown[i]].path, *s.focused_folder)) q = i;
                if (auto t = key_target(gk, q, folder_columns, shown.size())) s.focused_folder = s.folders[shown[*t]].path;
                continue;
            }
            std::optional<size_t> p;
            // The focus is kept as a path, so its position is searched anew. If the photo is no
            // longer shown, p stays empty and key_target decides without a starting point.
            if (s.focused) {
                auto it = s.by_path.find(path_key(*s.focused));
                if (it != s.by_path.end())
                    for (size_t i = 0; i < s.visible.size(); ++i)
                        if (s.visible[i] == it->second) p = i;
            }
            // With the large view open the photos count as a single column; otherwise at least one
            // column is assumed, as the stored count may be 0.
            size_t c = s.large_open ? 1 : std::max<size_t>(photo_columns, 1);
            if (auto t = key_target(gk, p, c, s.visible.size())) {
                select_item(s, *t, SelectModifiers{shift, false});
                s.scroll_to_focus = true;
            }
            continue;
        }
        switch (key) {
            case BrowserKey::Escape:
                // Escape closes the large view first. The browser itself is hidden only when
                // photos are open to go back to.
                if (s.large_open)
                    s.large_open = false;
                else if (photos_open)
                    s.shown = false;
                break;
            case BrowserKey::Backspace: go_up(s); break;
            case BrowserKey::Enter:
                // A focused folder is opened before any selected photo is considered. The break
                // leaves just the switch, so later keys of the frame still run.
                if (s.focused_folder) {
                    browse_to(s, *s.focused_folder);
                    break;
                }
                // Either return ends the whole loop, so keys after this one in the same frame are
                // dropped.
                for (size_t i : s.visible)
                    if (s.items[i].selected) return true;
                return false;
            // Closes an open large view, and opens one only when a photo has the focus.
            case BrowserKey::Space: s.large_open = !s.large_open && s.focused.has_value(); break;
            case BrowserKey::SelectAll:
                for (size_t i : s.visible) s.items[i].selected = true;
                break;
            case BrowserKey::Refresh: refresh_folder(s); break;
            default: break;
        }
    }
    return false;
}

bool current_is_pinned(const BrowserState& s) {
    for (const std::string& p : s.settings.pinned)
        if (paths_equal(p, s.settings.folder)) return true;
    return false;
}

void toggle_pin(BrowserState& s) {
    if (current_is_pinned(s))
        remove_path(s.settings.pinned, fs::path(s.settings.folder));
    else
        s.settings.pinned.push_back(s.settings.folder);
}

}  // namespace qm
