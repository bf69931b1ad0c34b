// Metadata reader on hand-built containers: walks, bounds, XMP properties, ratings and previews.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>

#include "browser/metadata.h"
#include "browser/metadata_fixtures.h"
#include "support/temp_dir.h"

namespace qm {
namespace {

using namespace fixtures;
namespace fs = std::filesystem;

// Builds small containers byte by byte, writes them to a temporary directory and checks what
// read_info and read_preview make of them. The fixture's read() joins the writing and the reading,
// so most tests state only a name, the bytes and the fields expected. Helpers that work on
// strings, such as the XMP, scan, JSON and text functions, are called directly without a file.
// Many inputs are broken on purpose, and there the rule is that a bad length or offset costs the
// affected value, not the whole read.
class InfoFiles : public ::testing::Test {
protected:
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path p = dir / name;
        write_file(p, bytes);
        return p;
    }
    // A function that returns a value cannot use ASSERT, so a failed read is recorded with EXPECT
    // and an empty PhotoInfo goes back for the caller's checks to run on.
    PhotoInfo read(const std::string& name, const std::string& bytes) {
        auto r = read_info(file(name, bytes));
        EXPECT_TRUE(r.ok()) << r.error();
        return r.ok() ? *r : PhotoInfo{};
    }
    // tmp has to stay declared before dir: members are initialised in order of declaration, and
    // dir copies tmp's path.
    testing::TempDir tmp{"qm-info"};
    const fs::path dir = tmp.path;
};

// The first list is the main directory, the second the EXIF one. `be` must reach each numeric
// entry as well as the block, or the byte orders would mix. The blanks around the camera name are
// there to be trimmed.
std::string full_tiff(bool be = false) {
    return tiff_block({ascii(272, "  Canon EOS R5 "), short_(274, 6, be)},
                      {ascii(36867, "2024:05:01 10:20:30"), ascii(42036, "RF24-105mm"), short_(34855, 800, be),
                       rational(33434, 1, 250, be), rational(33437, 28, 10, be), rational(37386, 50, 1, be)},
                      be);
}

// Mirrors full_tiff, so the two change together: 1/250 is 0.004, 28/10 is 2.8 and 50/1 is 50.
// Stars and label come from XMP and are left to the caller.
void expect_full(const PhotoInfo& i) {
    EXPECT_EQ(i.camera, "Canon EOS R5");
    EXPECT_EQ(i.turn, 6);
    EXPECT_EQ(i.taken, "2024:05:01 10:20:30");
    EXPECT_EQ(i.lens, "RF24-105mm");
    EXPECT_EQ(i.iso, 800u);
    EXPECT_FLOAT_EQ(i.shutter, 0.004f);
    EXPECT_FLOAT_EQ(i.aperture, 2.8f);
    EXPECT_FLOAT_EQ(i.focal, 50.0f);
}

TEST_F(InfoFiles, EveryContainerGivesTheSameFields) {
    std::string xmp = "<x:xmpmeta><rdf:Description xmp:Rating=\"4\" xmp:Label=\"Red\"/></x:xmpmeta>";
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "big-endian" : "little-endian");
        std::string t = full_tiff(be);
        PhotoInfo j = read("a.jpg", jpeg_file({exif_app1(t), xmp_app1(xmp)}));
        expect_full(j);
        EXPECT_EQ(j.stars, 4);
        EXPECT_EQ(j.label, "Red");
        expect_full(read("a.png", png_file({png_chunk("eXIf", t), png_xmp(xmp)})));
        expect_full(read("a.webp", webp_file({riff_chunk("EXIF", std::string("Exif\0\0", 6) + t),
                                              riff_chunk("XMP ", xmp)})));
        // The block stands bare here, while a.webp above has the Exif marker in front of it; both
        // forms must read.
        expect_full(read("b.webp", webp_file({riff_chunk("EXIF", t)})));
        // Marker, TIFF block and XMP lie loose in the meta box, with no item table to point at
        // them, and still have to be found. The explicit length 6 keeps the two NULs that a plain
        // literal would lose.
        std::string heic = box("ftyp", "heic") + box("meta", std::string("Exif\0\0", 6) + t + xmp);
        PhotoInfo h = read("a.heic", heic);
        expect_full(h);
        EXPECT_EQ(h.stars, 4);
    }
    // A TIFF file: offsets from the file's start, XMP in tag 700.
    std::string tif = tiff_block({ascii(272, "Nikon"), {700, 7, 40, std::string("<x:xmpmeta xmp:Rating='2'/>") + std::string(13, ' ')}});
    // The packet's 27 characters and 13 blanks make up the count of 40 in its entry.
    PhotoInfo t = read("a.tif", tif);
    EXPECT_EQ(t.camera, "Nikon");
    EXPECT_EQ(t.stars, 2);
    EXPECT_EQ(t.turn, 1);
}

