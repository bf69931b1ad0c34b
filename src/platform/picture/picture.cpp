// Picture decoding and encoding over libturbojpeg, libpng, libtiff, libwebp and stb (BMP).
#include "platform/picture/picture.h"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace qm::picture {

namespace {

bool pixels_ok(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w * h <= max_pixels; }

// Pixels that nothing touches before a decoder writes them: a file that claims a large picture and
// then runs out of data costs only the rows it really held, not the whole zero-filled picture.
struct Raw {
    uint8_t* p;
    explicit Raw(std::size_t bytes) : p(static_cast<uint8_t*>(std::malloc(bytes ? bytes : 1))) {}
    ~Raw() { std::free(p); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
};

// What the decoders of all threads hold at once (the eight browser workers, the large view):
// a decoder waits until its picture fits beside the others; one larger than the whole budget
// runs alone.
class Budget {
public:
    void acquire(uint64_t n) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return used_ == 0 || used_ + n <= cap_; });
        used_ += n;
    }
    void release(uint64_t n) {
        {
            std::lock_guard<std::mutex> lock(m_);
            used_ -= n;
        }
        cv_.notify_all();
    }
    uint64_t used() {
        std::lock_guard<std::mutex> lock(m_);
        return used_;
    }
    uint64_t set_cap(uint64_t cap) {
        std::lock_guard<std::mutex> lock(m_);
        std::swap(cap, cap_);
        return cap;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    uint64_t used_ = 0;
    uint64_t cap_ = decode_budget_bytes;
};

Budget& budget() {
    static Budget b;
    return b;
}

