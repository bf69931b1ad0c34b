// The browser's texts that depend on its state: counts, progress, the open button, the details
// rows with their formatting, and what the address box goes to.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser/browser.h"

namespace qm {

// "1 photo", "3 photos".
std::string counted(uint64_t n, const char* noun);

std::vector<size_t> selected_visible(const BrowserState& s);
// "2 folders, 3 of 12 photos, 1 selected".
std::string counts_label(const BrowserState& s);
// "Looking…" while the first listing runs, "Reading details, {} to go" while details come.
std::optional<std::string> progress_note(const BrowserState& s);
// "Open" or "Open 3 photos".
std::string open_button_text(size_t selected);

// "2023:08:05 14:07:33" to "5 Aug 2023, 14:07"; other texts as stored.
std::string format_taken(const std::string& taken);
// "1/250 s   f/2.8   ISO 400   50 mm", each part only when known.
std::string exposure_text(const PhotoInfo& info);

// The details pane's rows of a read photo (name, value), empty values left out, and whether the
// "not supported yet" note goes above them.
struct DetailRows {
    bool unsupported = false;
    std::vector<std::pair<std::string, std::string>> rows;
};
DetailRows detail_rows(const BrowserItem& item, const PhotoInfo& info);

// What the central area shows: the large view, the grid, or a message.
struct BrowseLarge {};
struct BrowseGrid {};
struct BrowseMessage {
    std::string text;
    bool offer_file_manager = false;  // a network error: the "Open in file manager" button
};
using BrowseContent = std::variant<BrowseLarge, BrowseGrid, BrowseMessage>;
BrowseContent browse_content(const BrowserState& s);

// The star strip of the filters: how many stars the pointer is over, which are gold, and what a
// click sets the minimum to (the same star again turns the filter off).
int star_hover_count(float pointer_x, float strip_left);
bool star_gold(int i, std::optional<int> hover_count, int min_stars);
int8_t stars_after_click(int8_t min_stars, int hover_count);
// The five four-cornered shapes of a star (tip, inner corner, centre, inner corner), tip 0 up.
std::array<std::array<std::pair<float, float>, 4>, 5> star_shapes(float cx, float cy, float r);

// The address box's text after Enter: trimmed, quotes removed from both ends; none when empty.
std::optional<fs::path> address_target(const std::string& text);

}  // namespace qm