TEST_F(InfoFiles, DefaultsForEmptyOrUnknownContent) {
    PhotoInfo def;
    // read_info reports 1 when it finds no orientation, while a fresh PhotoInfo does not.
    // Comparing whole structs also shows that unknown bytes set no other field.
    def.turn = 1;
    EXPECT_EQ(read("e.jpg", ""), def);
    EXPECT_EQ(read("one.jpg", "\xFF"), def);
    EXPECT_EQ(read("text.png", "hello, this is text"), def);
    EXPECT_EQ(read("g.jpg", "GIF89a\x01\x00\x01\x00"), def);
    EXPECT_EQ(read("x.cr3", ""), def);
    // A file that is absent is an error, unlike one that is empty; error 2 is ENOENT.
    auto missing = read_info(dir / "nothing.jpg");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST_F(InfoFiles, JpegTakesFirstExifAndStopsAtScan) {
    std::string a = tiff_block({ascii(272, "First")}), b = tiff_block({ascii(272, "Second")});
    EXPECT_EQ(read("two.jpg", jpeg_file({exif_app1(a), exif_app1(b)})).camera, "First");
    // 0xDA starts the scan data, where the walk ends, so the EXIF segment behind it must not be
    // seen.
    std::string after_scan = "\xFF\xD8" + jpeg_segment(0xDA, "xx") + exif_app1(a);
    EXPECT_EQ(read("late.jpg", after_scan).camera, "");
    // A PNG takes the last eXIf.
    EXPECT_EQ(read("two.png", png_file({png_chunk("eXIf", a), png_chunk("eXIf", b)})).camera, "Second");
}

TEST_F(InfoFiles, MalformedSegmentsAndOffsets) {
    std::string t = full_tiff();
    // Truncated APP1: declared longer than the file.
    std::string trunc = "\xFF\xD8\xFF\xE1\xFF\xF0" + std::string("Exif\0\0", 6) + t.substr(0, 20);
    // The segment declares 0xFFF0 bytes and only 26 follow its length; it is dropped whole, not
    // read in part.
    EXPECT_EQ(read("trunc.jpg", trunc).camera, "");
    // Segment length 0 and 1 still advance (by 2).
    std::string tiny = "\xFF\xD8\xFF\xE0" + std::string("\0\0", 2) + std::string("\xFF\xE0\x00\x01", 4) + exif_app1(t);
    // substr(2) takes the start marker FF D8 off, since jpeg_file gets a list of segments. A
    // length counts its own two bytes, so 0 and 1 are impossible values, and the walk has to step
    // over both to reach the EXIF segment.
    EXPECT_EQ(read("tiny.jpg", jpeg_file({tiny.substr(2)})).camera, "Canon EOS R5");
    // IFD offset past the end, huge entry count, value offset past the end, huge value count.
    std::string past = std::string("II*\0", 4) + le32s(0xFFFFFFF0u);
    EXPECT_EQ(read("past.jpg", jpeg_file({exif_app1(past)})).camera, "");
    std::string huge_count = std::string("II*\0", 4) + le32s(8) + std::string("\xFF\xFF", 2);
    // In little-endian order this is tag 272, type 2, count 4. Four bytes fit into the entry
    // itself, so "Sony" is the value and not an offset, while the directory claims 65535 entries.
    huge_count += std::string("\x10\x01\x02\x00\x04\x00\x00\x00", 8) + "Sony";  // one entry, then nothing
    PhotoInfo hc = read("hc.jpg", jpeg_file({exif_app1(huge_count)}));
    EXPECT_EQ(hc.camera, "Sony");  // entries read up to the first gap are kept
    std::string bad_value = tiff_block({{272, 2, 100, std::string(100, 'x')}});
    bad_value.resize(bad_value.size() - 50);  // the value now runs past the block
    // The text is dropped rather than cut to the 50 bytes that remain.
    EXPECT_EQ(read("bv.jpg", jpeg_file({exif_app1(bad_value)})).camera, "");
    std::string big = tiff_block({{272, 2, 0xFFFFFFFFu, "abcd"}, short_(274, 3, false)});
    PhotoInfo bi = read("big.jpg", jpeg_file({exif_app1(big)}));
    EXPECT_EQ(bi.camera, "");
    // An entry with an impossible count is passed over, and the entry after it is still read.
    EXPECT_EQ(bi.turn, 3);
    // EXIF IFD link pointing at itself or nowhere.
    std::string loop = tiff_block({ascii(272, "Loop"), long_(34665, 8, false)});
    // The link leads back to offset 8, just behind the TIFF header, where the main directory
    // starts; the read must end and keep the camera.
    EXPECT_EQ(read("loop.jpg", jpeg_file({exif_app1(loop)})).camera, "Loop");
    // PNG chunk lengths past the end or huge; RIFF size near 2^32.
    EXPECT_EQ(read("p.png", "\x89PNG\r\n\x1A\n" + be32s(0xFFFFFFF0u) + "eXIf" + t).camera, "");
    // The chunk's data starts at 20, and 20 + 0xFFFFFFFF would wrap to 19 in 32 bits, which would
    // look like a valid end.
    EXPECT_EQ(read("r.webp", "RIFF" + le32s(4) + "WEBP" + "EXIF" + le32s(0xFFFFFFFFu) + t).camera, "");
}

TEST_F(InfoFiles, RationalsAndOrientation) {
    // The first list goes to the main directory, the second to the EXIF one. Each call overwrites
    // the same r.jpg and reads it at once.
    auto one = [&](std::vector<Entry> e0, std::vector<Entry> ex) {
        return read("r.jpg", jpeg_file({exif_app1(tiff_block(std::move(e0), ex))}));
    };
    PhotoInfo z = one({short_(274, 9, false)}, {rational(33434, 1, 0, false), rational(33437, 0, 0, false)});
    // An orientation outside 1 to 8 is handed on as it is. Below, a zero denominator gives 0, not
    // infinity or NaN.
    EXPECT_EQ(z.turn, 9);
    EXPECT_EQ(z.shutter, 0.0f);
    EXPECT_EQ(z.aperture, 0.0f);
    // A LONG orientation beyond u16 saturates; ISO as LONG; a wrong type for ISO gives 0.
    PhotoInfo s = one({long_(274, 70000, false)}, {long_(34855, 4000000000u, false)});
    // Cutting 70000 to 16 bits would give 4464, so the value is clamped instead. The ISO beside it
    // is above the largest signed 32-bit number and must stay unsigned.
    EXPECT_EQ(s.turn, 65535);
    EXPECT_EQ(s.iso, 4000000000u);
    PhotoInfo w = one({ascii(274, "6")}, {ascii(34855, "100")});
    EXPECT_EQ(w.turn, 1);
    EXPECT_EQ(w.iso, 0u);
}

TEST_F(InfoFiles, SignedAndUnsignedNumbersCountAlike) {
    // Cameras store the orientation in any integer type; the engine turns the photo by each.
    struct Case {
        const char* name;
        uint16_t type;
        std::vector<uint32_t> words;  // 16-bit words for types 3 and 8, else 32-bit
        // A negative number clamps to 0, while an entry that yields no number, through a zero
        // denominator or the type BYTE, leaves the default of 1.
        uint16_t turn;
    } cases[] = {
        {"SHORT", 3, {6}, 6},
        {"LONG", 4, {6}, 6},
        {"RATIONAL", 5, {12, 2}, 6},
        {"SSHORT", 8, {6}, 6},
        {"SLONG", 9, {6}, 6},
        {"SRATIONAL", 10, {uint32_t(-12), uint32_t(-2)}, 6},
        {"negative SSHORT", 8, {uint16_t(-3)}, 0},
        {"negative SLONG", 9, {uint32_t(-70000)}, 0},
        {"SRATIONAL over zero", 10, {6, 0}, 1},
        {"BYTE", 1, {}, 1},
    };
    for (bool be : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (be ? " big-endian" : " little-endian"));
            std::string d;
            for (uint32_t w : c.words) {
                if (c.type == 3 || c.type == 8)
                    put16(d, static_cast<uint16_t>(w), be);
                else
                    put32(d, w, be);
            }
            // The BYTE case has no words, because the loop would have written four bytes; its
            // single byte is set here.
            if (c.type == 1) d = "\x06";
            // A rational is one value made of two words, so {12, 2} counts as 1. The max gives the
            // BYTE case a count of 1 in spite of its empty list.
            uint32_t count = c.type == 5 || c.type == 10 ? 1 : static_cast<uint32_t>(std::max<size_t>(1, c.words.size()));
            Entry turn{274, c.type, count, d};
            Entry shutter = {33434, 10, 1, ""};
            // -1 over -250 is 0.004 only when both are read as signed; as unsigned numbers the
            // quotient would be close to 1.
            put32(shutter.data, uint32_t(-1), be);
            put32(shutter.data, uint32_t(-250), be);
            PhotoInfo i = read("s.jpg", jpeg_file({exif_app1(tiff_block({turn}, {shutter}, be))}));
            EXPECT_EQ(i.turn, c.turn);
            EXPECT_FLOAT_EQ(i.shutter, 0.004f);
        }
    }
}