struct Hold {
    uint64_t n;
    explicit Hold(uint64_t bytes) : n(bytes) { budget().acquire(n); }
    ~Hold() { budget().release(n); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

Image area_reduce_view(const uint8_t* px, uint32_t sw, uint32_t sh, uint32_t ch, uint32_t width, uint32_t height);

// The decoded w x h picture as the result: fitted into fit x fit when fit > 0.
Image finish(const uint8_t* px, uint32_t w, uint32_t h, uint32_t ch, uint32_t fit) {
    Size s = fit > 0 ? fit_size(w, h, fit) : Size{w, h};
    if (s.width != w || s.height != h) return area_reduce_view(px, w, h, ch, s.width, s.height);
    Image img;
    img.width = w;
    img.height = h;
    img.channels = ch;
    img.pixels.assign(px, px + static_cast<std::size_t>(w) * h * ch);
    return img;
}

struct TjHandle {
    tjhandle h;
    explicit TjHandle(bool compress) : h(compress ? tjInitCompress() : tjInitDecompress()) {}
    ~TjHandle() {
        if (h) tjDestroy(h);
    }
    TjHandle(const TjHandle&) = delete;
    TjHandle& operator=(const TjHandle&) = delete;
};

// The frame header's kind and whether the picture's data is all there: the end marker follows the
// first scan (entropy-coded data never holds it, so a file cut short has none there).
struct JpegFrame {
    int sof = -1;  // the frame marker's second byte
    bool complete = false;
};

JpegFrame jpeg_frame(std::string_view b) {
    JpegFrame f;
    size_t pos = 2;
    while (pos + 4 <= b.size()) {
        if (static_cast<unsigned char>(b[pos]) != 0xFF) return f;
        auto m = static_cast<unsigned char>(b[pos + 1]);
        if (m == 0xFF) {
            ++pos;
            continue;
        }
        if (m == 0xD9) return f;
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && f.sof < 0) f.sof = m;
        size_t len = (static_cast<unsigned char>(b[pos + 2]) << 8) | static_cast<unsigned char>(b[pos + 3]);
        if (m == 0xDA) {
            f.complete = b.find("\xFF\xD9", pos + 2 + len) != std::string_view::npos;
            return f;
        }
        pos += 2 + std::max<size_t>(len, 2);
    }
    return f;
}

// Progressive and the other multi-scan kinds: libjpeg then keeps every coefficient of the
// full-size picture in memory, whatever the output scale.
bool multi_scan(int sof) {
    return sof == 0xC2 || (sof >= 0xC5 && sof <= 0xC7) || (sof >= 0xC9 && sof <= 0xCB) || (sof >= 0xCD && sof <= 0xCF);
}

// Huffman coding spends at least one bit on every 8 x 8 block of the full-resolution component;
// arithmetic coding (0xC9 and up) can spend less.
bool jpeg_data_can_fill(int sof, uint64_t w, uint64_t h, uint64_t bytes) {
    if (sof >= 0xC9) return true;
    uint64_t blocks = ((w + 7) / 8) * ((h + 7) / 8);
    return bytes * 8 >= blocks;
}

std::optional<Image> decode_jpeg(std::string_view bytes, uint32_t fit) {
    TjHandle tj(false);
    if (!tj.h || bytes.size() > 0xFFFFFFFFu) return std::nullopt;
    auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
    int w = 0, h = 0, sub = 0, cs = 0;
    if (tjDecompressHeader3(tj.h, src, static_cast<unsigned long>(bytes.size()), &w, &h, &sub, &cs) != 0)
        return std::nullopt;
    if (w <= 0 || h <= 0) return std::nullopt;
    JpegFrame frame = jpeg_frame(bytes);
    // A file cut short is not a picture, and a tiny file cannot fill a huge frame.
    if (!frame.complete || !jpeg_data_can_fill(frame.sof, uint64_t(w), uint64_t(h), bytes.size())) return std::nullopt;
    bool multi = multi_scan(frame.sof);
    if (multi && !pixels_ok(uint64_t(w), uint64_t(h) * 2)) return std::nullopt;
    int sw = w, sh = h;
    Size want = fit_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h), fit > 0 ? fit : 0xFFFFFFFFu);
    if (fit > 0) {
        int n = 0;
        tjscalingfactor* f = tjGetScalingFactors(&n);
        // The smallest scaled size that is still at least the wanted size on both sides.
        for (int i = 0; f && i < n; ++i) {
            int cw = TJSCALED(w, f[i]), ch = TJSCALED(h, f[i]);
            if (cw >= static_cast<int>(want.width) && ch >= static_cast<int>(want.height) &&
                static_cast<int64_t>(cw) * ch < static_cast<int64_t>(sw) * sh) {
                sw = cw;
                sh = ch;
            }
        }
    }
    if (!pixels_ok(static_cast<uint64_t>(sw), static_cast<uint64_t>(sh))) return std::nullopt;
    bool cmyk = cs == TJCS_CMYK || cs == TJCS_YCCK;
    const std::size_t n = static_cast<std::size_t>(sw) * sh * 4;
    // A multi-scan frame also keeps two bytes of coefficients per pixel and component.
    Hold hold(n + (multi ? uint64_t(w) * uint64_t(h) * 6 : 0));
    Raw raw(n);
    if (!raw.p) return std::nullopt;
    int flags = TJFLAG_FASTDCT | TJFLAG_LIMITSCANS;
    if (tjDecompress2(tj.h, src, static_cast<unsigned long>(bytes.size()), raw.p, sw, 0, sh,
                      cmyk ? TJPF_CMYK : TJPF_RGBA, flags) != 0) {
        // A warning still leaves a usable picture; only a fatal error refuses it.
        if (tjGetErrorCode(tj.h) != TJERR_WARNING) return std::nullopt;
    }
    if (cmyk) {
        // Adobe writes inverted CMYK; multiplying the inverted inks gives RGB.
        for (size_t i = 0; i < n; i += 4) {
            unsigned c = raw.p[i], m = raw.p[i + 1], y = raw.p[i + 2], k = raw.p[i + 3];
            raw.p[i] = static_cast<uint8_t>(c * k / 255);
            raw.p[i + 1] = static_cast<uint8_t>(m * k / 255);
            raw.p[i + 2] = static_cast<uint8_t>(y * k / 255);
            raw.p[i + 3] = 255;
        }
    }
    // The fitted size counts from the picture's own size, not from the DCT-scaled one.
    if (static_cast<uint32_t>(sw) != want.width || static_cast<uint32_t>(sh) != want.height)
        return area_reduce_view(raw.p, sw, sh, 4, want.width, want.height);
    return finish(raw.p, sw, sh, 4, 0);
}

// Deflate turns one byte into at most 1032; a file whose image data could not fill the picture it
// claims is refused before anything is allocated for it.
bool png_data_can_fill(std::string_view b, uint64_t w, uint64_t h) {
    if (b.size() < 26) return false;
    unsigned depth = static_cast<unsigned char>(b[24]);
    unsigned type = static_cast<unsigned char>(b[25]);
    unsigned channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    uint64_t row = (w * channels * depth + 7) / 8 + 1;
    return static_cast<uint64_t>(b.size()) * 1032 >= row * h;
}

