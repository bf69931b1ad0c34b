// The browser's texts that depend on its state: counts, progress, the open button, the details
// rows with their formatting, and what the address box goes to.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser.h"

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

// The address box's text after Enter: trimmed, quotes removed from both ends; none when empty.
std::optional<fs::path> address_target(const std::string& text);

}  // namespace qm