TEST(Xmp, PropertyForms) {
    struct Case {
        const char* text;
        std::optional<std::string> rating;
    } cases[] = {
        {"<d xmp:Rating=\"4\"/>", "4"},
        {"<d xmp:Rating = '4'/>", "4"},
        {"<xmp:Rating>4</xmp:Rating>", "4"},
        {"<xmp:Rating> 4 \n</xmp:Rating>", "4"},
        {"<d xmp:RatingX=\"1\" xmp:Rating=\"3\"/>", "3"},
        {"<d xap:Rating=\"2\"/>", "2"},
        {"<d xap:Rating=\"2\" xmp:Rating=\"5\"/>", "5"},
        {"<d xmp:Rating=4 xap:Rating=\"2\"/>", "2"},
        {"<d xmp:Rating=\"4", "4"},
        {"xmp:Rating", std::nullopt},
        {"<d foo=\"1\"/>", std::nullopt},
    };
    // The xmp prefix wins over xap even when it comes later. A longer name such as RatingX is no
    // match, an unquoted value does not count, and a missing closing quote takes the rest of the
    // text.
    for (const Case& c : cases) EXPECT_EQ(info::xmp_property(c.text, "Rating"), c.rating) << c.text;
    // Entities are decoded once: &amp;lt; becomes &lt; and does not go on to become a plain
    // bracket.
    EXPECT_EQ(info::xmp_property("<d xmp:Label=\"&amp;lt;&lt;&quot;&apos;&gt;\"/>", "Label"), "&lt;<\"'>");
}