std::optional<Image> decode_png(std::string_view bytes, uint32_t fit) {
    png_image pi;
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) {
        png_image_free(&pi);
        return std::nullopt;
    }
    if (!pixels_ok(pi.width, pi.height) || !png_data_can_fill(bytes, pi.width, pi.height)) {
        png_image_free(&pi);
        return std::nullopt;
    }
    pi.format = PNG_FORMAT_RGBA;
    const std::size_t n = static_cast<std::size_t>(pi.width) * pi.height * 4;
    Hold hold(n);
    Raw raw(n);
    if (!raw.p || !png_image_finish_read(&pi, nullptr, raw.p, 0, nullptr)) {
        png_image_free(&pi);
        return std::nullopt;
    }
    png_image_free(&pi);
    return finish(raw.p, pi.width, pi.height, 4, fit);
}

struct MemTiff {
    std::string_view data;
    uint64_t pos = 0;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemTiff*>(h);
    if (n < 0 || m->pos >= m->data.size()) return 0;
    uint64_t left = m->data.size() - m->pos;
    uint64_t take = std::min<uint64_t>(left, static_cast<uint64_t>(n));
    std::memcpy(buf, m->data.data() + m->pos, take);
    m->pos += take;
    return static_cast<tmsize_t>(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemTiff*>(h);
    uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->data.size() : 0;
    uint64_t np = base + off;
    if (np < base) return static_cast<toff_t>(-1);
    m->pos = np;
    return np;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<MemTiff*>(h)->data.size(); }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

std::optional<Image> decode_tiff(std::string_view bytes, uint32_t fit) {
    // libtiff reports through global handlers; keep them quiet (set once, harmless to repeat).
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    MemTiff mem{bytes, 0};
    TIFF* t = TIFFClientOpen("picture", "rm", &mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                             tiff_map, tiff_unmap);
    if (!t) return std::nullopt;
    uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    std::optional<Image> out;
    if (pixels_ok(w, h)) {
        const std::size_t n = static_cast<std::size_t>(w) * h * 4;
        Hold hold(n);
        Raw raw(n);
        // Rows come back top first; ABGR in memory order is R,G,B,A on little-endian. The first
        // strip that cannot be read ends the picture: a file cut short is not one.
        if (raw.p && TIFFReadRGBAImageOriented(t, w, h, reinterpret_cast<uint32_t*>(raw.p), ORIENTATION_TOPLEFT, 1))
            out = finish(raw.p, w, h, 4, fit);
    }
    TIFFClose(t);
    return out;
}

std::optional<Image> decode_webp(std::string_view bytes, uint32_t fit) {
    auto* src = reinterpret_cast<const uint8_t*>(bytes.data());
    WebPBitstreamFeatures f;
    if (WebPGetFeatures(src, bytes.size(), &f) != VP8_STATUS_OK) return std::nullopt;
    int w = f.width, h = f.height;
    if (!pixels_ok(static_cast<uint64_t>(w), static_cast<uint64_t>(h))) return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(w) * h * 4;
    // The lossless decoder keeps a whole picture of its own besides ours.
    Hold hold(f.format == 2 ? 2 * n : n);
    Raw raw(n);
    if (!raw.p || !WebPDecodeRGBAInto(src, bytes.size(), raw.p, n, w * 4)) return std::nullopt;
    return finish(raw.p, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 4, fit);
}

std::optional<Image> decode_bmp(std::string_view bytes, uint32_t fit) {
    if (bytes.size() > 0x7FFFFFFF) return std::nullopt;
    auto* src = reinterpret_cast<const stbi_uc*>(bytes.data());
    int len = static_cast<int>(bytes.size());
    int w = 0, h = 0, comp = 0;
    if (!stbi_info_from_memory(src, len, &w, &h, &comp)) return std::nullopt;
    if (!pixels_ok(static_cast<uint64_t>(w), static_cast<uint64_t>(h))) return std::nullopt;
    // The BMP reader fills missing data with zeros, so a tiny file could claim a huge picture; even
    // run-length data needs a byte for every 256 pixels or so.
    if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > (bytes.size() + 64) * 256) return std::nullopt;
    Hold hold(static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4);
    stbi_uc* px = stbi_load_from_memory(src, len, &w, &h, &comp, 4);
    if (!px) return std::nullopt;
    Image img = finish(px, static_cast<uint32_t>(w), static_cast<uint32_t>(h), 4, fit);
    stbi_image_free(px);
    return img;
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Format sniff_format(std::string_view head, std::string_view ext) {
    if (starts(head, "\xFF\xD8\xFF")) return Format::Jpeg;
    if (starts(head, "\x89PNG\r\n\x1A\n")) return Format::Png;
    if (starts(head, std::string_view("II*\0", 4)) || starts(head, std::string_view("MM\0*", 4)))
        return Format::Tiff;
    if (head.size() >= 12 && starts(head, "RIFF") && head.substr(8, 4) == "WEBP") return Format::Webp;
    if (starts(head, "BM")) return Format::Bmp;
    std::string e(ext);
    for (char& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (e == "jpg" || e == "jpeg" || e == "jpe" || e == "jfif") return Format::Jpeg;
    if (e == "png") return Format::Png;
    if (e == "tif" || e == "tiff") return Format::Tiff;
    if (e == "webp") return Format::Webp;
    if (e == "bmp") return Format::Bmp;
    return Format::Unknown;
}

Size fit_size(uint32_t width, uint32_t height, uint32_t size) {
    if (width == 0 || height == 0) return {width, height};
    if (width <= size && height <= size) return {width, height};
    double scale = std::min(static_cast<double>(size) / width, static_cast<double>(size) / height);
    auto side = [&](uint32_t v) {
        double r = std::round(v * scale);  // half away from zero
        return static_cast<uint32_t>(std::max(1.0, r));
    };
    return {std::min(side(width), width), std::min(side(height), height)};
}

Image area_reduce(const Image& src, uint32_t width, uint32_t height) {
    width = std::clamp<uint32_t>(width, 1, std::max<uint32_t>(src.width, 1));
    height = std::clamp<uint32_t>(height, 1, std::max<uint32_t>(src.height, 1));
    if (width == src.width && height == src.height) return src;
    return area_reduce_view(src.pixels.data(), src.width, src.height, src.channels, width, height);
}

namespace {

Image area_reduce_view(const uint8_t* px, uint32_t sw, uint32_t sh, uint32_t ch, uint32_t width, uint32_t height) {
    Image out;
    out.width = width;
    out.height = height;
    out.channels = ch;
    out.pixels.resize(static_cast<size_t>(width) * height * ch);
    // Each source column and row belongs to exactly one target column and row.
    std::vector<uint32_t> col_bin(sw);
    std::vector<uint32_t> col_count(width, 0);
    for (uint32_t x = 0; x < sw; ++x) {
        col_bin[x] = static_cast<uint32_t>(static_cast<uint64_t>(x) * width / sw);
        ++col_count[col_bin[x]];
    }
    std::vector<uint64_t> acc(static_cast<size_t>(width) * ch);
    uint32_t y = 0;
    for (uint32_t ty = 0; ty < height; ++ty) {
        std::fill(acc.begin(), acc.end(), 0);
        uint32_t rows = 0;
        while (y < sh && static_cast<uint64_t>(y) * height / sh == ty) {
            const uint8_t* row = px + static_cast<size_t>(y) * sw * ch;
            for (uint32_t x = 0; x < sw; ++x) {
                uint64_t* a = &acc[static_cast<size_t>(col_bin[x]) * ch];
                const uint8_t* p = row + static_cast<size_t>(x) * ch;
                for (uint32_t c = 0; c < ch; ++c) a[c] += p[c];
            }
            ++rows;
            ++y;
        }
        uint8_t* dst = out.pixels.data() + static_cast<size_t>(ty) * width * ch;
        for (uint32_t tx = 0; tx < width; ++tx) {
            uint64_t n = static_cast<uint64_t>(col_count[tx]) * rows;
            for (uint32_t c = 0; c < ch; ++c) {
                uint64_t s = acc[static_cast<size_t>(tx) * ch + c];
                dst[static_cast<size_t>(tx) * ch + c] = n ? static_cast<uint8_t>((s + n / 2) / n) : 0;
            }
        }
    }
    return out;
}

}  // namespace

Image rotate_cw(const Image& src, int quarter_turns) {
    int q = ((quarter_turns % 4) + 4) % 4;
    if (q == 0) return src;
    const uint32_t ch = src.channels, w = src.width, h = src.height;
    Image out;
    out.channels = ch;
    out.width = q == 2 ? w : h;
    out.height = q == 2 ? h : w;
    out.pixels.resize(src.pixels.size());
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint32_t nx, ny;
            if (q == 1) {
                nx = h - 1 - y;
                ny = x;
            } else if (q == 2) {
                nx = w - 1 - x;
                ny = h - 1 - y;
            } else {
                nx = y;
                ny = w - 1 - x;
            }
            std::memcpy(&out.pixels[(static_cast<size_t>(ny) * out.width + nx) * ch],
                        &src.pixels[(static_cast<size_t>(y) * w + x) * ch], ch);
        }
    }
    return out;
}

