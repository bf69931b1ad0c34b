// Sorting and filtering of the browser's photos and folders, and the colour-label table.
#pragma once
#include <array>
#include <optional>
#include <string_view>

#include "browser/browser.h"

namespace qm {

struct LabelColor {
    const char* first;
    const char* second;
    std::array<uint8_t, 4> rgba;
};
extern const std::array<LabelColor, 5> label_colors;

// 0..4 for the ten label words (trimmed, lower-cased), else nothing.
std::optional<size_t> label_index(std::string_view label);

// The sort direction a column takes when it is chosen (true: descending).
bool column_starts_down(SortColumn c);
// The direction button's text ("A to Z", "Newest first" ...).
const char* sort_button_text(SortColumn c, bool down);

bool value_missing(SortColumn c, const PhotoInfo& details);

// The filter values refilter prepares once.
struct FilterPrep {
    std::string name;  // trimmed, lower-cased
    bool any_label = false;
    PhotoInfo empty;
};
FilterPrep prepare_filter(const BrowserState& s);

// The item's details, or the empty details when they are not read.
const PhotoInfo& details_of(const BrowserItem& item, const PhotoInfo& empty);
bool photo_passes_filter(const BrowserState& s, const FilterPrep& f, const BrowserItem& item);
bool folder_passes_filter(const Place& folder, const std::string& name_filter);
std::vector<size_t> visible_folders(const BrowserState& s);
// True when item a sorts before item b.
bool compare_items(const BrowserItem& a, const BrowserItem& b, SortColumn c, bool down, const PhotoInfo& empty);
void refilter(BrowserState& s, double now);
// Any filter is on (the "Show all" button shows).
bool any_filter_on(const BrowserState& s);
void show_all(BrowserState& s);

}  // namespace qm