TEST(Xmp, Ratings) {
    struct Case {
        const char* value;
        int8_t stars;
    } cases[] = {{"2.5", 3}, {"-3", -1}, {"7", 5}, {"-0.5", -1}, {"0.49", 0}, {"abc", 2}, {"NaN", 0},
                 {"inf", 5}, {"-Infinity", -1}, {"+4", 4}, {"1e0", 1}, {".5", 1}, {"", 2}, {"1e", 2}};
    for (const Case& c : cases) {
        PhotoInfo p;
        // Starting from 2 tells "left alone" from "set to 0": text that is no number keeps the 2,
        // while NaN sets 0. Numbers round half away from zero, so 2.5 gives 3; those above 5
        // become 5, and those that round below zero become -1.
        p.stars = 2;
        info::apply_xmp(std::string("<d xmp:Rating=\"") + c.value + "\"/>", p);
        EXPECT_EQ(p.stars, c.stars) << c.value;
    }
    PhotoInfo p;
    p.label = "Blue";
    info::apply_xmp("<d xmp:Label=\"\"/>", p);
    // An empty label replaces the old one, unlike an empty rating, which changes nothing.
    EXPECT_EQ(p.label, "");
}

TEST(Scan, ExifAndXmpWindows) {
    std::string w = std::string("junk Exif\0\0MM\0*", 16) + "rest" + std::string("Exif\0\0II*\0", 10) + "tail";
    auto e = info::find_exif_block(std::nullopt, w);
    ASSERT_TRUE(e);
    // The result starts at the byte-order mark, with the Exif marker cut off. The MM block comes
    // earlier in the text and still loses.
    EXPECT_EQ(e->substr(0, 4), std::string("II*\0", 4));  // II is searched first
    // A block found before is returned as it is, without a new search.
    EXPECT_EQ(info::find_exif_block(std::string("kept"), w), "kept");
    EXPECT_FALSE(info::find_exif_block(std::nullopt, "Exif"));
    EXPECT_EQ(info::find_xmp_packet(std::nullopt, "aa<x:xmpmeta b></x:xmpmeta>"), "<x:xmpmeta b>");
    // An opening tag without its end gives empty text, not nullopt, so the search counts as
    // settled.
    EXPECT_EQ(info::find_xmp_packet(std::nullopt, "aa<x:xmpmeta b> and no end"), "");
}

