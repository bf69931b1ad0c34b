// Counts, progress, the open button, details rows and the address box.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "browser/texts.h"

namespace qm {
namespace {

// items holds everything in the folder and visible the indexes now shown. The "of" form appears
// only when the two counts differ.
TEST(Texts, CountsAndButtons) {
    BrowserState s;
    for (int i = 0; i < 12; ++i) s.items.push_back(BrowserItem{});
    for (size_t i = 0; i < 12; ++i) s.visible.push_back(i);
    EXPECT_EQ(counts_label(s), "12 photos");
    s.visible = {0, 1, 2};
    EXPECT_EQ(counts_label(s), "3 of 12 photos");
    s.folders = {{"a", "/a"}, {"b", "/b"}};
    s.items[1].selected = true;
    s.items[7].selected = true;  // hidden: not counted
    EXPECT_EQ(counts_label(s), "2 folders, 3 of 12 photos, 1 selected");
    // Items 1 and 7 were the selected ones, so cutting the list to one item also removes the
    // "selected" part. visible must shrink along with it, or indexes 1 and 2 would point past the
    // end.
    s.items.resize(1);
    s.visible = {0};
    s.folders.resize(1);
    EXPECT_EQ(counts_label(s), "1 folder, 1 photo");
    EXPECT_EQ(open_button_text(0), "Open");
    EXPECT_EQ(open_button_text(1), "Open 1 photo");
    EXPECT_EQ(open_button_text(3), "Open 3 photos");
    // The one remaining item has not been read, so it counts as still to go.
    EXPECT_EQ(progress_note(s), "Reading details, 1 to go");
    // Once each item is read there is no note at all, rather than an empty text.
    s.items[0].info = infostate::Read{};
    EXPECT_FALSE(progress_note(s));
    s.items.clear();
    // While the folder is still being listed there is nothing to count, so the note has its own
    // text. The escaped bytes are the UTF-8 ellipsis.
    s.loading = true;
    EXPECT_EQ(progress_note(s), "Looking\xE2\x80\xA6");
}

// Text that cannot be read as date and time comes back unchanged: month 13, a missing time, a
// negative month. "+12" does pass as month 12, and the day "00" loses both its zeros, which leaves
// the leading space in " Dec 2023, 00:00".
TEST(Texts, TakenAndExposure) {
    struct Case {
        const char* in;
        const char* out;
    } taken[] = {{"2023:08:05 14:07:33", "5 Aug 2023, 14:07"},
                 {"2023:+12:00 00:00:00", " Dec 2023, 00:00"},
                 {"2023:13:05 14:07:33", "2023:13:05 14:07:33"},
                 {"2023:08:05", "2023:08:05"},
                 {"2023:-8:05 14:07:33", "2023:-8:05 14:07:33"},
                 {"", ""}};
    for (const Case& c : taken) EXPECT_EQ(format_taken(c.in), c.out) << c.in;
    // Zero means not known in each of the four fields, so a new record gives an empty text.
    PhotoInfo p;
    EXPECT_EQ(exposure_text(p), "");
    p.shutter = 0.004f;
    p.aperture = 2.8f;
    p.iso = 400;
    p.focal = 50;
    // 1 / 0.004 = 250, so short times are written as a fraction. The parts are joined by three
    // spaces.
    EXPECT_EQ(exposure_text(p), "1/250 s   f/2.8   ISO 400   50 mm");
    // From half a second the time is a decimal, not 1/2. The aperture drops a zero fraction (f/8),
    // while whole seconds keep theirs (2.0 s).
    p.shutter = 0.5f;
    p.aperture = 8.0f;
    p.iso = 0;
    p.focal = 0;
    EXPECT_EQ(exposure_text(p), "0.5 s   f/8");
    p.shutter = 2.0f;
    p.aperture = 0;
    EXPECT_EQ(exposure_text(p), "2.0 s");
}

// Rows without a value are left out, so an almost empty record gives just three. Lights at 0 adds
// no row either.
TEST(Texts, DetailRows) {
    BrowserItem it;
    it.path = "/p/a.NEF";
    it.size = 24'500'000;
    it.lights = 0;
    PhotoInfo p;
    p.stars = -1;
    DetailRows d = detail_rows(it, p);
    EXPECT_TRUE(d.unsupported);
    // Must be an ASSERT: with fewer rows the indexing below would read past the end.
    ASSERT_EQ(d.rows.size(), 3u);
    EXPECT_EQ(d.rows[0], (std::pair<std::string, std::string>{"Stars", "Rejected"}));
    // Megabytes are decimal here: 24,500,000 / 1,000,000 = 24.5.
    EXPECT_EQ(d.rows[1], (std::pair<std::string, std::string>{"File size", "24.5 MB"}));
    EXPECT_EQ(d.rows[2], (std::pair<std::string, std::string>{"Maps", "Not made yet"}));
    it.path = "/p/a.cr3";
    it.has_maps = true;
    it.lights = 3;
    p.stars = 0;
    p.label = "Red";
    d = detail_rows(it, p);
    EXPECT_FALSE(d.unsupported);
    // Zero stars still gets a row, reading "None", so Stars stays the first row.
    EXPECT_EQ(d.rows.front().second, "None");
    EXPECT_EQ(d.rows.back(), (std::pair<std::string, std::string>{"Lights", "3"}));
}

// Outer spaces go first, then one pair of quotes around the whole text, as in a pasted path. A
// quote inside the path stays, and if nothing is left there is no target.
TEST(Texts, Address) {
    EXPECT_EQ(address_target("  \"/home/me/Photos\" "), fs::path("/home/me/Photos"));
    EXPECT_EQ(address_target("\\\\NAS\\Photos"), fs::path("\\\\NAS\\Photos"));
    EXPECT_EQ(address_target(" \"\" "), std::nullopt);
    EXPECT_EQ(address_target("   "), std::nullopt);
    EXPECT_EQ(address_target("a\"b"), fs::path("a\"b"));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The state is changed step by step and partly carried over, so the order of the steps is part of
// the test. It shows which condition wins when several hold: the large view over an error, and an
// error over loading.
TEST(Texts, BrowseContentCases) {
    BrowserState s;
    // Captures the state by reference, so each call judges it as it is at that moment. Any content
    // that is not a message comes back as "<other>".
    auto msg = [&] {
        auto c = browse_content(s);
        return std::holds_alternative<BrowseMessage>(c) ? std::get<BrowseMessage>(c).text : std::string("<other>");
    };
    EXPECT_EQ(msg(), "No photos in this folder.");
    // A server without a share name gets its own hint, since the user can go on by typing the
    // share.
    s.settings.folder = "\\\\NAS";
    EXPECT_EQ(msg(), "No shared folders found here. Add the folder's name, like \\\\NAS\\Photos.");
    s.folders = {{"Photos", "\\\\NAS\\Photos"}};
    EXPECT_TRUE(std::holds_alternative<BrowseGrid>(browse_content(s)));
    s.folders.clear();
    s.settings.folder = "/p";
    // An item exists but visible is still empty, so the message blames the filters and not the
    // folder.
    s.items.push_back(BrowserItem{});
    EXPECT_EQ(msg(), "No photos match what you chose to show.");
    s.visible = {0};
    EXPECT_TRUE(std::holds_alternative<BrowseGrid>(browse_content(s)));
    s.items.clear();
    s.visible.clear();
    s.loading = true;
    EXPECT_EQ(msg(), "Looking\xE2\x80\xA6");
    // loading is still true here, so this also proves that the error comes first.
    s.error = FolderError{"This folder doesn't exist.", false};
    EXPECT_EQ(msg(), "This folder doesn't exist.");
    s.error->network = true;
    EXPECT_TRUE(std::get<BrowseMessage>(browse_content(s)).offer_file_manager);
    s.large_open = true;
    EXPECT_TRUE(std::holds_alternative<BrowseLarge>(browse_content(s)));
}

// Hovering only turns a position into a count and does not limit it to 1 to 5. That is left to the
// click, where 9 becomes 5 and 0 becomes 1.
TEST(Texts, StarStrip) {
    EXPECT_EQ(star_hover_count(100, 100), 1);
    EXPECT_EQ(star_hover_count(145, 100), 3);
    EXPECT_EQ(star_hover_count(199.9f, 100), 5);
    // Positions that overflow an int, or NaN, stay defined.
    EXPECT_EQ(star_hover_count(-FLT_MAX, 100), std::numeric_limits<int>::min());
    EXPECT_EQ(star_hover_count(FLT_MAX, 100), std::numeric_limits<int>::max());
    // Converting NaN or an out-of-range float to int is undefined in C++, so these values must be
    // caught before the cast.
    EXPECT_EQ(star_hover_count(std::nanf(""), 100), 0);
    EXPECT_EQ(stars_after_click(0, 3), 3);
    EXPECT_EQ(stars_after_click(3, 3), 0);  // the third star twice turns the filter off
    EXPECT_EQ(stars_after_click(2, 9), 5);
    EXPECT_EQ(stars_after_click(2, 0), 1);
    // The arguments are the star's index from 0, the hovered count and the set count. Hovering
    // wins: with 2 hovered, index 1 is gold and index 2 is not, although 5 are set. Without
    // hovering, index 2 is gold because 2 < 3.
    EXPECT_TRUE(star_gold(1, 2, 0));
    EXPECT_FALSE(star_gold(2, 2, 5));
    EXPECT_TRUE(star_gold(2, std::nullopt, 3));
    // Centre (10, 10) and radius 8 with y growing downwards, so the top tip lies at y = 10 - 8 =
    // 2.
    auto s = star_shapes(10, 10, 8);
    EXPECT_NEAR(s[0][0].first, 10, 1e-4);  // tip 0 straight up
    EXPECT_NEAR(s[0][0].second, 2, 1e-4);
    EXPECT_NEAR(s[0][2].first, 10, 1e-6);
    EXPECT_GT(s[1][0].first, 10);  // the next tip is clockwise, to the right
    // The inner corners lie at 0.45 of the radius: 0.45 * 8 = 3.6.
    EXPECT_NEAR(std::hypot(s[0][1].first - 10, s[0][1].second - 10), 3.6, 1e-4);
}

}  // namespace
}  // namespace qm
