// Picture decoding (JPEG, PNG, TIFF, WebP, BMP), area-averaged fitting, orientation and JPEG encoding.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::picture {

// 8 bits a channel, rows top to bottom; channels is 3 (RGB) or 4 (RGBA, straight alpha).
struct Image {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 4;
    std::vector<uint8_t> pixels;
};

// No decoded buffer larger than this is ever allocated; a bigger picture is refused. A progressive
// JPEG, whose decoder holds the whole picture's coefficients, is refused above half of it.
inline constexpr uint64_t max_pixels = 100'000'000;
// What the decoders of every thread may hold at once for full-size pixels; a decoder waits until
// its picture fits (one picture larger than this is decoded alone).
inline constexpr uint64_t decode_budget_bytes = uint64_t(256) << 20;
// Bytes of that budget held right now, and a smaller budget in its place (for tests; returns the
// one before).
uint64_t decode_budget_in_use();
uint64_t set_decode_budget(uint64_t bytes);

enum class Format { Unknown, Jpeg, Png, Tiff, Webp, Bmp };

// From the first bytes; failing that, from the lower-cased extension (without the dot).
Format sniff_format(std::string_view head, std::string_view ext);

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The size of a w x h picture fitted into size x size: never enlarged, each side at least 1.
Size fit_size(uint32_t width, uint32_t height, uint32_t size);

// Decodes a whole file's bytes to RGBA. With fit > 0 the result is fitted into fit x fit
// (JPEG is first reduced in the DCT to the smallest scale still at least that large). A JPEG cut
// short, and a file whose data could not fill the picture it claims, give nothing.
std::optional<Image> decode(std::string_view bytes, std::string_view ext, uint32_t fit = 0);

// Averages areas down to width x height (each no larger than the source's); every source pixel
// counts towards exactly one target pixel.
Image area_reduce(const Image& src, uint32_t width, uint32_t height);

// Orientation by the EXIF value's low byte (2 mirror, 3 rotate 180, 4 flip, 5 rotate 90 then
// mirror, 6 rotate 90, 7 rotate 270 then mirror, 8 rotate 270; anything else unchanged).
Image orient(Image img, uint16_t turn);
Image rotate_cw(const Image& src, int quarter_turns);  // 1, 2 or 3 quarter turns clockwise
Image mirror(const Image& src);                         // left and right swapped
Image flip(const Image& src);                           // top and bottom swapped

Image to_rgba(Image img);
Image to_rgb(Image img);

// JPEG of an RGB or RGBA picture (alpha dropped); nothing on failure.
std::optional<std::string> encode_jpeg(const Image& img, int quality);

}  // namespace qm::picture
