// Counts, progress, the open button, details rows and the address box.
#include <gtest/gtest.h>

#include "browser_texts.h"

namespace qm {
namespace {

TEST(Texts, CountsAndButtons) {
    BrowserState s;
    for (int i = 0; i < 12; ++i) s.items.push_back(BrowserItem{});
    for (size_t i = 0; i < 12; ++i) s.visible.push_back(i);
    EXPECT_EQ(counts_label(s), "12 photos");
    s.visible = {0, 1, 2};
    EXPECT_EQ(counts_label(s), "3 of 12 photos");
    s.folders = {{"a", "/a"}, {"b", "/b"}};
    s.items[1].selected = true;
    // Item 7 is not in visible, so of the two selected photos the label counts item 1 alone.
    s.items[7].selected = true;  // hidden: not counted
    EXPECT_EQ(counts_label(s), "2 folders, 3 of 12 photos, 1 selected");
    // Shrinking to one item also removes both selected ones, so the selection part disappears.
    // visible is reset with it because its indices 1 and 2 would point past the end.
    s.items.resize(1);
    s.visible = {0};
    s.folders.resize(1);
    EXPECT_EQ(counts_label(s), "1 folder, 1 photo");
    EXPECT_EQ(open_button_text(0), "Open");
    EXPECT_EQ(open_button_text(1), "Open 1 photo");
    EXPECT_EQ(open_button_text(3), "Open 3 photos");
    // The remaining item has no details read yet, so it is the one to go; marking it Read makes
    // the note vanish.
    EXPECT_EQ(progress_note(s), "Reading details, 1 to go");
    s.items[0].info = infostate::Read{};
    EXPECT_FALSE(progress_note(s));
    s.items.clear();
    s.loading = true;
    EXPECT_EQ(progress_note(s), "Looking\xE2\x80\xA6");
}

TEST(Texts, TakenAndExposure) {
    // Text that does not parse comes back unchanged: month 13, a missing time or a negative month.
    // A plus sign is accepted, so "+12" reads as December, and day "00" loses its zeros and leaves
    // the day empty.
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
    PhotoInfo p;
    EXPECT_EQ(exposure_text(p), "");
    // 1 / 0.004 is 250, so a short time is written as a fraction, while 0.5 s and longer stay
    // decimal. Values of zero are left out, along with their separators.
    p.shutter = 0.004f;
    p.aperture = 2.8f;
    p.iso = 400;
    p.focal = 50;
    EXPECT_EQ(exposure_text(p), "1/250 s   f/2.8   ISO 400   50 mm");
    p.shutter = 0.5f;
    p.aperture = 8.0f;
    p.iso = 0;
    p.focal = 0;
    EXPECT_EQ(exposure_text(p), "0.5 s   f/8");
    p.shutter = 2.0f;
    p.aperture = 0;
    EXPECT_EQ(exposure_text(p), "2.0 s");
}

TEST(Texts, DetailRows) {
    BrowserItem it;
    it.path = "/p/a.NEF";
    // File sizes use decimal megabytes: 24,500,000 / 1,000,000 = 24.5.
    it.size = 24'500'000;
    it.lights = 0;
    PhotoInfo p;
    // Stars of -1 mean rejected, and 0 reads as "None" further down. With no exposure values set,
    // three rows remain.
    p.stars = -1;
    DetailRows d = detail_rows(it, p);
    EXPECT_TRUE(d.unsupported);
    ASSERT_EQ(d.rows.size(), 3u);
    EXPECT_EQ(d.rows[0], (std::pair<std::string, std::string>{"Stars", "Rejected"}));
    EXPECT_EQ(d.rows[1], (std::pair<std::string, std::string>{"File size", "24.5 MB"}));
    EXPECT_EQ(d.rows[2], (std::pair<std::string, std::string>{"Maps", "Not made yet"}));
    it.path = "/p/a.cr3";
    it.has_maps = true;
    it.lights = 3;
    p.stars = 0;
    p.label = "Red";
    d = detail_rows(it, p);
    EXPECT_FALSE(d.unsupported);
    EXPECT_EQ(d.rows.front().second, "None");
    EXPECT_EQ(d.rows.back(), (std::pair<std::string, std::string>{"Lights", "3"}));
}

TEST(Texts, Address) {
    // Outer blanks go first, then a surrounding pair of quotes. If nothing is left there is no
    // target, but a quote inside the text is kept.
    EXPECT_EQ(address_target("  \"/home/me/Photos\" "), fs::path("/home/me/Photos"));
    EXPECT_EQ(address_target("\\\\NAS\\Photos"), fs::path("\\\\NAS\\Photos"));
    EXPECT_EQ(address_target(" \"\" "), std::nullopt);
    EXPECT_EQ(address_target("   "), std::nullopt);
    EXPECT_EQ(address_target("a\"b"), fs::path("a\"b"));
}

}  // namespace
}  // namespace qm
