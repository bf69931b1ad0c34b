// Sorting with missing values, stability, filters, folder filters and the label table.
#include <gtest/gtest.h>

#include "browser/sort.h"

namespace qm {
namespace {

// Rows for the tables below, built by brace initialization in field order, so reordering the
// fields breaks the tables. Trailing values may be left out: {"b", with_iso(200)} gives size and
// modified 0.
struct ItemFacts {
    std::string name;
    std::optional<PhotoInfo> info;  // none: not read
    uint64_t size = 0;
    uint64_t modified = 0;
};

// The path is made from the name, so the extension given in a test's name is also the extension of
// the path.
BrowserItem item(const ItemFacts& s) {
    BrowserItem it;
    it.name = s.name;
    it.path = "/p/" + s.name;
    it.size = s.size;
    it.modified = s.modified;
    // Without info the item keeps the state a new BrowserItem starts with, which the sorting and
    // the filters must treat as not read yet.
    if (s.info) it.info = infostate::Read{*s.info};
    return it;
}

PhotoInfo with_iso(uint32_t iso) {
    PhotoInfo p;
    p.iso = iso;
    return p;
}
PhotoInfo with_label(std::string l) {
    PhotoInfo p;
    p.label = std::move(l);
    return p;
}
PhotoInfo with_stars(int8_t s) {
    PhotoInfo p;
    p.stars = s;
    return p;
}

// Rows keep their order, so row n is items[n]. The tests rely on this when they change single
// items or compare the indexes in visible.
std::unique_ptr<BrowserState> state(const std::vector<ItemFacts>& rows) {
    auto s = std::make_unique<BrowserState>();
    for (const ItemFacts& sp : rows) s->items.push_back(item(sp));
    return s;
}

// Runs the real path: column and direction go into the settings, refilter rebuilds visible, and
// the indexes found there are turned back into names. Filters set on the state beforehand take
// effect too, which lets the filter table use the same helper.
std::vector<std::string> order(BrowserState& s, SortColumn c, bool down) {
    s.settings.sort = c;
    s.settings.down = down;
    refilter(s, 1.0);
    std::vector<std::string> out;
    for (size_t i : s.visible) out.push_back(s.items[i].name);
    return out;
}

using Names = std::vector<std::string>;

// ISO 0 and an unread item both count as missing. Among equal values the name decides, with digits
// compared as numbers, so f9 comes before f10.
TEST(Sort, IsoMissingValuesGoLastBothWays) {
    auto s = state({{"b", with_iso(200)}, {"a", with_iso(0)}, {"c", std::nullopt}, {"d", with_iso(100)},
                    {"e", with_iso(200)}, {"f10", with_iso(100)}, {"f9", with_iso(100)}});
    EXPECT_EQ(order(*s, SortColumn::Iso, false), (Names{"d", "f9", "f10", "b", "e", "a", "c"}));
    // Only the ISO values turn round here. Ties still run upwards by name (b before e, f9 before
    // f10), and the missing ones stay at the end as a, c.
    EXPECT_EQ(order(*s, SortColumn::Iso, true), (Names{"b", "e", "d", "f9", "f10", "a", "c"}));
    // refilter has to leave the state marked as up to date.
    EXPECT_FALSE(s->dirty);
}

// Known labels come first in the order of their index, then other texts alphabetically without
// regard to case (Apple, zebra), then the empty label. Red and Select share index 0 but are no
// tie: a tie would fall back to the names and give 2 before 5, while the expected order is 5, 2.
TEST(Sort, LabelOrder) {
    auto s = state({{"1", with_label("Blue")}, {"2", with_label("Select")}, {"3", with_label("")},
                    {"4", with_label("zebra")}, {"5", with_label("Red")}, {"6", with_label("Purple")},
                    {"7", with_label("Apple")}, {"8", with_label("yellow")}, {"9", with_label("Green")}});
    EXPECT_EQ(order(*s, SortColumn::Label, false), (Names{"5", "2", "8", "9", "1", "6", "7", "4", "3"}));
    // The exact reverse of the line above, Red and Select included, except that the empty label of
    // 3 stays last.
    EXPECT_EQ(order(*s, SortColumn::Label, true), (Names{"4", "7", "6", "1", "9", "8", "2", "5", "3"}));
}

// Unlike ISO, a missing rating is not moved to the end. The unread u ties with z at zero stars,
// the name puts u first, and the rejected r with -1 follows below both.
TEST(Sort, StarsDescendingWithRejectedLastAndUnreadAsZero) {
    auto s = state({{"r", with_stars(-1)}, {"z", with_stars(0)}, {"five", with_stars(5)}, {"u", std::nullopt},
                    {"two", with_stars(2)}});
    EXPECT_EQ(order(*s, SortColumn::Stars, true), (Names{"five", "two", "u", "z", "r"}));
}

// Plain < is no valid ordering for a sort once NaN is among the values, so the comparison needs a
// fixed place for it.
TEST(Sort, FloatTotalOrderAndStability) {
    PhotoInfo neg0, nan, one;
    neg0.aperture = -0.0f;
    nan.aperture = std::numeric_limits<float>::quiet_NaN();
    one.aperture = 1.0f;
    auto s = state({{"n", nan}, {"m", neg0}, {"o", one}, {"x", one}});
    // -0.0 counts as missing (goes last); NaN is a value and sorts after every number.
    EXPECT_EQ(order(*s, SortColumn::Aperture, false), (Names{"o", "x", "n", "m"}));
    // Equal in every way, names too: the listing order stays.
    auto t = state({{"same", with_iso(5), 1}, {"same", with_iso(5), 2}, {"same", with_iso(5), 3}});
    // The returned names are all "same" and would prove nothing, so the check looks at the indexes
    // instead. Sorting downwards must not reverse equal rows either.
    order(*t, SortColumn::Iso, true);
    EXPECT_EQ(t->visible, (std::vector<size_t>{0, 1, 2}));
}

// None of these items has been read: time, size and name come from the listing, so the columns
// must work before any details arrive. Times 9, 5, 1 give b, a, c, and sizes 10, 20, 30 give b, c,
// a.
TEST(Sort, ModifiedAndSize) {
    auto s = state({{"a", std::nullopt, 30, 5}, {"b", std::nullopt, 10, 9}, {"c", std::nullopt, 20, 1}});
    EXPECT_EQ(order(*s, SortColumn::Modified, true), (Names{"b", "a", "c"}));
    EXPECT_EQ(order(*s, SortColumn::Size, false), (Names{"b", "c", "a"}));
    EXPECT_EQ(order(*s, SortColumn::Name, true), (Names{"c", "b", "a"}));
}

// The button text depends on column and direction together. STREQ compares the characters, where
// EXPECT_EQ on two C strings would compare pointers.
TEST(Sort, MenuDirections) {
    EXPECT_TRUE(column_starts_down(SortColumn::Modified));
    EXPECT_TRUE(column_starts_down(SortColumn::Stars));
    EXPECT_TRUE(column_starts_down(SortColumn::Size));
    EXPECT_FALSE(column_starts_down(SortColumn::Name));
    EXPECT_STREQ(sort_button_text(SortColumn::Modified, true), "Newest first");
    EXPECT_STREQ(sort_button_text(SortColumn::Name, false), "A to Z");
    EXPECT_STREQ(sort_button_text(SortColumn::Shutter, false), "Fastest first");
    EXPECT_STREQ(sort_button_text(SortColumn::Label, true), "Red last");
}

TEST(Labels, Index) {
    struct Case {
        const char* text;
        std::optional<size_t> index;
    } cases[] = {{"Red", 0},          {"  ReD \t", 0},    {"select", 0}, {"Second", 1}, {"APPROVED", 2},
                 {"Review", 3},       {"To Do", 4},       {"todo", std::nullopt},        {"Red, Blue", std::nullopt},
                 {"", std::nullopt},  {"\xE3\x80\x80purple\xC2\xA0", 4}};
    for (const Case& c : cases) EXPECT_EQ(label_index(c.text), c.index) << c.text;
}

TEST(Filter, Table) {
    PhotoInfo three = with_stars(3), red = with_label("red"), rej = with_stars(-1);
    // Builds a new state for each case, so a filter set by one row cannot leak into the next. It
    // captures the three records by reference and must not outlive them.
    auto make = [&] {
        auto s = state({{"IMG_1.CR3", three}, {"b.JPG", red}, {"c.png", std::nullopt}, {"d.jpg", rej},
                        {"Ärger.jpg", std::nullopt}});
        s->items[0].has_maps = true;
        s->items[1].lights = 2;
        return s;
    };
    // Each row switches on one filter and lists what stays. The name filter is trimmed and matches
    // anywhere in the name without regard to case: "  JP " finds b.JPG and d.jpg. "ärg" finds
    // Ärger.jpg, so case folding covers more than ASCII.
    struct Case {
        const char* what;
        std::function<void(BrowserState&)> set;
        // Listed in ascending name order, because the loop below sorts by name. An empty list
        // means that nothing may stay visible.
        Names want;
    } cases[] = {
        {"nothing", [](BrowserState&) {}, {"b.JPG", "c.png", "d.jpg", "IMG_1.CR3", "Ärger.jpg"}},  // code point order
        {"raw", [](BrowserState& s) { s.settings.types = FileTypes::Raw; }, {"IMG_1.CR3"}},
        {"pictures", [](BrowserState& s) { s.settings.types = FileTypes::Pictures; },
         {"b.JPG", "c.png", "d.jpg", "Ärger.jpg"}},
        {"maps", [](BrowserState& s) { s.only_maps = true; }, {"IMG_1.CR3"}},
        {"lights", [](BrowserState& s) { s.only_lights = true; }, {"b.JPG"}},
        {"3 stars", [](BrowserState& s) { s.min_stars = 3; }, {"IMG_1.CR3"}},
        {"red", [](BrowserState& s) { s.label_filter[0] = true; }, {"b.JPG"}},
        {"blue", [](BrowserState& s) { s.label_filter[3] = true; }, {}},
        {"name", [](BrowserState& s) { s.name_filter = "  JP "; }, {"b.JPG", "d.jpg", "Ärger.jpg"}},
        {"unicode name", [](BrowserState& s) { s.name_filter = "ärg"; }, {"Ärger.jpg"}},
        {"spaces", [](BrowserState& s) { s.name_filter = "   "; }, {"b.JPG", "c.png", "d.jpg", "IMG_1.CR3", "Ärger.jpg"}},
    };
    for (const Case& c : cases) {
        auto s = make();
        c.set(*s);
        Names got = order(*s, SortColumn::Name, false);
        EXPECT_EQ(got, c.want) << c.what;
    }
    auto s = make();
    s->name_filter = "   ";
    EXPECT_TRUE(any_filter_on(*s));  // still shows "Show all"
    // A filter of spaces hides nothing but still counts as set, so show_all must clear the text
    // itself.
    show_all(*s);
    EXPECT_FALSE(any_filter_on(*s));
}

// visible_folders works straight from the state, so no refilter is needed between the steps. It
// returns indexes into folders in listing order.
TEST(Filter, Folders) {
    auto s = std::make_unique<BrowserState>();
    s->folders = {{"Holidays", "/h"}, {"work", "/w"}, {"HOLI", "/x"}};
    EXPECT_EQ(visible_folders(*s), (std::vector<size_t>{0, 1, 2}));
    s->name_filter = "holi";
    EXPECT_EQ(visible_folders(*s), (std::vector<size_t>{0, 2}));
    s->settings.types = FileTypes::Raw;  // never hides folders
    EXPECT_EQ(visible_folders(*s), (std::vector<size_t>{0, 2}));
    // Folders have no stars, lights or maps, so a filter on stars or lights hides them all, even
    // those whose names match.
    s->min_stars = 1;
    EXPECT_TRUE(visible_folders(*s).empty());
    // Reset first, so that the empty result below can only come from only_lights; "holi" alone
    // would still leave two folders.
    s->min_stars = 0;
    s->only_lights = true;
    EXPECT_TRUE(visible_folders(*s).empty());
}

}  // namespace
}  // namespace qm