TEST_F(InfoFiles, HeicPacketClosingBeyondFirstWindowIsEmpty) {
    std::string head = box("ftyp", "heic") + "<x:xmpmeta xmp:Rating=\"5\">";
    std::string body = head + std::string((1 << 20) + 100, ' ') + "</x:xmpmeta>" + std::string(2 << 20, ' ') +
                       "<x:xmpmeta xmp:Rating=\"3\"></x:xmpmeta>";
    // The first packet closes more than 1 MiB after it opens and so counts as found but empty. The
    // result is 0: neither its own 5 nor the 3 of the complete packet further on.
    EXPECT_EQ(read("big.heic", body).stars, 0);
}

std::string cr3_file(const std::string& cmt1, const std::string& cmt2, const std::string& xmp, const std::string& jpeg,
                     size_t prvw_at = 0) {
    std::string moov = box("moov", box("uuid", std::string(16, '\x85') + box("CMT1", cmt1) + box("CMT2", cmt2)));
    // The JPEG's length stands 16 bytes after the start of PRVW, 4 for the name and 12 zeros, and
    // the data follows it. prvw_at puts zeros in front to push the marker deeper into the box.
    std::string prvw = std::string(prvw_at, '\0') + "PRVW" + std::string(12, '\0') + be32s(uint32_t(jpeg.size())) + jpeg;
    return box("ftyp", "crx ") + moov + uuid_box(xmp_uuid, xmp) + uuid_box(prvw_uuid, std::string(8, '\0') + prvw) +
           box("mdat", "");
}

std::string small_jpeg(uint32_t w, uint32_t h) {
    picture::Image img;
    img.width = w;
    img.height = h;
    img.channels = 3;
    img.pixels.resize(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            // left half dark, right half bright: orientation shows in the result
            uint8_t v = x < w / 2 ? 20 : 230;
            // Rows follow each other without padding: with w = 64, the pixel at x = 2, y = 1
            // starts at (64 + 2) * 3 = 198.
            for (int c = 0; c < 3; ++c) img.pixels[(size_t(y) * w + x) * 3 + c] = v;
        }
    return *picture::encode_jpeg(img, 90);
}