Image mirror(const Image& src) {
    Image out = src;
    const uint32_t ch = src.channels;
    for (uint32_t y = 0; y < src.height; ++y)
        for (uint32_t x = 0; x < src.width; ++x)
            std::memcpy(&out.pixels[(static_cast<size_t>(y) * src.width + (src.width - 1 - x)) * ch],
                        &src.pixels[(static_cast<size_t>(y) * src.width + x) * ch], ch);
    return out;
}

Image flip(const Image& src) {
    Image out = src;
    const size_t row = static_cast<size_t>(src.width) * src.channels;
    for (uint32_t y = 0; y < src.height; ++y)
        std::memcpy(&out.pixels[(src.height - 1 - y) * row], &src.pixels[y * row], row);
    return out;
}

Image orient(Image img, uint16_t turn) {
    switch (turn & 0xFF) {
        case 2: return mirror(img);
        case 3: return rotate_cw(img, 2);
        case 4: return flip(img);
        case 5: return mirror(rotate_cw(img, 1));
        case 6: return rotate_cw(img, 1);
        case 7: return mirror(rotate_cw(img, 3));
        case 8: return rotate_cw(img, 3);
        default: return img;
    }
}

Image to_rgba(Image img) {
    if (img.channels == 4) return img;
    Image out;
    out.width = img.width;
    out.height = img.height;
    out.channels = 4;
    size_t n = static_cast<size_t>(img.width) * img.height;
    out.pixels.resize(n * 4);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(&out.pixels[i * 4], &img.pixels[i * 3], 3);
        out.pixels[i * 4 + 3] = 255;
    }
    return out;
}

