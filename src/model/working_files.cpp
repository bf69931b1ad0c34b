// The working files: meta.json, cam.bin, maps.bin, glow.bin, loose.bin; existence tests and the
// depth look-ups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <thread>
#include <vector>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "model/edit.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "base/numeric.h"
#include "platform/os/files.h"
#include "platform/picture/picture.h"

namespace qm {

static_assert(std::endian::native == std::endian::little, "working files are read in place");

namespace {

// A NaN or infinite value (all exponent bits set) in the camera pixels would spread through
// every pass that averages pixels and show as speckles; it becomes 0. Sixty-four bytes at a time,
// with a look at single values only in a block that holds one.
void clear_non_finite_halves(uint8_t* data, std::size_t bytes) {
    constexpr uint64_t exp = 0x7C007C007C007C00ULL, ones = 0x0001000100010001ULL, tops = 0x8000800080008000ULL;
    constexpr std::size_t block = 8;  // words looked at together, with one branch
    auto fix = [](uint8_t* at) {
        uint16_t h;
        std::memcpy(&h, at, 2);
        if ((h & 0x7C00) == 0x7C00) std::memset(at, 0, 2);
    };
    std::size_t words = bytes / 8, i = 0;
    for (; i + block <= words; i += block) {
        uint64_t hits = 0;
        for (std::size_t k = 0; k < block; ++k) {
            uint64_t w;
            std::memcpy(&w, data + 8 * (i + k), 8);
            uint64_t y = (w & exp) ^ exp;  // a lane is 0 exactly where its exponent is all ones
            hits |= (y - ones) & ~y & tops;
        }
        if (hits)
            for (std::size_t at = 8 * i; at < 8 * (i + block); at += 2) fix(data + at);
    }
    for (std::size_t at = 8 * i; at + 1 < bytes; at += 2) fix(data + at);
}

// Called on each piece of a read as soon as it is in memory, while it is still in the cache.
using AfterPiece = void (*)(uint8_t* data, std::size_t bytes);

// An open working file; the descriptor closes with it.
class File {
public:
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Opens the file and learns its size; an error is the system's text.
    Status open(const fs::path& p) {
        // Non-blocking: a pipe in the place of a working file must not hold the load for ever.
        fd_ = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return Err{files::os_error_text(errno)};
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return Err{files::os_error_text(errno)};
        if (S_ISDIR(st.st_mode)) return Err{files::os_error_text(EISDIR)};
        if (!S_ISREG(st.st_mode)) return Err{files::kNotAFileText};
        size_ = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
        return ok_status();
    }
    uint64_t size() const { return size_; }
    // Reads up to n bytes at the current offset straight into dst; the count read (fewer only at
    // the end of the file). A big read is split over a few threads: most of its time goes to the
    // kernel zeroing and copying fresh pages, which then happens in parallel.
    Result<std::size_t> read(void* dst, std::size_t n, AfterPiece after = nullptr) {
        auto* p = static_cast<char*>(dst);
        constexpr std::size_t kSplitFrom = std::size_t(32) << 20;
        constexpr unsigned kParts = 4;
        if (n < kSplitFrom) {
            Result<std::size_t> r = read_at(p, n, offset_, after);
            if (r) offset_ += *r;
            return r;
        }
        std::size_t part = (n / kParts + 4095) / 4096 * 4096;
        std::array<Result<std::size_t>, kParts> got{std::size_t(0), std::size_t(0), std::size_t(0), std::size_t(0)};
        std::vector<std::thread> helpers;
        auto slice = [&](unsigned k) {
            std::size_t from = std::min(n, part * k), to = std::min(n, part * (k + 1));
            got[k] = read_at(p + from, to - from, offset_ + from, after);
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
    Result<std::size_t> read_at(char* p, std::size_t n, uint64_t at, AfterPiece after) const {
        // Pieces of a few MiB when they are looked at afterwards, so that they are still cached.
        const std::size_t piece = after ? std::size_t(4) << 20 : std::size_t(1) << 30;
        std::size_t got = 0;
        while (got < n) {
            std::size_t start = got, end = start + std::min(n - start, piece);
            bool at_end = false;
            while (got < end) {
                ssize_t r = ::pread(fd_, p + got, end - got, static_cast<off_t>(at + got));
                if (r < 0) {
                    if (errno == EINTR) continue;
                    return Err{files::os_error_text(errno)};
                }
                if (r == 0) {
                    at_end = true;
                    break;
                }
                got += static_cast<std::size_t>(r);
            }
            if (after) after(reinterpret_cast<uint8_t*>(p + start), got - start);
            if (at_end) break;
        }
        return got;
    }

    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
};

// meta.json holds a few numbers; a huge one is not read into memory.
constexpr std::size_t kMetaLimit = std::size_t(16) << 20;
// Twice the largest picture the program decodes: a header that claims more is damage, and its
// pixels are never allocated.
constexpr uint64_t kMaxWorkingPixels = 2 * picture::max_pixels;

bool too_many_pixels(Size2 s) { return uint64_t(s.w) * s.h > kMaxWorkingPixels; }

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
    if (s.w != want.w || s.h != want.h || too_many_pixels(s)) return {};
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
    Result<std::string> meta_text = files::read_all_limited(paths.work / "meta.json", kMetaLimit);
    if (!meta_text) return Err{working_files_error(meta_text.error())};
    Result<Meta> meta = parse_meta(*meta_text);
    if (!meta) return Err{meta.error()};
    Status checked = check_meta(*meta);
    if (!checked) return Err{checked.error()};
    wc.meta = std::move(meta).value();

    // 3: cam.bin, read whole straight into the pixel buffer (the header goes to a local).
    bool cam_complete = false;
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
        // The header's size must be the file's before anything is allocated: a file that is
        // larger (or sparse) than its header says is incomplete, and read no further.
        uint64_t rest = f.size() >= 8 ? f.size() - 8 : 0;
        if (static_cast<unsigned __int128>(rest) == pixel_bytes(8, s)) {
            if (too_many_pixels(s)) return Err{kDamagedText};
            wc.cam.resize(static_cast<std::size_t>(rest));
            auto r = f.read(wc.cam.data(), wc.cam.size(), clear_non_finite_halves);
            if (!r) return Err{working_files_error(r.error())};
            // A file that shrank or grew since fstat is incomplete too.
            uint8_t extra;
            auto more = f.read(&extra, 1);
            cam_complete = *r == wc.cam.size() && !(more && *more == 1);
            if (!cam_complete) wc.cam = ByteBuffer();
        }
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
        if (too_many_pixels(s)) return Err{kDamagedText};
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
    if (!cam_complete) return Err{kIncompleteText};
    return wc;
}

std::optional<std::array<float, 3>> read_neutral(const PhotoPaths& paths) {
    Result<std::string> text = files::read_all_limited(paths.work / "meta.json", kMetaLimit);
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

// meta.json is the engine's last file of a prepare: without it the prepare did not finish.
bool is_prepared(const PhotoPaths& paths) {
    return exists_quietly(paths.work / "cam.bin") && exists_quietly(paths.work / "photo.jpg") &&
           exists_quietly(paths.work / "meta.json");
}

namespace {

// Layers files are written after this; one of an earlier time belongs to no job of this copy.
const std::chrono::system_clock::time_point program_start = std::chrono::system_clock::now();

bool is_layers_name(std::string_view name) {
    constexpr std::string_view head = "layers_", tail = ".bin";
    if (name.size() <= head.size() + tail.size() || name.substr(0, head.size()) != head ||
        name.substr(name.size() - tail.size()) != tail)
        return false;
    std::string_view digits = name.substr(head.size(), name.size() - head.size() - tail.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void remove_work_leftovers(const files::Folder& work) {
    files::remove_stale_temps(work);
    // A second before the start: file times may lag the clock by a tick.
    const auto before = program_start - std::chrono::seconds(1);
    for (const std::string& name : work.names())
        if (is_layers_name(name)) files::remove_unheld(work, name, before);
}

void remove_export_leftovers(const files::Folder& folder) { files::remove_stale_temps(folder); }

std::optional<SourceStamp> source_stamp(const fs::path& photo) {
    struct stat st {};
    if (::stat(photo.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SourceStamp{static_cast<uint64_t>(st.st_size),
                       static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Status note_source(const files::Folder& work, const SourceStamp& stamp) {
    char text[96];
    std::snprintf(text, sizeof text, "{\n  \"size\": %llu,\n  \"modified_ns\": %lld\n}",
                  static_cast<unsigned long long>(stamp.size), static_cast<long long>(stamp.mtime_ns));
    return files::replace_in(work, "source.json", text, files::Durable::no);
}

namespace {

std::optional<SourceStamp> noted_source(const PhotoPaths& paths) {
    Result<std::string> text = files::read_all_limited(paths.work / "source.json", 4096);
    if (!text) return std::nullopt;
    Result<json::Value> v = json::parse(*text);
    if (!v || !v->object()) return std::nullopt;
    SourceStamp out;
    bool size = false, time = false;
    for (const json::Member& m : *v->object()) {
        if (m.key == "size") size = bool(json::bind(m.value, out.size));
        if (m.key == "modified_ns") time = bool(json::bind(m.value, out.mtime_ns));
    }
    if (!size || !time) return std::nullopt;
    return out;
}

}  // namespace

bool source_changed(const PhotoPaths& paths) {
    std::optional<SourceStamp> now = source_stamp(paths.path);
    if (!now) return false;
    std::optional<SourceStamp> noted = noted_source(paths);
    if (!noted) {
        // A working copy made before the record was kept: from now on it is the photo as it is.
        struct stat st {};
        if (::stat((paths.work / "cam.bin").c_str(), &st) == 0)
            if (Result<files::Folder> work = files::Folder::open(paths.work)) (void)note_source(*work, *now);
        return false;
    }
    return !(*noted == *now);
}

void forget_working_copy(const PhotoPaths& paths) {
    Result<files::Folder> work = files::Folder::open(paths.work);
    if (!work) return;
    for (const char* name : {"cam.bin", "maps.bin", "glow.bin", "loose.bin", "depth.png", "normals.png", "thickness.png",
                             "material.png", "translucency.png"})
        (void)files::remove_in(*work, name);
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