TEST_F(InfoFiles, Cr3MetadataAndPreview) {
    // CMT1 and CMT2 are complete TIFF blocks of their own, so the EXIF fields of CMT2 sit in its
    // first directory and not behind a link.
    std::string cmt1 = tiff_block({ascii(272, "Canon EOS R6"), short_(274, 6, false)});
    std::string cmt2 = tiff_block({ascii(36867, "2023:01:02 03:04:05"), short_(34855, 3200, false)});
    std::string jpg = small_jpeg(64, 32);
    auto p = file("a.CR3", cr3_file(cmt1, cmt2, "<x:xmpmeta xmp:Rating=\"5\"/>", jpg));
    auto i = read_info(p);
    ASSERT_TRUE(i.ok());
    EXPECT_EQ(i->camera, "Canon EOS R6");
    EXPECT_EQ(i->turn, 6);
    EXPECT_EQ(i->taken, "2023:01:02 03:04:05");
    EXPECT_EQ(i->iso, 3200u);
    EXPECT_EQ(i->stars, 5);
    auto pv = read_preview(p, 400);
    ASSERT_TRUE(pv);
    // The stored JPEG is 64 x 32; orientation 6 swaps the sides, and the limit of 400 does not
    // enlarge it.
    EXPECT_EQ(pv->width, 32u);  // turned 90 degrees
    EXPECT_EQ(pv->height, 64u);
    EXPECT_EQ(pv->channels, 4u);
    // Orientation 5 (mirrored) leaves the preview unturned.
    std::string cmt1m = tiff_block({short_(274, 5, false)});
    auto pm = read_preview(file("m.cr3", cr3_file(cmt1m, cmt2, "", jpg)), 400);
    ASSERT_TRUE(pm);
    EXPECT_EQ(pm->width, 64u);
    // PRVW beyond the first 64 bytes of the box: no preview.
    EXPECT_FALSE(read_preview(file("far.cr3", cr3_file(cmt1, cmt2, "", jpg, 40)), 400));
    // A preview whose length runs past the box.
    std::string cut = cr3_file(cmt1, cmt2, "", jpg);
    size_t at = cut.find("PRVW");
    std::string len = be32s(uint32_t(jpg.size() + 1000));
    // Only the length field changes, to 1000 more than is stored, so the box itself stays
    // well-formed. The preview is refused rather than decoded from what is there.
    cut.replace(at + 16, 4, len);
    EXPECT_FALSE(read_preview(file("cut.cr3", cut), 400));
}

TEST_F(InfoFiles, Cr3BoxesOfImpossibleSizes) {
    // An XMP uuid box shorter than its own header gives empty text, not a crash.
    std::string shortbox = box("ftyp", "crx ") + be32s(20) + "uuid" + xmp_uuid.substr(0, 8);
    // The box declares 20 bytes and has 16, while size, type and id of a uuid box take 24. As in
    // most checks here, only an orderly return counts.
    EXPECT_TRUE(read_info(file("s.cr3", shortbox)).ok());
    // A box declared to end beyond 16 MiB is passed over; one past the file's end too.
    std::string huge = box("ftyp", "crx ") + be32s(0x7FFFFFFF) + "moov" + "CMT1";
    EXPECT_TRUE(read_info(file("h.cr3", huge)).ok());
    std::string past = box("ftyp", "crx ") + be32s(5000) + "moov" + std::string(100, 'x');
    EXPECT_TRUE(read_info(file("p.cr3", past)).ok());
    // Size 1 (64-bit form) and 0 (to the end) end the list.
    std::string sixty4 = box("ftyp", "crx ") + be32s(1) + "moov" + std::string(8, '\xFF');
    // The 64-bit size is all ones, so adding it to a position would wrap around.
    EXPECT_TRUE(read_info(file("64.cr3", sixty4)).ok());
    // CMT boxes whose size is below 8 or beyond the moov box.
    std::string moov = box("moov", be32s(4) + "CMT1" + be32s(9999) + "CMT2");
    // A size of 4 is less than the 8 bytes of size and name, so subtracting them unsigned would
    // give a huge length.
    EXPECT_TRUE(read_info(file("cmt.cr3", box("ftyp", "crx ") + moov)).ok());
    EXPECT_FALSE(info::find_cmt_box("CMT1xxxx", "CMT1"));          // at offset 0: no size before it
    EXPECT_FALSE(info::find_cmt_box(be32s(7) + "CMT1", "CMT1"));   // below 8
    // The size includes its own 4 bytes and the 4 of the name: 12 - 8 leaves "abcd".
    EXPECT_EQ(info::find_cmt_box(be32s(12) + "CMT1abcd", "CMT1"), "abcd");
}

