// Photo metadata without decoding pixels (EXIF and XMP from JPEG, PNG, WebP, TIFF, HEIF/AVIF and
// CR3), and an upright preview fitted into a square.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/picture/picture.h"
#include "base/result.h"

namespace qm {

// One photo's metadata. The default has every text empty and every number 0 (turn too);
// read_info starts from turn 1.
struct PhotoInfo {
    int8_t stars = 0;    // -1 rejected, 0 none, 1..5
    std::string label;   // colour label as the XMP holds it
    std::string taken;   // EXIF DateTimeOriginal as stored
    std::string camera;  // TIFF Model
    std::string lens;    // EXIF LensModel
    uint32_t iso = 0;
    float shutter = 0;   // seconds
    float aperture = 0;  // f-number
    float focal = 0;     // millimetres
    uint16_t turn = 0;   // EXIF orientation, 1 upright
    bool operator==(const PhotoInfo&) const = default;
};

template <class V>
void visit_fields(V& v, PhotoInfo& p) {
    v("stars", p.stars);
    v("label", p.label);
    v("taken", p.taken);
    v("camera", p.camera);
    v("lens", p.lens);
    v("iso", p.iso);
    v("shutter", p.shutter);
    v("aperture", p.aperture);
    v("focal", p.focal);
    v("turn", p.turn);
}

// The compact cache form and its strict reader.
std::string photo_info_json(const PhotoInfo& info);
Result<PhotoInfo> photo_info_from_json(std::string_view text);

namespace info {

inline constexpr uint64_t max_read = 16u << 20;        // one read larger than this is refused
inline constexpr uint64_t max_tiff_value = 4u << 20;   // TIFF values above this are passed over
inline constexpr uint64_t head_bytes = 128u << 10;     // what a CR3 read starts with
inline constexpr uint64_t bmff_window = 1u << 20;      // ISO-BMFF scan window

// Exactly `len` bytes at `offset`, or nothing.
using ReadAt = std::function<std::optional<std::string>(uint64_t offset, uint64_t len)>;

// Over a byte buffer: nothing when offset + len passes its end or overflows.
ReadAt buffer_reader(std::string_view buf);

struct TiffValue {
    uint16_t field_type = 0;
    std::string data;  // raw bytes in the structure's byte order
};

struct TiffTags {
    std::map<uint16_t, TiffValue> tags;
    bool big_endian = false;
};

// Reads one IFD: with first_ifd the one the header names, else the one at `offset`.
std::optional<TiffTags> parse_tiff(const ReadAt& read, bool first_ifd, uint32_t offset);

std::string tiff_text(const TiffTags& t, uint16_t tag);
std::optional<float> tiff_number(const TiffTags& t, uint16_t tag);
std::optional<uint32_t> exif_ifd_offset(const TiffTags& t);
void read_ifd0_fields(const TiffTags& t, PhotoInfo& info);
void read_exif_fields(const TiffTags& t, PhotoInfo& info);

std::optional<std::string> find_exif_block(std::optional<std::string> found, std::string_view window);
std::optional<std::string> find_xmp_packet(std::optional<std::string> found, std::string_view window);

std::optional<std::string> xmp_property(std::string_view text, std::string_view name);
void apply_xmp(std::string_view xmp, PhotoInfo& info);

// Bytes decoded as UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Trimmed of Unicode White_Space at both ends.
std::string trim_white(std::string_view text);

struct BmffBox {
    uint64_t start = 0;
    std::string type;
    uint64_t end = 0;
};

// An open file read only by offset (POSIX pread; O_CLOEXEC).
class File {
public:
    static Result<File> open(const std::filesystem::path& path);
    File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
    // Exactly len bytes, or nothing (also above max_read, past the end or on an error).
    std::optional<std::string> read_at(uint64_t offset, uint64_t len) const;
    // Up to len bytes; an error is the system's text.
    Result<std::string> read_some(uint64_t offset, uint64_t len) const;
    Result<uint64_t> size() const;

private:
    explicit File(int fd) : fd_(fd) {}
    int fd_ = -1;
};

struct Head {
    std::string bytes;
    File file;
};

Result<Head> read_head(const std::filesystem::path& path);
Result<std::vector<BmffBox>> bmff_boxes(Head& head);
std::optional<std::string> find_cmt_box(std::string_view moov, std::string_view name);

}  // namespace info

// The photo's metadata; an error only when the file cannot be opened or read at all.
Result<PhotoInfo> read_info(const std::filesystem::path& path);

// An RGBA preview whose longer side is at most `size`, turned upright; nothing on any failure.
std::optional<picture::Image> read_preview(const std::filesystem::path& path, uint32_t size);

}  // namespace qm
