// The working files: meta.json, cam.bin, maps.bin, glow.bin, loose.bin; existence tests and the
// depth look-ups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <thread>
#include <vector>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "model/model.h"
#include "base/numeric.h"
#include "platform/files.h"

namespace qm {

static_assert(std::endian::native == std::endian::little, "working files are read in place");

namespace {

// An open working file; the descriptor closes with it.
class File {
public:
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Opens the file and learns its size; an error is the system's text.
    Status open(const fs::path& p) {
        fd_ = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) return Err{files::os_error_text(errno)};
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return Err{files::os_error_text(errno)};
        if (S_ISDIR(st.st_mode)) return Err{files::os_error_text(EISDIR)};
        size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        return ok_status();
    }
    uint64_t size() const { return size_; }
    // Reads up to n bytes at the current offset straight into dst; the count read (fewer only at
    // the end of the file). A big read is split over a few threads: most of its time goes to the
    // kernel zeroing and copying fresh pages, which then happens in parallel.
    Result<std::size_t> read(void* dst, std::size_t n) {
        auto* p = static_cast<char*>(dst);
        constexpr std::size_t kSplitFrom = std::size_t(32) << 20;
        constexpr unsigned kParts = 4;
        if (n < kSplitFrom) {
            Result<std::size_t> r = read_at(p, n, offset_);
            if (r) offset_ += *r;
            return r;
        }
        std::size_t part = (n / kParts + 4095) / 4096 * 4096;
        std::array<Result<std::size_t>, kParts> got{std::size_t(0), std::size_t(0), std::size_t(0), std::size_t(0)};
        std::vector<std::thread> helpers;
        auto slice = [&](unsigned k) {
            std::size_t from = std::min(n, part * k), to = std::min(n, part * (k + 1));
            got[k] = read_at(p + from, to - from, offset_ + from);
        };
        try {
            for (unsigned k = 1; k < kParts; ++k) helpers.emplace_back(slice, k);
        } catch (...) {  // no threads to be had: read the rest here
        }
        slice(0);
        for (unsigned k = static_cast<unsigned>(helpers.size()) + 1; k < kParts; ++k) slice(k);
        for (std::thread& t : helpers) t.join();
        // The bytes read run up to the first short or failed slice.
        std::size_t total = 0;
        for (unsigned k = 0; k < kParts; ++k) {
            if (!got[k]) return Err{got[k].error()};
            std::size_t want = std::min(n, part * (k + 1)) - std::min(n, part * k);
            total += *got[k];
            if (*got[k] < want) break;
        }
        offset_ += total;
        return total;
    }

private:
    Result<std::size_t> read_at(char* p, std::size_t n, uint64_t at) const {
        std::size_t got = 0;
        while (got < n) {
            std::size_t chunk = std::min<std::size_t>(n - got, std::size_t(1) << 30);
            ssize_t r = ::pread(fd_, p + got, chunk, static_cast<off_t>(at + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return Err{files::os_error_text(errno)};
            }
            if (r == 0) break;
            got += static_cast<std::size_t>(r);
        }
        return got;
    }

    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
};

Size2 header_of(const uint8_t* b) {
    Size2 s;
    std::memcpy(&s.w, b, 4);
    std::memcpy(&s.h, b + 4, 4);
    return s;
}

// bytes_per_pixel * w * h without overflow (w, h < 2^32, so 2^64 > w*h and the product fits in
// 128 bits).
unsigned __int128 pixel_bytes(uint64_t bytes_per_pixel, Size2 s) {
    return static_cast<unsigned __int128>(bytes_per_pixel) * s.w * s.h;
}

// Reads a map file of `floats` f32 per pixel that must match `want`; nothing on any failure.
FloatBuffer read_optional_map(const fs::path& p, uint64_t floats, Size2 want) {
    File f;
    if (!f.open(p)) return {};
    unsigned __int128 body = pixel_bytes(floats * 4, want);
    if (f.size() < 8 || static_cast<unsigned __int128>(f.size() - 8) != body) return {};
    uint8_t head[8];
    auto h = f.read(head, 8);
    if (!h || *h != 8) return {};
    Size2 s = header_of(head);
    if (s.w != want.w || s.h != want.h) return {};
    FloatBuffer out(static_cast<std::size_t>(body / 4));
    auto r = f.read(out.data(), static_cast<std::size_t>(body));
    if (!r || *r != static_cast<std::size_t>(body)) return {};
    return out;
}

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    fs::file_status st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

double det3(const Mat3& m) {
    double a = m[0][0], b = m[0][1], c = m[0][2];
    double d = m[1][0], e = m[1][1], f = m[1][2];
    double g = m[2][0], h = m[2][1], i = m[2][2];
    return a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
}

}  // namespace

Result<Meta> parse_meta(std::string_view text) { return json::read<Meta>(text); }

Status check_meta(const Meta& m) {
    bool fine = std::isfinite(m.fx) && m.fx > 0 && std::isfinite(m.fy) && m.fy > 0 &&
                std::isfinite(m.exposure) && m.exposure > 0;
    double d = det3(m.cam_to_srgb);
    if (!fine || !std::isfinite(d) || d == 0) return Err{kBadMetaText};
    return ok_status();
}

Result<Size2> read_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < 8) return Err{kDamagedText};
    return header_of(bytes.data());
}

std::string working_files_error(const std::string& os_error_text) {
    return "Could not open working files: " + os_error_text;
}

