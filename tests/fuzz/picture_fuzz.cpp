// Fuzz entry for the picture decoders with their fitting: the first byte picks the extension,
// the second the fit size (0: none), the rest is the file. A decoded picture holds exactly its
// pixel count, never more than the limit, and a fitted one has the fit size of the whole one;
// the decoders' memory budget is all given back.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/picture/picture.h"

namespace {

using namespace qm::picture;

const char* const exts[] = {"jpg", "png", "tif", "webp", "bmp", "heic"};

void check_image(const Image& img) {
    QM_FUZZ_CHECK(img.channels == 3 || img.channels == 4);
    QM_FUZZ_CHECK(img.width > 0 && img.height > 0);
    QM_FUZZ_CHECK(uint64_t(img.width) * img.height <= max_pixels);
    QM_FUZZ_CHECK(img.pixels.size() == uint64_t(img.width) * img.height * img.channels);
}

void check_fit(uint32_t w, uint32_t h, uint32_t fit) {
    Size s = fit_size(w, h, fit);
    QM_FUZZ_CHECK(s.width >= 1 && s.height >= 1 && s.width <= w && s.height <= h);
    QM_FUZZ_CHECK((s.width <= fit && s.height <= fit) || fit == 0);
    if (w <= fit && h <= fit) QM_FUZZ_CHECK(s == (Size{w, h}));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    std::string ext = exts[data[0] % (sizeof exts / sizeof exts[0])];
    uint32_t fit = data[1];
    std::string_view body = qm::fuzz::bytes_of(data + 2, size - 2);
    std::optional<Image> whole = decode(body, ext, 0);
    // The decoders' shared budget is given back whatever the file held.
    QM_FUZZ_CHECK(decode_budget_in_use() == 0);
    if (whole) check_image(*whole);
    if (fit == 0) return 0;
    std::optional<Image> fitted = decode(body, ext, fit);
    QM_FUZZ_CHECK(decode_budget_in_use() == 0);
    if (!fitted) return 0;
    check_image(*fitted);
    if (whole) {
        check_fit(whole->width, whole->height, fit);
        QM_FUZZ_CHECK((Size{fitted->width, fitted->height}) == fit_size(whole->width, whole->height, fit));
    }
    // The turns and the area reduction keep the pixel count.
    Image turned = orient(*fitted, uint16_t(data[0] >> 3));
    check_image(turned);
    QM_FUZZ_CHECK(uint64_t(turned.width) * turned.height == uint64_t(fitted->width) * fitted->height);
    Image small = area_reduce(*fitted, 1 + fitted->width / 3, 1 + fitted->height / 2);
    check_image(small);
    return 0;
}
