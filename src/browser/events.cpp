// The browser screen's handling of worker messages, the listing merge and the visible rebuild.
#include "browser/events.h"

#include <algorithm>

#include "browser/sort.h"

namespace qm {

namespace {

// Gives back the texture only in the Ready state and leaves t itself as it was. The caller must
// then overwrite or drop the state, or it would go on naming a released texture.
void release(BrowserState& s, ThumbState& t) {
    if (auto* r = std::get_if<thumb::Ready>(&t))
        if (s.deps.textures) s.deps.textures->release(r->texture);
}

std::optional<BrowserTexture> make_texture(BrowserState& s, const picture::Image& img) {
    if (!s.deps.textures) return std::nullopt;
    return s.deps.textures->create(img);
}

// Two absent sidecars count as equal, and one that appears or vanishes counts as a change. The
// sidecar's path is not compared.
bool sidecar_differs(const std::optional<SidecarFile>& a, const std::optional<SidecarFile>& b) {
    if (a.has_value() != b.has_value()) return true;
    return a && (a->size != b->size || a->modified != b->modified);
}

bool same_file(const BrowserItem& it, const PhotoFile& f) { return it.size == f.size && it.modified == f.modified; }

// Matches old items to the listing by path key. What the listing doesn't carry (selection,
// details, texture, map status) moves over from the old item, while path, name, sidecar, size and
// time come from the listing, whose order the items take.
void merge_listing(BrowserState& s, FolderListing listing) {
    s.error.reset();
    s.dirty = true;
    if (auto server = unc_server(fs::path(s.settings.folder))) remember_server(s, *server);
    s.folders = std::move(listing.folders);
    std::unordered_map<std::string, BrowserItem> old;
    for (BrowserItem& it : s.items) old.emplace(path_key(it.path), std::move(it));
    s.items.clear();
    std::deque<PhotoFile> infos;
    for (PhotoFile& p : listing.photos) {
        auto found = old.find(path_key(p.path));
        BrowserItem item;
        if (found == old.end()) {
            // This has to be a copy, because p's path, name and sidecar are moved into the item
            // further down.
            infos.push_back(p);
        } else {
            item = std::move(found->second);
            // With each match erased, old ends up holding just the photos gone from the folder,
            // whose textures are released after the loop.
            old.erase(found);
            if (!same_file(item, p)) {
                item.info = infostate::NotRead{};
                release(s, item.texture);
                item.texture = thumb::NotRequested{};
            }
            // Has to run before item.sidecar is overwritten, since it compares the old sidecar
            // with the new one. A changed sidecar alone queues the photo again but keeps its
            // present details and thumbnail in the meantime.
            if (std::holds_alternative<infostate::NotRead>(item.info) || sidecar_differs(item.sidecar, p.sidecar))
                infos.push_back(p);
        }
        item.path = std::move(p.path);
        item.name = std::move(p.name);
        item.sidecar = std::move(p.sidecar);
        item.size = p.size;
        item.modified = p.modified;
        s.items.push_back(std::move(item));
    }
    for (auto& [k, it] : old) release(s, it.texture);
    // Positions in s.items have changed, so the index is rebuilt from nothing; lookups use its
    // values as positions without a range check.
    s.by_path.clear();
    for (size_t i = 0; i < s.items.size(); ++i) s.by_path[path_key(s.items[i].path)] = i;
    {
        std::lock_guard<std::mutex> lock(s.jobs->m);
        // The swap replaces the waiting detail jobs instead of adding to them. The previous ones
        // are destroyed with infos, after the lock is released.
        s.jobs->info_queue.swap(infos);
    }
    s.jobs->cv.notify_all();
    // The shown list points into the old items until it is rebuilt in this frame.
    s.visible.clear();
}

// The pointer holds only until s.items is next changed, so callers use it within one event.
BrowserItem* find(BrowserState& s, const fs::path& p) {
    auto it = s.by_path.find(path_key(p));
    return it == s.by_path.end() ? nullptr : &s.items[it->second];
}

}  // namespace

bool apply_event(BrowserState& s, BrowserEvent event) {
    return std::visit(
        [&](auto&& e) -> bool {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::NetworkHost>) {
                remember_server(s, std::move(e.name));
            } else if constexpr (std::is_same_v<E, ev::NetworkDone>) {
                s.discovering = false;
            } else if constexpr (std::is_same_v<E, ev::Drives>) {
                s.drives = std::move(e.drives);
            } else if constexpr (std::is_same_v<E, ev::Listing>) {
                if (e.request != s.request) return false;
                s.loading = false;
                // After a failed listing the old items stay and no merge is reported.
                if (auto* err = std::get_if<OsError>(&e.result)) {
                    s.error = folder_error_message(*err);
                    return false;
                }
                merge_listing(s, std::move(std::get<FolderListing>(e.result)));
                return true;
            } else if constexpr (std::is_same_v<E, ev::Info>) {
                // Details of an older version are dropped: the listing that saw the change queued
                // the new job already.
                BrowserItem* it = find(s, e.file.path);
                if (it && same_file(*it, e.file) && !sidecar_differs(it->sidecar, e.file.sidecar)) {
                    if (auto* rec = std::get_if<PhotoInfo>(&e.result))
                        it->info = infostate::Read{std::move(*rec)};
                    else
                        it->info = infostate::Failed{std::move(std::get<std::string>(e.result))};
                    s.dirty = true;
                }
            } else if constexpr (std::is_same_v<E, ev::Status>) {
                // A status carries no file size or time to check, so the request number ties it to
                // the current folder. Paths that are no longer listed are passed over.
                if (e.request != s.request) return false;
                for (const PhotoStatus& st : e.statuses)
                    if (BrowserItem* it = find(s, st.path)) {
                        it->has_maps = st.has_maps;
                        it->lights = st.lights;
                    }
                s.dirty = true;
            } else if constexpr (std::is_same_v<E, ev::Thumbnail>) {
                // A picture of an older version is dropped; the item stays as the listing left it
                // (not asked for, or queued for the new version), so the grid asks again.
                BrowserItem* it = find(s, e.file.path);
                if (it && same_file(*it, e.file)) {
                    std::optional<BrowserTexture> t;
                    if (e.image) t = make_texture(s, *e.image);
                    // The old texture goes whether or not a new one was made: without an image or
                    // a texture the state becomes NoPreview.
                    release(s, it->texture);
                    if (t)
                        it->texture = thumb::Ready{*t};
                    else
                        it->texture = thumb::NoPreview{};
                }
            } else if constexpr (std::is_same_v<E, ev::LargeView>) {
                // The large view may have moved to another photo since the image was asked for.
                // Checking the path before make_texture avoids creating a texture that nothing
                // would hold.
                if (s.large_image && s.large_image->first == e.path && e.image) {
                    if (auto t = make_texture(s, *e.image)) {
                        if (s.large_image->second && s.deps.textures) s.deps.textures->release(*s.large_image->second);
                        s.large_image->second = *t;
                    }
                }
            }
            return false;
        },
        std::move(event));
}