Image to_rgb(Image img) {
    if (img.channels == 3) return img;
    Image out;
    out.width = img.width;
    out.height = img.height;
    out.channels = 3;
    size_t n = static_cast<size_t>(img.width) * img.height;
    out.pixels.resize(n * 3);
    for (size_t i = 0; i < n; ++i) std::memcpy(&out.pixels[i * 3], &img.pixels[i * 4], 3);
    return out;
}

std::optional<std::string> encode_jpeg(const Image& img, int quality) {
    if (img.width == 0 || img.height == 0 || img.width > 65500 || img.height > 65500) return std::nullopt;
    if (img.pixels.size() != static_cast<size_t>(img.width) * img.height * img.channels) return std::nullopt;
    TjHandle tj(true);
    if (!tj.h) return std::nullopt;
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    int pf = img.channels == 4 ? TJPF_RGBA : TJPF_RGB;
    int rc = tjCompress2(tj.h, img.pixels.data(), static_cast<int>(img.width), 0, static_cast<int>(img.height), pf,
                         &buf, &len, TJSAMP_420, quality, TJFLAG_FASTDCT);
    std::optional<std::string> out;
    if (rc == 0 && buf) out = std::string(reinterpret_cast<char*>(buf), len);
    if (buf) tjFree(buf);
    return out;
}

uint64_t decode_budget_in_use() { return budget().used(); }
uint64_t set_decode_budget(uint64_t bytes) { return budget().set_cap(bytes); }

std::optional<Image> decode(std::string_view bytes, std::string_view ext, uint32_t fit) {
    std::optional<Image> img;
    switch (sniff_format(bytes.substr(0, 16), ext)) {
        case Format::Jpeg: img = decode_jpeg(bytes, fit); break;
        case Format::Png: img = decode_png(bytes, fit); break;
        case Format::Tiff: img = decode_tiff(bytes, fit); break;
        case Format::Webp: img = decode_webp(bytes, fit); break;
        case Format::Bmp: img = decode_bmp(bytes, fit); break;
        case Format::Unknown: break;
    }
    if (!img) return std::nullopt;
    if (fit > 0) {
        Size s = fit_size(img->width, img->height, fit);
        if (s.width != img->width || s.height != img->height) img = area_reduce(*img, s.width, s.height);
    }
    return img;
}

}  // namespace qm::picture
