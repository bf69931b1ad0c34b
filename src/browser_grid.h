// Decisions of the browser screen that need no drawing: which thumbnails to ask for, which textures
// to let go, choosing photos, the places panel's rows and when settings need saving.
#pragma once
#include "browser.h"
#include "browser_layout.h"

namespace qm {

// Takes back waiting thumbnail jobs and queues the wanted cells (in view, two rows above, two
// below); then, with more than 900 thumbnails loaded, releases those far from the wanted range.
void queue_thumbnails(BrowserState& s, const CellRange& core, size_t columns);
inline constexpr size_t max_loaded_thumbnails = 900;

// The chosen photos (selected and shown, in shown order), or none; choosing updates the recent
// folders, saves the settings, hides the browser and drops the pending jobs.
std::optional<std::vector<fs::path>> choose_photos(BrowserState& s);

struct PlaceRow {
    std::string label;
    fs::path path;
    bool current = false;
};
struct PlaceSection {
    std::string header;  // "Pinned", "Recent", "This computer", "Network"
    std::vector<PlaceRow> rows;
};
// The places panel's sections in order; empty Pinned and Recent sections are left out. Drives
// follow the three folders of "This computer".
std::vector<PlaceSection> place_sections(const BrowserState& s, const std::vector<Place>& this_computer);
// The line under the network rows: the search note while looking, the hint when nothing is known.
std::optional<std::string> network_note(const BrowserState& s);

// Whether the browser's settings changed so that they must be saved (paths compare as paths,
// a size that is not a number always counts as changed).
bool settings_changed(const Settings& before, const Settings& now);

// The "Pin" toggle: removes the current folder from the pinned list, or appends it.
void toggle_pin(BrowserState& s);
bool current_is_pinned(const BrowserState& s);

}  // namespace qm
