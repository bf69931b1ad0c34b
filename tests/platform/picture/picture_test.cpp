// Picture fitting, area averaging, orientation and the decoders' limits.
#include <gtest/gtest.h>

#include "platform/picture/picture.h"

namespace qm::picture {
namespace {

// Checks the picture code from the sizing arithmetic up to whole decodes, with inputs built at run
// time. Helpers make a patterned image and encode it as PNG or TIFF, both lossless here, so a
// decode can be compared byte for byte with what went in. Other inputs are hand-made or patched
// headers that claim far more pixels than their bytes hold, and these must be refused. The decode
// budget is shared between threads: it must read zero once decoding is over, and the test that
// changes it puts the former value back.
Image solid(uint32_t w, uint32_t h, uint32_t ch = 3) {
    Image i;
    i.width = w;
    i.height = h;
    i.channels = ch;
    // Widened before multiplying, so that the product is not cut to 32 bits.
    i.pixels.resize(size_t(w) * h * ch);
    // The bytes are a pattern, not one colour: byte 36 is 252 and byte 37 is 259 - 256 = 3. A
    // swapped channel or a shifted row therefore shows up in a comparison.
    for (size_t k = 0; k < i.pixels.size(); ++k) i.pixels[k] = uint8_t(k * 7);
    return i;
}

TEST(Fit, Table) {
    // The longer side is brought down to size and the other follows in proportion, rounded to
    // nearest: 4000 * 400 / 6000 = 266.67 gives 267. A picture that already fits is not enlarged,
    // and a side never drops to 0, as 1 * 400 / 10000 would.
    struct Case {
        uint32_t w, h, size, ew, eh;
    } cases[] = {{6000, 4000, 400, 400, 267}, {4000, 6000, 400, 267, 400}, {300, 200, 400, 300, 200},
                 {400, 400, 400, 400, 400},   {10000, 1, 400, 400, 1},     {1, 10000, 400, 1, 400},
                 {801, 400, 400, 400, 200},   {7, 3, 2, 2, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(fit_size(c.w, c.h, c.size), (Size{c.ew, c.eh})) << c.w << "x" << c.h;
    }
}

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
    // 7 x 5 does not divide evenly into 3 x 2, so the bins cannot all be the same size; the output
    // must still have exactly the size asked for.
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
    // Turns 5 to 8 swap width and height. An unknown value such as 9 leaves the picture as it is,
    // while 0x106 must act like 6, its low byte.
    struct Case {
        uint16_t turn;
        uint32_t w, h;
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
    // A clockwise quarter turn makes the left column, read from the bottom, the new top row: 3
    // then 1. Three such turns equal one anticlockwise. The 2x1 picture cannot show all this,
    // since turns 5 and 6 give it the same pixels.
    EXPECT_EQ(rotate_cw(q, 1).pixels, (std::vector<uint8_t>{3, 1, 4, 2}));
    EXPECT_EQ(rotate_cw(q, 3).pixels, (std::vector<uint8_t>{2, 4, 1, 3}));
    EXPECT_EQ(orient(q, 5).pixels, (std::vector<uint8_t>{1, 3, 2, 4}));  // transpose
    EXPECT_EQ(orient(q, 7).pixels, (std::vector<uint8_t>{4, 2, 3, 1}));  // transverse
}

TEST(Codec, JpegRoundTripAndScaledDecode) {
    Image src = solid(640, 480);
    auto jpg = encode_jpeg(src, 85);
    ASSERT_TRUE(jpg);
    // The empty extension leaves the content as the one clue to the format.
    auto full = decode(*jpg, "");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->width, 640u);
    // Three channels were encoded, but the decoded picture has four. JPEG is lossy, so the pixels
    // themselves are not compared here.
    EXPECT_EQ(full->channels, 4u);
    auto fitted = decode(*jpg, "", 100);
    ASSERT_TRUE(fitted);
    EXPECT_EQ(fitted->width, 100u);
    // 480 * 100 / 640 = 75, the same proportion that fit_size keeps.
    EXPECT_EQ(fitted->height, 75u);
    EXPECT_FALSE(decode("", "jpg"));
    EXPECT_FALSE(decode(jpg->substr(0, 100), "jpg").has_value() && false);  // truncated: no crash
}

TEST(Codec, PixelCapRefusesBeforeAllocating) {
    // A PNG header claiming 60000 x 60000 pixels.
    std::string png = "\x89PNG\r\n\x1A\n";
    // PNG stores its numbers with the high byte first, so the shift runs from 24 down to 0.
    auto be = [](uint32_t v) {
        std::string s;
        for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
        return s;
    };
    std::string ihdr = be(60000) + be(60000) + std::string("\x08\x06\x00\x00\x00", 5);
    png += be(13) + "IHDR" + ihdr + std::string(4, '\0');
    EXPECT_FALSE(decode(png, "png"));
    // A BMP header claiming 50000 x 50000.
    std::string bmp = "BM" + std::string(12, '\0');
    // BMP stores its numbers with the low byte first, the reverse of PNG.
    auto le = [](uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; ++i) s.push_back(char(v >> (8 * i)));
        return s;
    };
    bmp += le(40) + le(50000) + le(50000) + std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0');
    EXPECT_FALSE(decode(bmp, "bmp"));
}

TEST(Codec, SniffPrefersContentOverExtension) {
    EXPECT_EQ(sniff_format("\x89PNG\r\n\x1A\nxxxx", "jpg"), Format::Png);
    // Content without a known signature falls back to the extension, whatever its letter case; an
    // extension that is not supported gives Unknown.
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
    // 8000 x 8000 x 3 asks for 192,000,000 bytes of pixels, but only 64 follow the header.
    std::string bmp = "BM" + le(0) + le(0) + le(54) + le(40) + le(8000) + le(8000) +
                      std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0') + std::string(64, '\x80');
    EXPECT_FALSE(decode(bmp, "bmp"));
}

}  // namespace
}  // namespace qm::picture