// Once a listing has merged the result stays true, even when details or thumbnails follow it in
// the same drain.
bool drain_events(BrowserState& s) {
    bool merged = false;
    for (;;) {
        auto m = s.events.try_recv();
        if (!m.has_message()) break;
        merged |= apply_event(s, std::move(*m.value));
    }
    return merged;
}

void focus_step(BrowserState& s, bool has_focus) {
    if (has_focus && !s.had_focus && !s.loading) refresh_folder(s);
    // Recorded even while loading, so focus regained during a load doesn't cause a refresh when
    // that load ends.
    s.had_focus = has_focus;
}

std::optional<double> rebuild_visible(BrowserState& s, double now, bool merged) {
    if (!s.dirty) return std::nullopt;
    bool missing = std::any_of(s.items.begin(), s.items.end(),
                               [](const BrowserItem& it) { return std::holds_alternative<infostate::NotRead>(it.info); });
    // Limits how often arriving details rebuild the list. With details missing and the last
    // rebuild at 10.0, a call at 10.3 is put off and one at 10.6 goes through. A merge can't wait,
    // because it emptied s.visible.
    if (merged || s.items.empty() || !missing || now - s.last_refilter > 0.5) {
        refilter(s, now);
        return std::nullopt;
    }
    return 0.5;
}

}  // namespace qm
