// Decisions of the photo strip and the top bar.
#include "workspace/strip_and_top_bar.h"
#include "workspace/photos.h"
#include "workspace/clipboard.h"
#include "workspace/export_queue.h"

#include <algorithm>
#include <cstdint>

namespace qm {

std::size_t missing_maps(const MapSet& m) {
    // Counts by adding the negated flags; the cast makes the sum a std::size_t. With depth and
    // normals present and the other two missing, it is 0 + 0 + 1 + 1 = 2.
    return static_cast<std::size_t>(!m.depth) + !m.normals + !m.thickness + !m.material;
}

// Goes by the maps file, not by the MapSet, so a photo whose file exists is not listed even if
// missing_maps counts some. request_maps raises `jobs`, which keeps a photo from being offered
// again while it waits.
bool needs_maps(const PhotoEntry& p) { return p.jobs == 0 && p.files.prepared && !p.files.maps; }

std::vector<std::size_t> photos_needing_maps(const std::vector<PhotoEntry>& photos) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < photos.size(); ++i)
        if (!photos[i].closed && needs_maps(photos[i])) out.push_back(i);
    return out;
}

// The price is asked per photo, as it need not grow evenly with the count: photos missing 4 and 1
// maps cost cost(4) + cost(1), not cost(5). The indices must be valid and `cost` must be set.
uint64_t maps_total(const std::vector<PhotoEntry>& photos, const std::vector<std::size_t>& which, const MapsCost& cost) {
    uint64_t total = 0;  // 32-bit prices: no photo list comes near wrapping this
    for (std::size_t i : which) total += cost(missing_maps(photos[i].maps));
    return total;
}

uint32_t maps_price(const std::vector<PhotoEntry>& photos, const std::vector<std::size_t>& which, const MapsCost& cost) {
    // The limit is applied before narrowing: a total of 5000000000 shows as 4294967295, where a
    // bare cast would show 705032704.
    return static_cast<uint32_t>(std::min<uint64_t>(maps_total(photos, which, cost), UINT32_MAX));
}

std::string make_maps_label(std::size_t count, uint32_t price) {
    return "Make maps for " + counted_phrase(count, "photo") + "\n" + counted_phrase(price, "token");
}

std::string strip_header(const std::vector<PhotoEntry>& photos) {
    std::size_t open = 0, selected = 0;
    for (const PhotoEntry& p : photos) {
        if (p.closed) continue;
        ++open;
        if (p.selected) ++selected;
    }
    if (open == 0) return {};
    std::string phrase = counted_phrase(open, "photo");
    // A single selected photo is not mentioned, since a plain click always leaves one selected.
    if (selected >= 2) phrase += ", " + std::to_string(selected) + " selected";
    return phrase;
}

// The order of the checks is the priority: a problem hides a running job, and a running job hides
// the light count, so a photo having its maps made again shows its job status.
TileState tile_state(const PhotoEntry& p) {
    if (!p.message.empty() || !p.save_message.empty()) return {"Problem", kProblem};
    if (p.jobs > 0) return {p.status, kAccent};
    if (p.files.maps) return {counted_phrase(p.edit.lights.size(), "light"), {150, 150, 150}};
    return {"No maps yet", {160, 160, 160}};
}

StripMenu strip_menu(const Workspace& s, std::size_t i, const MapsCost& cost) {
    const std::vector<PhotoEntry>& photos = s.photos;
    std::vector<std::size_t> targets;
    // The menu acts on the whole selection when the clicked tile belongs to it, otherwise on that
    // tile alone. `i` must be a valid index.
    if (photos[i].selected) {
        for (std::size_t k = 0; k < photos.size(); ++k)
            if (photos[k].selected && !photos[k].closed) targets.push_back(k);
    }
    if (targets.empty()) targets.push_back(i);
    std::size_t n = targets.size();
    std::string phrase = counted_phrase(n, "photo");

    StripMenu m;
    m.title = n == 1 ? photos[i].paths.name : phrase + " selected";
    auto item = [&](std::string label, bool enabled, std::string tip, StripAction a) {
        m.items.push_back({false, std::move(label), enabled, std::move(tip), std::move(a)});
    };
    auto separator = [&] { m.items.push_back({true, {}, false, {}, {}}); };

    std::vector<std::size_t> need;
    for (std::size_t t : targets)
        if (needs_maps(photos[t])) need.push_back(t);
    // The item counts and prices just the targets that need maps: with three targets, one of which
    // has them, it says "Make maps for 2 photos" and its action carries those two.
    if (!need.empty()) {
        std::size_t on = std::count_if(need.begin(), need.end(), [&](std::size_t t) { return denoise_on(photos[t]); });
        item("Make maps for " + counted_phrase(need.size(), "photo") + " (" +
                 counted_phrase(maps_price(photos, need, cost), "token") + ")",
             true,
             std::string(kMakeMapsTip) + "\nDenoise: on for " + std::to_string(on) + " of " +
                 std::to_string(need.size()) + ".",
             {StripCode::MakeMaps, need});
    }
    // The action gets the filtered list, not the targets, so the number in the label matches what
    // is queued. If none qualifies, the item stays visible but disabled, and its tooltip tells
    // why.
    std::vector<std::size_t> exportable = exportable_photos(photos, targets);
    item(n == 1 ? std::string("Export relit photo") : "Export " + counted_phrase(exportable.size(), "relit photo"),
         !exportable.empty(), "Only photos with maps and at least one light are exported.",
         {StripCode::Export, exportable});
    separator();
    if (n == 1)
        item("Copy lights", !photos[i].edit.lights.empty() && has_maps(photos[i].paths), "",
             {StripCode::CopyLights, {i}});
    item(n == 1 ? std::string("Paste lights") : "Paste lights onto " + phrase, !s.clipboard_lights.empty(), "",
         {StripCode::PasteLights, {}});
    bool any_light = std::any_of(targets.begin(), targets.end(), [&](std::size_t t) { return !photos[t].edit.lights.empty(); });
    // Targets without lights may stay in the list: clearing them changes nothing.
    item(n == 1 ? std::string("Remove all lights") : "Remove all lights from " + phrase, any_light,
         "Ctrl+Z brings them back.", {StripCode::RemoveLights, targets});
    separator();
    if (n == 1) item("Show in folder", true, "", {StripCode::ShowInFolder, {i}});
    item(n == 1 ? std::string("Close") : "Close " + phrase, true, "Photos and their lights stay on your disk.",
         {StripCode::Close, targets});
    return m;
}