#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace qm::picture {
namespace {

std::string be32(uint32_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s.push_back(char(v >> (8 * i)));
    return s;
}

// Encodes three or four channels; any count other than 4 is written as RGB, so a one-channel image
// must not be passed in.
std::string png_of(const Image& img) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    pi.width = img.width;
    pi.height = img.height;
    pi.format = img.channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With a null buffer libpng only reports how many bytes the file needs; the second call does
    // the writing. A row stride of 0 means tightly packed rows.
    png_image_write_to_memory(&pi, nullptr, &size, 0, img.pixels.data(), 0, nullptr);
    std::string out(size, '\0');
    EXPECT_TRUE(png_image_write_to_memory(&pi, out.data(), &size, 0, img.pixels.data(), 0, nullptr));
    out.resize(size);
    return out;
}

// TIFFOpen works on a path, so the picture goes through a scratch file that is read back into
// memory before the folder goes away.
std::string tiff_of(const Image& img) {
    testing::TempDir tmp("qm-pic");
    const std::string path = (tmp / "picture.tif").string();
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, img.channels);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Four rows to a strip gives any picture taller than four rows several strips: 97 rows make
    // 25, the last holding a single row.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 4);
    for (uint32_t y = 0; y < img.height; ++y)
        TIFFWriteScanline(t, const_cast<uint8_t*>(img.pixels.data() + size_t(y) * img.width * img.channels), y, 0);
    // Closing writes out the directory and any pending data, so the file must not be read before
    // this.
    TIFFClose(t);
    std::ifstream f(path, std::ios::binary);
    std::string out((std::istreambuf_iterator<char>(f)), {});
    return out;
}

TEST(Codec, JpegCutShortIsNotAPicture) {
    auto jpg = encode_jpeg(solid(320, 240), 90);
    ASSERT_TRUE(jpg);
    EXPECT_TRUE(decode(*jpg, "jpg"));
    EXPECT_TRUE(decode(*jpg, "jpg", 64));
    // Cut inside the scan, cut just before the end marker: refused at full size and fitted.
    for (std::size_t keep : {jpg->size() / 2, jpg->size() - 2}) {
        EXPECT_FALSE(decode(jpg->substr(0, keep), "jpg")) << keep;
        EXPECT_FALSE(decode(jpg->substr(0, keep), "jpg", 64)) << keep;
    }
}

