// Fuzz entry for a photo's working files: the bytes are meta.json, cam.bin, maps.bin, glow.bin
// and loose.bin one after the other, each ended by the line "--qm--" (a file not reached is not
// there). Whatever they hold, a loaded copy's buffers match the sizes their headers give.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "model/edit.h"
#include "model/paths.h"
#include "model/working_copy.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;

const char* const names[] = {"meta.json", "cam.bin", "maps.bin", "glow.bin", "loose.bin"};
// Both line breaks belong to the marker, so they land in neither neighbouring file. A "--qm--" at
// the very start of the input has no line break before it and counts as content.
constexpr std::string_view marker = "\n--qm--\n";

// Takes the first eight bytes as two numbers in the machine's own byte order. Copying them out
// avoids an unaligned read; a shorter file matches no size.
bool header_is(std::string_view file, uint32_t w, uint32_t h) {
    if (file.size() < 8) return false;
    uint32_t fw = 0, fh = 0;
    std::memcpy(&fw, file.data(), 4);
    std::memcpy(&fh, file.data() + 4, 4);
    return fw == w && fh == h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& work = fuzz::scratch_dir("working");
    std::string_view rest = fuzz::bytes_of(data, size);
    std::string_view files[5];
    bool present[5] = {};
    for (int i = 0; i < 5; ++i) {
        std::error_code ec;
        // Removed before the test for skipping, so that a file left by an earlier input is not
        // loaded as part of this one.
        fs::remove(work / names[i], ec);
        // The first file is written even from empty input, as an empty meta.json. Input ending in
        // a marker leaves the next file absent, not empty.
        if (rest.empty() && i > 0) continue;
        std::size_t end = rest.find(marker);
        files[i] = rest.substr(0, end);
        present[i] = true;
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + marker.size());
        std::ofstream f(work / names[i], std::ios::binary | std::ios::trunc);
        f.write(files[i].data(), static_cast<std::streamsize>(files[i].size()));
    }
    PhotoPaths paths;
    paths.path = work / "photo.jpg";
    paths.work = work;
    Result<WorkingCopy> wc = load_working_copy(paths);
    if (wc) {
        QM_FUZZ_CHECK(check_meta(wc->meta));
        QM_FUZZ_CHECK(present[1] && header_is(files[1], wc->cam_w, wc->cam_h));
        // Eight elements belong to each pixel, so 2 by 3 needs 48. The 64-bit product keeps large
        // header sizes from wrapping to a small number that would match.
        QM_FUZZ_CHECK(wc->cam.size() == uint64_t(wc->cam_w) * wc->cam_h * 8);
        std::size_t px = std::size_t(wc->map_w) * wc->map_h;
        // Glow and loose are measured by the map size, so without maps both must be empty and the
        // size 0 by 0.
        if (wc->maps.empty()) {
            QM_FUZZ_CHECK(wc->map_w == 0 && wc->map_h == 0 && wc->glow.empty() && wc->loose.empty());
        } else {
            QM_FUZZ_CHECK(present[2] && header_is(files[2], wc->map_w, wc->map_h));
            QM_FUZZ_CHECK(wc->maps.size() == px * 8);
        }
        QM_FUZZ_CHECK(wc->glow.empty() || wc->glow.size() == px * 5);
        QM_FUZZ_CHECK(wc->loose.empty() || wc->loose.size() == px);
        Adjust depth;
        // Positions outside 0 to 1 and NaN must be survived too; the results themselves are not
        // checked.
        for (float at : {0.0f, 0.37f, 1.0f, -2.0f, NAN}) {
            (void)distance_at(*wc, at, 1 - at, depth);
            (void)curve_distance(*wc, at);
        }
    } else {
        QM_FUZZ_CHECK(!wc.error().empty());
    }
    // Here the raw input serves as the header, so success depends on its length alone: 7 bytes
    // fail, 8 pass.
    Result<Size2> head = read_header(std::span<const uint8_t>(data, size));
    QM_FUZZ_CHECK(bool(head) == (size >= 8));
    (void)read_neutral(paths);
    (void)maps_present(paths);
    return 0;
}
