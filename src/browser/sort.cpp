// Sort order, filters and the rebuild of the shown photo list.
#include "browser/sort.h"

#include <algorithm>
#include <cstring>

#include "model/paths.h"
#include "model/working_copy.h"
#include "platform/os/text.h"

namespace qm {

// The position in this table carries meaning: it is the slot in the label filter and the rank when
// sorting by label, red 0 to purple 4. The words must be lower case, because label_index compares
// them with lowered text.
const std::array<LabelColor, 5> label_colors = {{
    {"red", "select", {226, 84, 74, 255}},
    {"yellow", "second", {232, 200, 66, 255}},
    {"green", "approved", {98, 184, 92, 255}},
    {"blue", "review", {84, 142, 226, 255}},
    {"purple", "to do", {164, 108, 208, 255}},
}};

// Either word of a row matches, so " Approved " is trimmed and lowered to "approved" and gives 2,
// the same as "green".
std::optional<size_t> label_index(std::string_view label) {
    std::string l = text::lower(info::trim_white(label));
    for (size_t i = 0; i < label_colors.size(); ++i)
        if (l == label_colors[i].first || l == label_colors[i].second) return i;
    return std::nullopt;
}

bool column_starts_down(SortColumn c) {
    return c == SortColumn::Stars || c == SortColumn::Modified || c == SortColumn::Size;
}

// The wording follows the stored value: a larger shutter value is a longer time, so descending
// reads "Slowest first". Stars, ISO, aperture, focal length and size share the default wording.
const char* sort_button_text(SortColumn c, bool down) {
    switch (c) {
        case SortColumn::Name:
        case SortColumn::Camera:
        case SortColumn::Lens: return down ? "Z to A" : "A to Z";
        case SortColumn::Label: return down ? "Red last" : "Red first";
        case SortColumn::Taken:
        case SortColumn::Modified: return down ? "Newest first" : "Oldest first";
        case SortColumn::Shutter: return down ? "Slowest first" : "Fastest first";
        default: return down ? "Highest first" : "Lowest first";
    }
}

// An empty text or a zero stands for an unknown value. Name, stars, modified time and size count
// as present in any case.
bool value_missing(SortColumn c, const PhotoInfo& d) {
    switch (c) {
        case SortColumn::Label: return d.label.empty();
        case SortColumn::Taken: return d.taken.empty();
        case SortColumn::Camera: return d.camera.empty();
        case SortColumn::Lens: return d.lens.empty();
        case SortColumn::Iso: return d.iso == 0;
        case SortColumn::Aperture: return d.aperture == 0.0f;
        case SortColumn::Shutter: return d.shutter == 0.0f;
        case SortColumn::Focal: return d.focal == 0.0f;
        default: return false;
    }
}

// Returns a reference into the item or to the caller's empty details, so both must outlive the
// result. FilterPrep carries such an empty record for this.
const PhotoInfo& details_of(const BrowserItem& item, const PhotoInfo& empty) {
    if (auto* r = std::get_if<infostate::Read>(&item.info)) return r->info;
    return empty;
}

namespace {

template <class T>
int cmp(const T& a, const T& b) {
    return a < b ? -1 : b < a ? 1 : 0;
}

// IEEE 754 total order of two f32 values.
int total_cmp(float a, float b) {
    // Copying the bytes gives the bit pattern without reading a float through an int pointer,
    // which the language does not allow.
    int32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    // For a negative number the mask is 0x7FFFFFFF and flips all bits but the sign, so a larger
    // magnitude compares lower; positive numbers stay as they are. For example -2 becomes
    // 0xBFFFFFFF and -1 becomes 0xC07FFFFF, which is greater as a signed int. NaN gets a fixed
    // place too, which a plain less-than could not give the sort.
    x ^= static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
    y ^= static_cast<int32_t>(static_cast<uint32_t>(y >> 31) >> 1);
    return cmp(x, y);
}

int to_int(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }

// Known labels rank 0 to 4, other texts 8 and an empty label 9, so unknown words follow the known
// colours.
int label_order(const std::string& l) {
    if (l.empty()) return 9;
    auto i = label_index(l);
    return i ? static_cast<int>(*i) : 8;
}

// Gives the ascending order only, as a negative, zero or positive number; compare_items turns it
// round for descending.
int first_ordering(const BrowserItem& a, const BrowserItem& b, SortColumn c, const PhotoInfo& da,
                   const PhotoInfo& db) {
    switch (c) {
        case SortColumn::Name: return to_int(natural_cmp(a.name, b.name));
        case SortColumn::Stars: return cmp(da.stars, db.stars);
        case SortColumn::Label: {
            int o = cmp(label_order(da.label), label_order(db.label));
            // "Red" and "Select" share rank 0, and all unknown words share rank 8, so the text
            // itself decides between them.
            return o != 0 ? o : cmp(da.label, db.label);
        }
        case SortColumn::Taken: return cmp(da.taken, db.taken);
        case SortColumn::Modified: return cmp(static_cast<int64_t>(a.modified), static_cast<int64_t>(b.modified));
        case SortColumn::Camera: return to_int(natural_cmp(da.camera, db.camera));
        case SortColumn::Lens: return to_int(natural_cmp(da.lens, db.lens));
        case SortColumn::Iso: return cmp(da.iso, db.iso);
        case SortColumn::Aperture: return total_cmp(da.aperture, db.aperture);
        case SortColumn::Shutter: return total_cmp(da.shutter, db.shutter);
        case SortColumn::Focal: return total_cmp(da.focal, db.focal);
        case SortColumn::Size: return cmp(a.size, b.size);
    }
    return 0;
}

}  // namespace

bool compare_items(const BrowserItem& a, const BrowserItem& b, SortColumn c, bool down, const PhotoInfo& empty) {
    const PhotoInfo& da = details_of(a, empty);
    const PhotoInfo& db = details_of(b, empty);
    // With a missing and b present this is 1, so a goes after b. It is settled before the
    // direction is applied, otherwise descending order would bring the missing values to the
    // front.
    int m = int(value_missing(c, da)) - int(value_missing(c, db));
    if (m != 0) return m < 0;  // the missing value goes last in both directions
    int o = first_ordering(a, b, c, da, db);
    if (down) o = -o;
    if (o != 0) return o < 0;
    // Equal values fall back to the name, ascending in both directions. Two equal names give false
    // both ways, as the sort requires of its comparison.
    return natural_cmp(a.name, b.name) < 0;
}

FilterPrep prepare_filter(const BrowserState& s) {
    FilterPrep f;
    f.name = text::lower(info::trim_white(s.name_filter));
    f.any_label = std::any_of(s.label_filter.begin(), s.label_filter.end(), [](bool b) { return b; });
    return f;
}

// The photo must pass each active filter. One whose details are not read is judged by the empty
// details, so it stays hidden under a label filter until they arrive.
bool photo_passes_filter(const BrowserState& s, const FilterPrep& f, const BrowserItem& item) {
    const PhotoInfo& d = details_of(item, f.empty);
    switch (s.settings.types) {
        case FileTypes::All: break;
        case FileTypes::Raw:
            if (!is_raw_file(item.path)) return false;
            break;
        case FileTypes::Pictures:
            if (!is_picture_file(item.path)) return false;
            break;
    }
    if (s.only_maps && !item.has_maps) return false;
    if (s.only_lights && item.lights == 0) return false;
    // A minimum of 0 switches the test off, so rejected photos with -1 stars pass then, but fail
    // from a minimum of 1.
    if (s.min_stars != 0 && d.stars < s.min_stars) return false;
    if (f.any_label) {
        auto i = label_index(d.label);
        // A label outside the table has no slot, so it fails as soon as one colour is chosen.
        if (!i || !s.label_filter[*i]) return false;
    }
    if (!f.name.empty() && text::lower(item.name).find(f.name) == std::string::npos) return false;
    return true;
}

// The filter text must already be trimmed and lower case, as visible_folders passes it; only the
// folder's label is lowered here.
bool folder_passes_filter(const Place& folder, const std::string& name_filter) {
    return name_filter.empty() || text::lower(folder.label).find(name_filter) != std::string::npos;
}

// Folders have no stars, labels, maps or lights, so any of those filters hides them all. The file
// type filter leaves them shown.
std::vector<size_t> visible_folders(const BrowserState& s) {
    std::vector<size_t> out;
    if (s.min_stars != 0 || s.only_maps || s.only_lights ||
        std::any_of(s.label_filter.begin(), s.label_filter.end(), [](bool b) { return b; }))
        return out;
    std::string name = text::lower(info::trim_white(s.name_filter));
    for (size_t i = 0; i < s.folders.size(); ++i)
        if (folder_passes_filter(s.folders[i], name)) out.push_back(i);
    return out;
}

// Builds the shown list as indices into items, which hold only until items is changed or
// reordered. The new list replaces the old one after sorting, and clearing dirty marks it as
// current.
void refilter(BrowserState& s, double now) {
    FilterPrep f = prepare_filter(s);
    std::vector<size_t> vis;
    for (size_t i = 0; i < s.items.size(); ++i)
        if (photo_passes_filter(s, f, s.items[i])) vis.push_back(i);
    if (vis.size() >= 2) {
        SortColumn c = s.settings.sort;
        bool down = s.settings.down;
        // Photos equal in value and name keep their order from items, so they do not swap places
        // between rebuilds.
        std::stable_sort(vis.begin(), vis.end(), [&](size_t a, size_t b) {
            return compare_items(s.items[a], s.items[b], c, down, f.empty);
        });
    }
    s.visible = std::move(vis);
    s.dirty = false;
    s.last_refilter = now;
}

bool any_filter_on(const BrowserState& s) {
    return s.min_stars != 0 || std::any_of(s.label_filter.begin(), s.label_filter.end(), [](bool b) { return b; }) ||
           !s.name_filter.empty() || s.settings.types != FileTypes::All || s.only_maps || s.only_lights;
}

// Resets the same six conditions that any_filter_on tests and keeps the sort column and direction.
// The shown list itself changes only when refilter runs.
void show_all(BrowserState& s) {
    s.min_stars = 0;
    s.label_filter = {};
    s.settings.types = FileTypes::All;
    s.only_maps = false;
    s.only_lights = false;
    s.name_filter.clear();
}

}  // namespace qm