void apply_tile_click(Workspace& s, std::size_t index, bool shift, bool command) {
    if (index >= s.photos.size()) return;
    if (shift) {
        // The anchor may lie on either side of the click: anchor 5 and a click on 2 give 2 to 5.
        // It is not moved here, so another Shift click measures from the same tile.
        std::size_t lo = std::min(s.strip_anchor, index), hi = std::max(s.strip_anchor, index);
        for (std::size_t k = 0; k < s.photos.size(); ++k) {
            PhotoEntry& p = s.photos[k];
            bool in = k >= lo && k <= hi && !p.closed;
            // With command held the range is added to the selection; without it the range replaces
            // the selection. Closed photos end up unselected both ways.
            if (command)
                p.selected = (p.selected || in) && !p.closed;
            else
                p.selected = in;
        }
        return;
    }
    if (command) {
        // Toggling leaves the current photo as it is; the plain click below is what changes the
        // photo on display.
        s.photos[index].selected = !s.photos[index].selected;
        s.strip_anchor = index;
        return;
    }
    select_photo(s, index);
}

void apply_strip_action(Workspace& s, const StripAction& a,
                        const std::function<void(const std::vector<std::size_t>&)>& make_maps) {
    // The action may hold no index, or one past the list; both give none, and the case then does
    // nothing.
    auto first = [&]() -> std::optional<std::size_t> {
        if (a.photos.empty() || a.photos[0] >= s.photos.size()) return std::nullopt;
        return a.photos[0];
    };
    switch (a.code) {
        case StripCode::SelectOnly:
            if (auto i = first()) {
                for (std::size_t k = 0; k < s.photos.size(); ++k) s.photos[k].selected = k == *i;
                s.strip_anchor = *i;
            }
            break;
        case StripCode::MakeMaps:
            if (make_maps) make_maps(a.photos);
            break;
        case StripCode::Export:
            queue_exports(s, a.photos);
            break;
        case StripCode::CopyLights:
            if (auto i = first()) {
                select_photo(s, *i);
                // Copying has to wait while the photo is still loading. The flag is set after
                // select_photo because that call clears it when it switches photos.
                if (s.loading_for_display)
                    s.copy_pending = true;
                else
                    copy_lights(s);
            }
            break;
        case StripCode::PasteLights:
            paste_lights(s);
            break;
        case StripCode::RemoveLights:
            for (std::size_t i : a.photos) {
                if (i >= s.photos.size()) continue;
                s.photos[i].edit.lights.clear();
                // The tree goes together with the lights, so no node is left for a light that is
                // gone. Nothing is recorded here: record_undo_step finds the change by comparing
                // with the baseline.
                s.photos[i].edit.tree.clear();
            }
            break;
        case StripCode::ShowInFolder:
            if (auto i = first()) s.ports->show_in_folder(s.photos[*i].paths.path);
            break;
        case StripCode::Close:
            close_photos(s, a.photos);
            break;
    }
}

std::vector<ViewModeButton> view_mode_buttons(const Workspace& s) {
    // "Original" is the one mode that works without maps, so it stays enabled even with nothing
    // shown.
    bool maps = s.shown_has_maps();
    std::vector<ViewModeButton> out = {{"Lit photo", 0, maps},  {"Original", 1, true},  {"Light only", 2, maps},
                                       {"Depth", 3, maps},      {"Direction", 4, maps}, {"Thickness", 5, maps},
                                       {"Material", 6, maps}};
    if (s.shown && s.shown->gpu && !s.shown->copy->glow.empty()) out.push_back({"Translucency", 7, maps});
    return out;
}

void settle_view_mode(Workspace& s) {
    bool glow = s.shown && s.shown->gpu && !s.shown->copy->glow.empty();
    // view_mode_buttons offers no button for mode 7 without glow data, so staying in it would
    // leave no button matching the view.
    if (s.view_mode == 7 && !glow) s.view_mode = 0;
}

bool export_enabled(const Workspace& s) { return s.shown_has_maps(); }

const char* export_label(const Workspace& s) {
    // With no photo shown, or one without GPU data, the label falls back to the RAW wording.
    bool finished = s.shown && s.shown->gpu && s.shown->copy->meta.finished;
    return finished ? "Export relit photo" : "Export relit RAW";
}

}  // namespace qm
