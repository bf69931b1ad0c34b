// Peak memory of the whole program while the eight browser workers thumbnail a folder of 200 tiny
// files that each claim 10000 x 10000 pixels (PNG, JPEG, TIFF, WebP and BMP headers, 40 of each),
// and, with --large, nine real 47-megapixel PNGs at once. Each run is a child process of its own,
// so its peak (ru_maxrss) counts that run only.
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <png.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "browser/browser.h"
#include "browser/thumbs.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Highest byte first, as PNG wants it: 10000 is 0x2710 and becomes 00 00 27 10.
void put_be32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Lowest byte first, and only as many bytes as asked for: 10000 in two bytes is 10 27. Bits above
// that width are dropped.
void put_le(std::string& s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

uint32_t crc32_of(std::string_view b) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char x : b) {
        c ^= x;
        // One step for each bit. 0 - (c & 1) is all ones when the low bit is set and zero
        // otherwise, so the polynomial is mixed in without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// The length field counts the data alone, while the checksum covers the type and the data. type
// must have at least four characters.
void png_chunk(std::string& s, const char* type, std::string_view data) {
    put_be32(s, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + std::string(data);
    s += body;
    put_be32(s, crc32_of(body));
}

std::string png_claim(uint32_t w, uint32_t h) {
    std::string s = "\x89PNG\r\n\x1A\n";
    std::string ihdr;
    put_be32(ihdr, w);
    put_be32(ihdr, h);
    // The length is given because the literal holds zero bytes, which would end a plain C string
    // early.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA, not interlaced
    png_chunk(s, "IHDR", ihdr);
    // png_chunk computes the checksum over these seven bytes as they are, so the chunk itself is
    // well formed and only the compressed data inside it ends early.
    png_chunk(s, "IDAT", std::string("\x78\x01\x01\x00\x10\xff\xef", 7));  // a stored block cut short
    png_chunk(s, "IEND", "");
    return s;
}

// A real small JPEG whose frame header is changed to claim w x h, cut off inside its scan.
std::string jpeg_claim(uint16_t w, uint16_t h) {
    // A plain grey 64 x 64 picture, three bytes a pixel.
    std::vector<unsigned char> px(64 * 64 * 3, 128);
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    // With buf null and len 0 the library allocates the output itself, so it has to be released
    // with tjFree, after the bytes are copied into s.
    tjCompress2(tj, px.data(), 64, 0, 64, TJPF_RGB, &buf, &len, TJSAMP_420, 80, 0);
    std::string s(reinterpret_cast<char*>(buf), len);
    tjFree(buf);
    tjDestroy(tj);
    // From the marker on come two marker bytes, a two-byte length and one byte of precision, so
    // the height is at +5 and the width at +7, each with the high byte first. 10000 is written as
    // 27 10.
    std::size_t sof = s.find("\xFF\xC0");
    s[sof + 5] = static_cast<char>(h >> 8);
    s[sof + 6] = static_cast<char>(h);
    s[sof + 7] = static_cast<char>(w >> 8);
    s[sof + 8] = static_cast<char>(w);
    // The scan header with its marker takes 14 bytes for three components, so keeping 40 leaves 26
    // bytes of compressed data and no end marker.
    std::size_t sos = s.find("\xFF\xDA");
    return s.substr(0, sos + 40);
}

// The whole file is 186 bytes: 8 of header, 2 for the entry count, nine entries of 12, 4 for the
// next directory and 64 of filler. Its single strip claims w * h bytes, 100,000,000 here, starting
// at 4096, which is already past the end.
std::string tiff_claim(uint32_t w, uint32_t h) {
    std::string s("II*\0", 4);
    // The directory starts at byte 8, right behind this header.
    put_le(s, 8, 4);
    struct Tag {
        uint16_t tag, type;
        uint32_t value;
    };
    // TIFF wants the entries in ascending order of tag, so a new one has to go in its place. The
    // count written below follows the size of the table.
    const Tag tags[] = {{256, 4, w},   {257, 4, h},        {258, 3, 8},   {259, 3, 1}, {262, 3, 1},
                        {273, 4, 4096}, {277, 3, 1},       {278, 4, h},   {279, 4, w * h}};
    put_le(s, sizeof tags / sizeof tags[0], 2);
    for (const Tag& t : tags) {
        put_le(s, t.tag, 2);
        put_le(s, t.type, 2);
        put_le(s, 1, 4);
        // Every value takes four bytes. In little-endian order a 16-bit value then sits in the
        // first two, where the format expects it.
        put_le(s, t.value, 4);
    }
    // A next-directory offset of 0 says that this is the last one.
    put_le(s, 0, 4);
    return s + std::string(64, '\0');
}

std::string webp_claim(uint32_t w, uint32_t h) {
    std::string vp8l;
    vp8l.push_back('\x2f');
    // Width and height are stored less one in 14 bits each, so 10000 goes in as 9999 and the
    // largest possible claim is 16384. A size of 0 would wrap and spill into the other fields.
    uint32_t bits = (w - 1) | ((h - 1) << 14) | (1u << 28);
    put_le(vp8l, bits, 4);
    vp8l += std::string(24, '\x55');
    std::string s = "RIFF";
    // The RIFF size counts what follows it: 4 bytes of WEBP, 8 of chunk header and the payload.
    // The payload is 1 + 4 + 24 = 29 bytes, so 41 is written.
    put_le(s, static_cast<uint32_t>(4 + 8 + vp8l.size()), 4);
    s += "WEBPVP8L";
    put_le(s, static_cast<uint32_t>(vp8l.size()), 4);
    return s + vp8l;
}

std::string bmp_claim(uint32_t w, uint32_t h) {
    std::string s = "BM";
    // The file size field is true, 118 bytes: 14 of file header, 40 of info header and 64 of
    // filler. Only the dimensions and the image size are claims.
    put_le(s, 54 + 64, 4);
    put_le(s, 0, 4);
    put_le(s, 54, 4);
    put_le(s, 40, 4);
    put_le(s, w, 4);
    put_le(s, h, 4);
    put_le(s, 1, 2);
    put_le(s, 24, 2);
    put_le(s, 0, 4);
    // 300,000,000 for 10000 x 10000. A row of 30000 bytes is a multiple of four, so BMP's row
    // padding adds nothing at this width.
    put_le(s, w * h * 3, 4);
    put_le(s, 2835, 4);
    put_le(s, 2835, 4);
    put_le(s, 0, 4);
    put_le(s, 0, 4);
    return s + std::string(64, '\x7f');
}

// The stream is a temporary, so the file is flushed and closed by the time the function returns.
void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A smooth 8000 x 6000 RGB PNG, written quickly (little compression).
void write_large_png(const fs::path& p) {
    FILE* f = std::fopen(p.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_set_compression_level(png, 1);
    const uint32_t w = 8000, h = 6000;
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One row of 24,000 bytes is reused for the whole picture, so the parent process never holds
    // its 144 MB of pixels.
    std::vector<png_byte> row(w * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            row[x * 3] = static_cast<png_byte>(x * 255 / w);
            row[x * 3 + 1] = static_cast<png_byte>(y * 255 / h);
            row[x * 3 + 2] = static_cast<png_byte>((x ^ y) & 0xFF);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
}

// Thumbnails every photo of the folder with the eight workers; the number that got a picture.
int thumbnail_folder(const fs::path& folder, const fs::path& data) {
    auto listing = list_folder(folder, nullptr);
    std::vector<PhotoFile> files = std::get<FolderListing>(listing).photos;
    auto jobs = std::make_shared<ThumbJobs>();
    auto [tx, rx] = make_channel<BrowserEvent>();
    for (auto& f : files) jobs->thumb_queue.push_back(f);
    WorkerContext ctx{data, {}};
    // The workers are detached and nothing here stops them. This function runs inside
    // child_peak_mb's child, whose _exit ends them.
    for (int n = 0; n < 8; ++n) std::thread(thumb_worker, n, jobs, tx, Repaint{}, ctx).detach();
    int got = 0, pictures = 0;
    // The loop waits for one Thumbnail event per file, with or without a picture, so a file that
    // can't be decoded still counts towards the end.
    while (got < static_cast<int>(files.size()))
        if (auto m = rx.recv(); m && std::holds_alternative<ev::Thumbnail>(*m)) {
            ++got;
            pictures += std::get<ev::Thumbnail>(*m).image.has_value();
        }
    return pictures;
}

// Runs the body in a child process; its peak resident memory in MB.
double child_peak_mb(const std::function<void()>& body) {
    // Text still in the buffer would be copied into the child by fork and printed twice.
    std::fflush(stdout);
    // The parent starts no threads of its own. That matters because only the thread that calls
    // fork exists in the child.
    pid_t pid = ::fork();
    if (pid == 0) {
        body();
        // _exit doesn't flush stdio, so what the body printed would be lost without this.
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    // Linux gives ru_maxrss in kilobytes, so 51200 becomes 50 MB.
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    bool large = argc > 1 && std::strcmp(argv[1], "--large") == 0;
    fs::path root = fs::temp_directory_path() / ("qm-huge-claims-" + std::to_string(::getpid()));
    fs::create_directories(root / "claims");
    const std::vector<std::pair<const char*, std::string>> kinds{
        {"png", png_claim(10000, 10000)},   {"jpg", jpeg_claim(10000, 10000)}, {"tif", tiff_claim(10000, 10000)},
        {"webp", webp_claim(10000, 10000)}, {"bmp", bmp_claim(10000, 10000)}};
    for (int i = 0; i < 200; ++i) {
        // The five kinds take turns, 40 files of each: claim7 is kind 2, a .tif.
        const auto& k = kinds[i % kinds.size()];
        write(root / "claims" / ("claim" + std::to_string(i) + "." + k.first), k.second);
    }
    // What a child that does nothing already holds, mostly taken over from the parent, as a floor
    // to compare the other peaks with.
    double idle = child_peak_mb([] {});
    auto start = std::chrono::steady_clock::now();
    int pictures = 0;
    double peak = child_peak_mb([&] {
        // The assignment changes the child's copy only, and the parent's pictures stays 0. This is
        // why the count is printed inside the body.
        pictures = thumbnail_folder(root / "claims", root / "data1");
        std::printf("  pictures among the claims: %d of 200\n", pictures);
    });
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("200 files claiming 10000 x 10000: peak memory %.0f MB (an idle child: %.0f MB), %.0f ms\n", peak,
                idle, ms);
    if (large) {
        fs::create_directories(root / "large");
        write_large_png(root / "large" / "big0.png");
        // One picture is encoded and copied eight times, which is quicker than encoding nine. All
        // of it happens before the clock is restarted.
        for (int i = 1; i < 9; ++i) fs::copy_file(root / "large" / "big0.png", root / "large" / ("big" + std::to_string(i) + ".png"));
        start = std::chrono::steady_clock::now();
        peak = child_peak_mb([&] {
            int n = thumbnail_folder(root / "large", root / "data2");
            std::printf("  thumbnails made: %d of 9\n", n);
        });
        ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("nine 8000 x 6000 PNGs: peak memory %.0f MB, %.0f ms\n", peak, ms);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
