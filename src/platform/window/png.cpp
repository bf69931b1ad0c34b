// Writes screenshots as PNG files with libpng.
#include "platform/window/png.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

namespace qm {

// Checks the pixel count, opens the file and lets libpng encode straight from the caller's pixels
// through a table of row pointers. Every failure after the file is open frees the libpng
// structures and closes the file before returning an error.
Status write_png(const std::filesystem::path& path, uint32_t width, uint32_t height, std::span<const uint8_t> rgba) {
    // Widened to 64 bits before multiplying: 65536 by 65536 would wrap to 0 in 32 bits.
    if (width == 0 || height == 0 || rgba.size() != uint64_t(width) * height * 4)
        return Err{"The picture to save has no pixels or the wrong number of them."};
    FILE* f = std::fopen(path.c_str(), "wbe");
    if (!f) return Err{"Could not write " + path.string() + ": " + std::strerror(errno) + "."};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return Err{"Could not prepare the PNG writer."};
    }
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = const_cast<png_bytep>(rgba.data() + uint64_t(y) * width * 4);
    // libpng reports errors by jumping back here. The row table is built before this point, so the
    // jump skips no constructor and the table is still freed on return.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return Err{"Could not write " + path.string() + "."};
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing flushes buffered data, so a full disk may show only now.
    if (std::fclose(f) != 0) return Err{"Could not write " + path.string() + "."};
    return ok_status();
}

}  // namespace qm