Result<WorkingCopy> load_working_copy(const PhotoPaths& paths) {
    WorkingCopy wc;
    // 1, 2: meta.json.
    Result<std::string> meta_text = files::read_all(paths.work / "meta.json");
    if (!meta_text) return Err{working_files_error(meta_text.error())};
    Result<Meta> meta = parse_meta(*meta_text);
    if (!meta) return Err{meta.error()};
    Status checked = check_meta(*meta);
    if (!checked) return Err{checked.error()};
    wc.meta = std::move(meta).value();

    // 3: cam.bin, read whole straight into the pixel buffer (the header goes to a local).
    uint64_t cam_body = 0;
    {
        File f;
        Status o = f.open(paths.work / "cam.bin");
        if (!o) return Err{working_files_error(o.error())};
        uint8_t head[8];
        auto h = f.read(head, 8);
        if (!h) return Err{working_files_error(h.error())};
        if (*h < 8) return Err{kDamagedText};
        Size2 s = header_of(head);
        wc.cam_w = s.w;
        wc.cam_h = s.h;
        // Never more than the file holds, whatever the header says.
        uint64_t rest = f.size() >= 8 ? f.size() - 8 : 0;
        wc.cam.resize(static_cast<std::size_t>(rest));
        auto r = f.read(wc.cam.data(), wc.cam.size());
        if (!r) return Err{working_files_error(r.error())};
        if (*r < wc.cam.size()) wc.cam.resize(*r);  // the file shrank meanwhile
        // Any bytes past the size fstat gave are not read; the size test below settles it.
        uint8_t extra;
        auto more = f.read(&extra, 1);
        cam_body = wc.cam.size() + (more && *more == 1 ? 1 : 0);
    }

    // 4: the maps, only with a depth curve to read them by.
    if (wc.meta.depth_curve.size() >= 2 && exists_quietly(paths.work / "maps.bin")) {
        File f;
        Status o = f.open(paths.work / "maps.bin");
        if (!o) return Err{working_files_error(o.error())};
        uint8_t head[8];
        auto h = f.read(head, 8);
        if (!h) return Err{working_files_error(h.error())};
        if (*h < 8) return Err{kDamagedText};
        Size2 s = header_of(head);
        unsigned __int128 body = pixel_bytes(32, s);
        if (static_cast<unsigned __int128>(f.size() - 8) != body)
            return Err{kMapsIncompleteText};
        wc.maps.resize(static_cast<std::size_t>(body / 4));
        auto r = f.read(wc.maps.data(), static_cast<std::size_t>(body));
        if (!r) return Err{working_files_error(r.error())};
        if (*r != static_cast<std::size_t>(body)) return Err{kMapsIncompleteText};
        wc.map_w = s.w;
        wc.map_h = s.h;
        wc.glow = read_optional_map(paths.work / "glow.bin", 5, s);
        wc.loose = read_optional_map(paths.work / "loose.bin", 1, s);
    }

    // 5: the camera pixels must be complete.
    if (static_cast<unsigned __int128>(cam_body) != pixel_bytes(8, Size2{wc.cam_w, wc.cam_h}))
        return Err{kIncompleteText};
    return wc;
}

std::optional<std::array<float, 3>> read_neutral(const PhotoPaths& paths) {
    Result<std::string> text = files::read_all(paths.work / "meta.json");
    if (!text) return std::nullopt;
    Result<Meta> m = parse_meta(*text);
    if (!m) return std::nullopt;
    return m->neutral;
}

MapSet maps_present(const PhotoPaths& paths) {
    MapSet s;
    s.depth = exists_quietly(paths.work / "depth.png");
    s.normals = exists_quietly(paths.work / "normals.png");
    s.thickness = exists_quietly(paths.work / "thickness.png");
    s.material = exists_quietly(paths.work / "material.png");
    s.translucency = exists_quietly(paths.work / "translucency.png");
    return s;
}

bool has_maps(const PhotoPaths& paths) { return exists_quietly(paths.work / "maps.bin"); }

bool has_glow(const PhotoPaths& paths) { return exists_quietly(paths.work / "glow.bin"); }

bool is_prepared(const PhotoPaths& paths) {
    return exists_quietly(paths.work / "cam.bin") && exists_quietly(paths.work / "photo.jpg");
}

float curve_distance(const WorkingCopy& wc, float t) {
    const std::vector<float>& c = wc.meta.depth_curve;
    std::size_t n = c.size();
    if (n == 0) return 3.0f;
    if (n == 1) return c[0];
    float s = std::fmin(std::fmax(t, 0.0f), 1.0f) * static_cast<float>(n - 1);
    std::size_t i = to_index(s, n - 1);
    float f = s - static_cast<float>(i);
    return 1.0f / ((1.0f - f) / c[i] + f / c[i + 1]);
}

float distance_at(const WorkingCopy& wc, float x, float y, const Adjust& depth) {
    if (wc.maps.empty() || wc.map_w == 0 || wc.map_h == 0) return 3.0f;
    std::size_t w = wc.map_w, h = wc.map_h;
    if (wc.maps.size() / 8 < w * h) return 3.0f;
    std::size_t c = to_index(std::fmin(std::fmax(x, 0.0f), 0.9999f) * static_cast<float>(w), w);
    std::size_t r = to_index(std::fmin(std::fmax(y, 0.0f), 0.9999f) * static_cast<float>(h), h);
    float v = wc.maps[(r * w + c) * 8];
    float t = std::fmin(std::fmax(adjusted_code(depth, v), 0.0f), 1.0f);
    return curve_distance(wc, t);
}

}  // namespace qm