TEST(Tiff, BufferReaderOverflow) {
    std::string buf(16, 'a');
    auto r = info::buffer_reader(buf);
    EXPECT_TRUE(r(0, 16));
    EXPECT_FALSE(r(1, 16));
    // Offset plus length wraps to 1 here and to 3 in the next line, both below 16, so a check on
    // the plain sum would let them through.
    EXPECT_FALSE(r(UINT64_MAX, 2));
    EXPECT_FALSE(r(8, UINT64_MAX - 4));
}

TEST(InfoJson, CompactFormAndStrictRead) {
    PhotoInfo p;
    p.stars = -1;
    p.label = "Red";
    p.shutter = 0.004f;
    p.focal = 50.0f;
    p.turn = 1;
    std::string j = photo_info_json(p);
    // Keys come in a fixed order, floats in their short form and whole ones with ".0"; text
    // compared byte by byte breaks on any change of these.
    EXPECT_EQ(j,
              "{\"stars\":-1,\"label\":\"Red\",\"taken\":\"\",\"camera\":\"\",\"lens\":\"\",\"iso\":0,"
              "\"shutter\":0.004,\"aperture\":0.0,\"focal\":50.0,\"turn\":1}");
    auto back = photo_info_from_json(j);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, p);
    // 200 does not fit the signed 8-bit stars. A negative ISO, null for a number, a repeated key
    // and empty input are refused as well.
    EXPECT_FALSE(photo_info_from_json("{\"stars\":200}").ok());
    EXPECT_FALSE(photo_info_from_json("{\"iso\":-1}").ok());
    EXPECT_FALSE(photo_info_from_json("{\"shutter\":null}").ok());
    EXPECT_FALSE(photo_info_from_json("{\"turn\":1,\"turn\":2}").ok());
    EXPECT_FALSE(photo_info_from_json("").ok());
    auto partial = photo_info_from_json("{\"camera\":\"X\",\"extra\":[1]}");
    ASSERT_TRUE(partial.ok());
    EXPECT_EQ(partial->camera, "X");
    // Unknown keys are ignored and absent ones keep the struct's own default; the orientation of 1
    // comes from read_info, not from here.
    EXPECT_EQ(partial->turn, 0);
}

TEST(Text, LossyUtf8AndTrim) {
    // The literal is split because "b" would otherwise be read as a further hex digit of the
    // escape.
    EXPECT_EQ(info::lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(info::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");       // truncated sequence: one mark
    // A0 cannot follow ED, so no sequence begins and each of the three bytes gets its own mark.
    EXPECT_EQ(info::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(info::lossy_utf8("\xC3\xA9"), "\xC3\xA9");
    // The ideographic and the no-break space count as white too; the blank between x and y stays.
    EXPECT_EQ(info::trim_white("\xE3\x80\x80 x y\xC2\xA0\n"), "x y");
    EXPECT_EQ(info::trim_white(" \t "), "");
}

}  // namespace
}  // namespace qm
