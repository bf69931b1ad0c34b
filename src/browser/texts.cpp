// Counts, progress, details and address texts of the browser.
#include "browser/texts.h"

#include <cmath>
#include <cstdio>

#include <algorithm>

#include "browser/sort.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "base/numeric.h"
#include "platform/os/text.h"

namespace qm {

// The plural is made by adding "s", so the noun must allow that. Zero takes the plural: "0
// photos".
std::string counted(uint64_t n, const char* noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// A selected photo that a filter hides is left out. The result keeps the order of the shown list.
std::vector<size_t> selected_visible(const BrowserState& s) {
    std::vector<size_t> out;
    for (size_t i : s.visible)
        if (s.items[i].selected) out.push_back(i);
    return out;
}

// The text grows outwards from the photo count, each part added only when it says something. The
// folder count covers all folders of the state, not only those that pass the filters.
std::string counts_label(const BrowserState& s) {
    size_t n = s.items.size(), v = s.visible.size(), f = s.folders.size(), sel = selected_visible(s).size();
    std::string t = counted(n, "photo");
    // The noun follows the total, so one shown photo of twelve reads "1 of 12 photos".
    if (v != n) t = std::to_string(v) + " of " + t;
    if (f != 0) t = counted(f, "folder") + ", " + t;
    if (sel != 0) t += ", " + std::to_string(sel) + " selected";
    return t;
}

std::optional<std::string> progress_note(const BrowserState& s) {
    // The escaped bytes are the UTF-8 form of the ellipsis. Once the first items are listed, the
    // count below takes over.
    if (s.loading && s.items.empty()) return std::string("Looking\xE2\x80\xA6");
    size_t u = 0;
    // Each unread photo adds 1. A photo whose reading failed is not counted, so failures do not
    // keep the note on screen.
    for (const BrowserItem& it : s.items) u += std::holds_alternative<infostate::NotRead>(it.info);
    if (u > 0) return "Reading details, " + std::to_string(u) + " to go";
    return std::nullopt;
}

std::string open_button_text(size_t selected) {
    return selected == 0 ? std::string("Open") : "Open " + counted(selected, "photo");
}

// Splits at colons and spaces: "2023:08:05 14:07:33" gives 2023, 08, 05, 14, 07 and 33, and the
// seconds are not used. A text that does not fit this shape comes back unchanged.
std::string format_taken(const std::string& taken) {
    std::vector<std::string> pieces{""};
    for (char c : taken) {
        if (c == ':' || c == ' ')
            pieces.emplace_back();
        else
            pieces.back().push_back(c);
    }
    if (pieces.size() < 5) return taken;
    std::string m = pieces[1];
    if (!m.empty() && m[0] == '+') m.erase(0, 1);
    // At most nine digits are let through, so stoi can neither throw nor overflow an int.
    if (m.empty() || m.size() > 9 || m.find_first_not_of("0123456789") != std::string::npos) return taken;
    int month = std::stoi(m);
    if (month < 1 || month > 12) return taken;
    static const char* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string day = pieces[2];
    // Drops leading zeros, so "05" becomes "5".
    day.erase(0, day.find_first_not_of('0') == std::string::npos ? day.size() : day.find_first_not_of('0'));
    return day + " " + names[month - 1] + " " + pieces[0] + ", " + pieces[3] + ":" + pieces[4];
}

namespace {
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}
// Rounded to one decimal, shortest form: 2.8, 8, 5.6.
std::string one_decimal_shortest(double v) {
    double r = std::round(v * 10.0) / 10.0;
    std::string s = fixed(r, 1);
    // Removes a trailing ".0", so 8.0 reads "8" while 2.8 keeps its decimal.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}
}  // namespace

std::string exposure_text(const PhotoInfo& p) {
    std::vector<std::string> parts;
    // The test against 0 skips an unknown time and keeps the division valid. Below 0.3 seconds the
    // time is written as a fraction: 0.004 gives "1/250 s", while 0.5 gives "0.5 s".
    if (p.shutter > 0)
        parts.push_back(p.shutter < 0.3f ? "1/" + fixed(1.0 / double(p.shutter), 0) + " s" : fixed(p.shutter, 1) + " s");
    if (p.aperture > 0) parts.push_back("f/" + one_decimal_shortest(p.aperture));
    if (p.iso != 0) parts.push_back("ISO " + std::to_string(p.iso));
    if (p.focal > 0) parts.push_back(fixed(p.focal, 0) + " mm");
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? "   " : "") + parts[i];
    return out;
}

DetailRows detail_rows(const BrowserItem& item, const PhotoInfo& p) {
    DetailRows d;
    // The extension is lowered first, so ".CR3" counts like ".cr3".
    d.unsupported = !is_picture_file(item.path) && text::ascii_lower(item.path.extension().string()) != ".cr3";
    auto add = [&](const char* name, std::string value) {
        if (!value.empty()) d.rows.emplace_back(name, std::move(value));
    };
    add("Stars", p.stars == 0 ? "None" : p.stars == -1 ? "Rejected" : std::to_string(p.stars));
    add("Label", p.label);
    add("Taken", format_taken(p.taken));
    add("Camera", p.camera);
    add("Lens", p.lens);
    add("Exposure", exposure_text(p));
    // Megabytes are counted as a million bytes: 24,560,000 bytes read "24.6 MB".
    add("File size", fixed(double(item.size) / 1e6, 1) + " MB");
    add("Maps", item.has_maps ? "Ready" : "Not made yet");
    // No lights gives an empty text, which add drops, whereas the maps row appears in both cases.
    add("Lights", item.lights == 0 ? std::string() : std::to_string(item.lights));
    return d;
}

// The first matching case wins, so the order matters: an open large view covers even an error, and
// an error covers whatever is still listed.
BrowseContent browse_content(const BrowserState& s) {
    if (s.large_open) return BrowseLarge{};
    if (s.error) return BrowseMessage{s.error->message, s.error->network};
    if (s.loading && s.items.empty()) return BrowseMessage{"Looking\xE2\x80\xA6", false};
    // One folder that passes the filters is enough for the grid, even when no photo does.
    if (!visible_folders(s).empty()) return BrowseGrid{};
    if (unc_host(fs::path(s.settings.folder)))
        return BrowseMessage{"No shared folders found here. Add the folder's name, like \\\\NAS\\Photos.", false};
    if (!s.items.empty()) {
        if (!s.visible.empty()) return BrowseGrid{};
        return BrowseMessage{"No photos match what you chose to show.", false};
    }
    return BrowseMessage{"No photos in this folder.", false};
}

// Stars are 20 wide: 45 into the strip gives floor(2.25) + 1 = 3. Left of the strip the result is
// 0 or less, and right of it more than 5, so callers must expect values outside 1 to 5.
int star_hover_count(float pointer_x, float strip_left) {
    // A far-off or NaN position must not overflow the int (NaN gives 0 stars).
    return saturate_cast<int>(std::floor((pointer_x - strip_left) / 20.0f) + 1.0f);
}

// While the pointer gives a count, the strip previews it in place of the current minimum.
bool star_gold(int i, std::optional<int> hover_count, int min_stars) {
    return hover_count ? i < *hover_count : i < min_stars;
}

// The clamp brings a click at the strip's edge to a real star. With a minimum of 3, clicking the
// third star gives 0 and clicking the fourth gives 4.
int8_t stars_after_click(int8_t min_stars, int hover_count) {
    int n = std::clamp(hover_count, 1, 5);
    return static_cast<int8_t>(min_stars == n ? 0 : n);
}

std::array<std::array<std::pair<float, float>, 4>, 5> star_shapes(float cx, float cy, float r) {
    const float pi = 3.14159265358979f;
    // Angles clockwise from straight up; screen y grows downwards.
    auto at = [&](float deg, float dist) {
        float a = deg * pi / 180.0f;
        return std::make_pair(cx + dist * std::sin(a), cy - dist * std::cos(a));
    };
    std::array<std::array<std::pair<float, float>, 4>, 5> out{};
    for (int k = 0; k < 5; ++k) {
        float tip = 72.0f * k;
        // Each tip has its inner corners 36 degrees to either side, at 0.45 of the radius. Tip 0
        // ends at 36 degrees, where tip 1 at 72 begins, so the five convex pieces meet without
        // gaps and together make the concave star.
        out[k] = {at(tip, r), at(tip + 36.0f, 0.45f * r), std::make_pair(cx, cy), at(tip - 36.0f, 0.45f * r)};
    }
    return out;
}

// Spaces are trimmed before the quotes are removed, so quotes followed by a space are still found.
// Quotes inside the text stay, and a text of nothing but quotes gives no path.
std::optional<fs::path> address_target(const std::string& text) {
    std::string t = info::trim_white(text);
    size_t b = t.find_first_not_of('"');
    if (b == std::string::npos) return std::nullopt;
    size_t e = t.find_last_not_of('"');
    t = t.substr(b, e - b + 1);
    if (t.empty()) return std::nullopt;
    return fs::path(t);
}

}  // namespace qm
