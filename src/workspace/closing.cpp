// The decisions of a close that waits for the user's exports and paid maps.
#include "workspace/closing.h"
#include "workspace/photos.h"

#include <algorithm>

#include "platform/os/text.h"

namespace qm {

// Built afresh from the workspace on each call, so nothing has to be kept in step as work ends.
// The order of the pushes matters: finishing_line names the first entry as the one being finished.
FinishingWork finishing_work(const Workspace& s) {
    FinishingWork w;
    for (const auto& [photo, out] : s.reserved_outputs) w.exports.push_back(photo);
    if (s.exporting) w.exports.push_back(s.exporting->photo);
    if (s.loading_for_export) w.exports.push_back(*s.loading_for_export);
    for (const fs::path& p : s.export_queue)
        if (find_photo(s.photos, p)) w.exports.push_back(p);  // next_export drops the others
    for (const PhotoEntry& p : s.photos)
        if (p.charge) w.maps.push_back(p.paths.path);
    return w;
}

bool close_now(const Workspace& s, std::optional<Closing>& closing) {
    // A second close goes through whatever work is left.
    if (closing) return true;
    FinishingWork w = finishing_work(s);
    if (w.empty()) return true;
    // The counts are kept from this moment as the n of "k of n", since the lists shrink as work
    // ends.
    closing = Closing{w.exports.size(), w.maps.size()};
    return false;
}

bool closing_done(const Workspace& s, const std::optional<Closing>& closing) {
    return closing && finishing_work(s).empty();
}

namespace {

// "Finishing the WHAT of NAME (k of n)…", k counted from the first close's n.
std::string finishing_line(const char* what, const std::vector<fs::path>& left, std::size_t at_close) {
    // Work can grow after the close, and with 2 at close and 4 left the unsigned subtraction below
    // would wrap; the larger count gives "1 of 4" instead. Normally 3 at close with 2 left reads
    // "2 of 3". `left` must not be empty, as its front is named.
    const std::size_t total = std::max(at_close, left.size());
    std::string line = std::string("Finishing the ") + what + " of " + text::path_text(left.front().filename());
    if (total > 1) line += " (" + std::to_string(total - left.size() + 1) + " of " + std::to_string(total) + ")";
    return line + "…";
}

}  // namespace

std::vector<std::string> finishing_lines(const Workspace& s, const Closing& closing) {
    FinishingWork w = finishing_work(s);
    std::vector<std::string> lines;
    if (!w.exports.empty()) lines.push_back(finishing_line("export", w.exports, closing.exports));
    if (!w.maps.empty()) lines.push_back(finishing_line("maps", w.maps, closing.maps));
    lines.push_back("Close again to quit now.");
    return lines;
}

}  // namespace qm
