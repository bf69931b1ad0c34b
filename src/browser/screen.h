// Decisions of the browser screen that need no drawing: which thumbnails to ask for, which textures
// to let go, choosing photos, the places panel's rows and when settings need saving.
#pragma once
#include "browser/browser.h"
#include "browser/grid.h"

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

// Selection by click or key: shift extends from the anchor (command keeps the rest), command
// alone toggles, neither selects only this photo. The photo gets the focus and its large view is
// asked for.
struct SelectModifiers {
    bool shift = false;
    bool command = false;
};
void select_item(BrowserState& s, size_t position, SelectModifiers mods);

enum class BrowserKey { Left, Right, Up, Down, Home, End, Escape, Backspace, Enter, Space, SelectAll, Refresh };
// The browser's keys of one frame, in order (none while a text field has the keyboard). Returns
// whether the photos are to be opened. Column counts are those the grid stored last frame.
bool handle_keys(BrowserState& s, const std::vector<BrowserKey>& keys, bool shift, bool photos_open,
                 size_t photo_columns, size_t folder_columns);

// The "Pin" toggle: removes the current folder from the pinned list, or appends it.
void toggle_pin(BrowserState& s);
bool current_is_pinned(const BrowserState& s);

}  // namespace qm
