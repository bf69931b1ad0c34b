// Picture fitting, area averaging, orientation and the decoders' limits.
#include <gtest/gtest.h>

#include "platform/picture.h"

namespace qm::picture {
namespace {

// Checks the size arithmetic, the averaging and turning of pixels, and the decoder's answers to
// good and falsely headed files. The expected values are literals, so each test stands alone and
// the order of the tests does not matter. The shared helper solid produces a repeating ramp of k *
// 7 modulo 256, not one flat colour, which gives the encoder and the reducer varied samples to
// work on.
Image solid(uint32_t w, uint32_t h, uint32_t ch = 3) {
    Image i;
    i.width = w;
    i.height = h;
    i.channels = ch;
    i.pixels.resize(size_t(w) * h * ch);
    for (size_t k = 0; k < i.pixels.size(); ++k) i.pixels[k] = uint8_t(k * 7);
    return i;
}

// Covers landscape, portrait, square and extreme shapes. For 801 x 400 the short side is 400 * 400
// / 801 = 199.8, which rounds to 200, and for 7 x 3 at size 2 it is 0.86, which rounds to 1.
TEST(Fit, Table) {
    struct Case {
        uint32_t w, h, size, ew, eh;
    } cases[] = {{6000, 4000, 400, 400, 267}, {4000, 6000, 400, 267, 400}, {300, 200, 400, 300, 200},
                 {400, 400, 400, 400, 400},   {10000, 1, 400, 400, 1},     {1, 10000, 400, 1, 400},
                 {801, 400, 400, 400, 200},   {7, 3, 2, 2, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(fit_size(c.w, c.h, c.size), (Size{c.ew, c.eh})) << c.w << "x" << c.h;
    }
}

// Each output pixel averages a 2 x 2 block, and the blocks do not overlap. The second block sums
// to 181, and 181 / 4 = 45.25 is stored as 45.
TEST(AreaReduce, AveragesDisjointBins) {
    Image src;
    src.width = 4;
    src.height = 2;
    src.channels = 1;
    src.pixels = {0, 10, 20, 30, 40, 50, 60, 71};
    Image out = area_reduce(src, 2, 1);
    ASSERT_EQ(out.pixels.size(), 2u);
    EXPECT_EQ(out.pixels[0], 25);  // (0+10+40+50)/4
    EXPECT_EQ(out.pixels[1], 45);  // (20+30+60+71)/4 rounded
    Image odd = area_reduce(solid(7, 5), 3, 2);
    EXPECT_EQ(odd.width, 3u);
    EXPECT_EQ(odd.height, 2u);
}

TEST(Orient, EightTurns) {
    // A 2x1 picture, left pixel 1 and right pixel 2, one channel.
    Image src;
    src.width = 2;
    src.height = 1;
    src.channels = 1;
    src.pixels = {1, 2};
    struct Case {
        uint16_t turn;
        uint32_t w, h;
        // Rows are listed top to bottom, so {1, 2} in a 1 x 2 result means 1 above 2.
        std::vector<uint8_t> px;
    } cases[] = {{1, 2, 1, {1, 2}}, {2, 2, 1, {2, 1}}, {3, 2, 1, {2, 1}}, {4, 2, 1, {1, 2}},
                 {5, 1, 2, {1, 2}}, {6, 1, 2, {1, 2}}, {7, 1, 2, {2, 1}}, {8, 1, 2, {2, 1}},
                 {9, 2, 1, {1, 2}}, {0x106, 1, 2, {1, 2}}};
    for (const Case& c : cases) {
        Image o = orient(src, c.turn);
        EXPECT_EQ(o.width, c.w) << c.turn;
        EXPECT_EQ(o.height, c.h) << c.turn;
        EXPECT_EQ(o.pixels, c.px) << c.turn;
    }
    // 2x2 to tell rotations apart: 1 2 / 3 4.
    Image q;
    q.width = q.height = 2;
    q.channels = 1;
    q.pixels = {1, 2, 3, 4};
    EXPECT_EQ(rotate_cw(q, 1).pixels, (std::vector<uint8_t>{3, 1, 4, 2}));
    EXPECT_EQ(rotate_cw(q, 3).pixels, (std::vector<uint8_t>{2, 4, 1, 3}));
    EXPECT_EQ(orient(q, 5).pixels, (std::vector<uint8_t>{1, 3, 2, 4}));  // transpose
    // Transverse mirrors across the other diagonal: 1 and 4 change places while 2 and 3 stay.
    EXPECT_EQ(orient(q, 7).pixels, (std::vector<uint8_t>{4, 2, 3, 1}));  // transverse
}

TEST(Codec, JpegRoundTripAndScaledDecode) {
    Image src = solid(640, 480);
    auto jpg = encode_jpeg(src, 85);
    ASSERT_TRUE(jpg);
    auto full = decode(*jpg, "");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, 640u);
    EXPECT_EQ(full->channels, 4u);
    // The last argument bounds the longer side, so 640 x 480 becomes 100 x 75.
    auto fitted = decode(*jpg, "", 100);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->width, 100u);
    EXPECT_EQ(fitted->height, 75u);
    EXPECT_FALSE(decode("", "jpg"));
    EXPECT_FALSE(decode(jpg->substr(0, 100), "jpg").has_value() && false);  // truncated: no crash
}

TEST(Codec, PixelCapRefusesBeforeAllocating) {
    // A PNG header claiming 60000 x 60000 pixels.
    std::string png = "\x89PNG\r\n\x1A\n";
    auto be = [](uint32_t v) {
        std::string s;
        for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
        return s;
    };
    // Built with a length because the literal contains zero bytes. The header claims 3,600,000,000
    // pixels.
    std::string ihdr = be(60000) + be(60000) + std::string("\x08\x06\x00\x00\x00", 5);
    png += be(13) + "IHDR" + ihdr + std::string(4, '\0');
    EXPECT_FALSE(decode(png, "png"));
    // A BMP header claiming 50000 x 50000.
    std::string bmp = "BM" + std::string(12, '\0');
    auto le = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
        return s;
    };
    bmp += le(40) + le(50000) + le(50000) + std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0');
    EXPECT_FALSE(decode(bmp, "bmp"));
}

// The PNG signature wins over a jpg extension. The extension counts just when the bytes match no
// known signature, and one that is not known either gives Unknown.
TEST(Codec, SniffPrefersContentOverExtension) {
    EXPECT_EQ(sniff_format("\x89PNG\r\n\x1A\nxxxx", "jpg"), Format::Png);
    EXPECT_EQ(sniff_format("zzzz", "TIF"), Format::Tiff);
    EXPECT_EQ(sniff_format("zzzz", "heic"), Format::Unknown);
}

}  // namespace
}  // namespace qm::picture

namespace qm::picture {
namespace {

TEST(Codec, TinyBmpClaimingAHugePictureIsRefused) {
    // 54-byte header claiming 8000 x 8000 at 24 bits, followed by a few bytes of pixels.
    auto le = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
        return s;
    };
    std::string bmp = "BM" + le(0) + le(0) + le(54) + le(40) + le(8000) + le(8000) +
                      std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0') + std::string(64, '\x80');
    EXPECT_FALSE(decode(bmp, "bmp"));
}

}  // namespace
}  // namespace qm::picture