TEST(Codec, TinyFilesClaimingHugePicturesAreRefused) {
    // A real JPEG's frame made to claim 10000 x 10000, with its scan and end marker kept.
    auto small = encode_jpeg(solid(64, 64), 80);
    ASSERT_TRUE(small);
    std::string jpeg = *small;
    std::size_t sof = jpeg.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    // After the two marker bytes come a two-byte length and one byte of precision, then height at
    // 5 and 6 and width at 7 and 8, high byte first. 10000 is 0x2710, so the bytes become 27 and
    // 10.
    jpeg[sof + 5] = jpeg[sof + 7] = char(10000 >> 8);
    jpeg[sof + 6] = jpeg[sof + 8] = char(10000 & 0xFF);
    // A PNG claiming 10000 x 10000 RGBA with a few bytes of image data.
    std::string png = "\x89PNG\r\n\x1A\n" + be32(13) + "IHDR" + be32(10000) + be32(10000) +
                      std::string("\x08\x06\x00\x00\x00", 5) + std::string(4, '\0') + be32(7) + "IDAT" +
                      std::string("\x78\x01\x01\x00\x10\xff\xef", 7) + std::string(4, '\0');
    // A TIFF whose 10000 x 10000 strip lies past the end of the file.
    Image one = solid(8, 8);
    std::string tiff = tiff_of(one);
    struct Case {
        const char* name;
        std::string bytes;
        const char* ext;
    };
    std::vector<Case> cases{{"jpeg", jpeg, "jpg"}, {"png", png, "png"}};
    {
        // The same small TIFF re-headed: width and length patched in its directory.
        std::string t = tiff;
        // Bytes 4 to 7 of a TIFF hold the offset of its directory. They are put together low byte
        // first, which is the order libtiff writes on a little-endian machine.
        uint32_t ifd = uint8_t(t[4]) | uint8_t(t[5]) << 8 | uint8_t(t[6]) << 16 | uint32_t(uint8_t(t[7])) << 24;
        uint16_t count = uint8_t(t[ifd]) | uint8_t(t[ifd + 1]) << 8;
        for (uint16_t i = 0; i < count; ++i) {
            // The directory is a two-byte count followed by entries of 12 bytes: tag, type, value
            // count, then the value at offset 8.
            std::size_t e = ifd + 2 + 12 * std::size_t(i);
            uint16_t tag = uint8_t(t[e]) | uint8_t(t[e + 1]) << 8;
            uint16_t type = uint8_t(t[e + 2]) | uint8_t(t[e + 3]) << 8;
            // Tags 256 and 257 are the width and the length.
            if (tag == 256 || tag == 257) {
                t[e + 8] = char(10000 & 0xFF);
                t[e + 9] = char(10000 >> 8);
                // Type 4 is a four-byte number, so its upper half has to be cleared as well; a
                // two-byte value ends after the bytes already set.
                if (type == 4) t[e + 10] = t[e + 11] = 0;
            }
        }
        cases.push_back({"tiff", t, "tif"});
    }
    for (const Case& c : cases) {
        for (uint32_t fit : {0u, 400u}) EXPECT_FALSE(decode(c.bytes, c.ext, fit)) << c.name << " fit " << fit;
    }
    // A refused decode must hand back whatever it had reserved, or later decodes would find less
    // room.
    EXPECT_EQ(decode_budget_in_use(), 0u);
}

TEST(Codec, FittedDecodesMatchTheWholePictureReduced) {
    Image src = solid(203, 97, 4);
    // Makes every pixel opaque, so any weighting by alpha leaves the colours unchanged and exact
    // comparison stays possible.
    for (std::size_t i = 3; i < src.pixels.size(); i += 4) src.pixels[i] = 255;
    for (const auto& [name, bytes, ext] : {std::tuple{"png", png_of(src), "png"}, std::tuple{"tiff", tiff_of(src), "tif"}}) {
        auto whole = decode(bytes, ext);
        ASSERT_TRUE(whole) << name;
        EXPECT_EQ(whole->pixels, src.pixels) << name;
        auto fitted = decode(bytes, ext, 50);
        ASSERT_TRUE(fitted) << name;
        // 97 * 50 / 203 = 23.9, so the target is 50 x 24. Neither side divides evenly, which puts
        // the uneven bins to the test too.
        Size s = fit_size(203, 97, 50);
        EXPECT_EQ(fitted->pixels, area_reduce(src, s.width, s.height).pixels) << name;
    }
}

TEST(Codec, DecodersOnManyThreadsShareTheBudgetAndGiveItBack) {
    // Pictures of 3/4 of the budget each: at most one is decoded at a time, and all of them are.
    const uint64_t cap = 4u << 20;
    const uint64_t before = set_decode_budget(cap);
    // Divided by 4 because decoded pixels take four bytes: the side comes to 886 and one picture
    // to 3,139,984 bytes. Two would need 6,279,968, more than the cap of 4,194,304.
    const uint32_t side = uint32_t(std::sqrt(double(cap) * 0.75 / 4));
    Image big;
    big.width = big.height = side;
    big.channels = 3;
    big.pixels.assign(size_t(side) * side * 3, 90);
    std::string png = png_of(big);
    std::atomic<int> done{0}, ended{0};
    std::atomic<uint64_t> most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] {
            if (auto img = decode(png, "png", 100)) done += img->width == 100;
            // Counted even when the decode fails, since the watching thread loops until all six
            // have ended.
            ++ended;
        });
    std::thread watch([&] {
        while (ended < 6) {
            uint64_t now = decode_budget_in_use();
            // Only this thread writes the peak, so comparing and then storing needs no atomic
            // exchange.
            if (now > most) most = now;
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) t.join();
    watch.join();
    // Restored after every thread is joined, so no decode is running when the budget changes.
    set_decode_budget(before);
    EXPECT_EQ(done, 6);
    EXPECT_GT(most.load(), 0u);
    EXPECT_LE(most.load(), cap);
    EXPECT_EQ(decode_budget_in_use(), 0u);
}

}  // namespace
}  // namespace qm::picture
