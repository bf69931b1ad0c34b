// TIFF structures: one IFD through a read-at function, the kept tags and their value readers.
#include <cmath>
#include <cstring>
#include <limits>

#include "browser/metadata.h"

namespace qm::info {

namespace {

// Reads one TIFF directory into a map of raw tag values and turns those into PhotoInfo fields.
// parse_tiff sees its data only through a ReadAt, so a file on disk and a block in memory take the
// same path. Values stay in the byte order of the structure, with the order recorded beside them,
// and are decoded when tiff_text, tiff_number or exif_ifd_offset asks. A caller that wants the
// Exif fields has to parse again at the offset exif_ifd_offset gives, unless the block is a TIFF
// structure of its own.
constexpr uint16_t kept_tags[] = {272, 274, 700, 33434, 33437, 34665, 34855, 36867, 37386, 42036};

// A tag that a field reader asks for must be in kept_tags; parse_tiff drops the others before
// fetching their values.
bool kept(uint16_t tag) {
    for (uint16_t k : kept_tags)
        if (k == tag) return true;
    return false;
}

// Bytes per element, to be multiplied by the entry's count: three SHORTs (type 3) take 6. Signed
// rationals (type 10) get their 8 from the default.
uint64_t type_size(uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: return 4;
        default: return 8;  // 5 and every unknown type
    }
}

uint16_t get16(const unsigned char* p, bool be) {
    return be ? static_cast<uint16_t>((p[0] << 8) | p[1]) : static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const unsigned char* p, bool be) {
    return be ? (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]
              : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Converting an out-of-range float to an integer is undefined, so the limits are applied first:
// NaN and negatives give 0, large values the maximum. For 32 bits the maximum rounds up to 2^32 as
// a float, so >= catches each value that would not fit.
template <class T>
T saturate(float v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= static_cast<float>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

}  // namespace

// Captures the view, not the bytes: the buffer has to outlive the reader.
ReadAt buffer_reader(std::string_view buf) {
    return [buf](uint64_t off, uint64_t len) -> std::optional<std::string> {
        uint64_t end = off + len;
        if (end < off || end > buf.size()) return std::nullopt;
        return std::string(buf.substr(off, len));
    };
}

std::optional<TiffTags> parse_tiff(const ReadAt& read, bool first_ifd, uint32_t offset) {
    // Needed even when the offset is given, because the byte order stands only in the header. A
    // first byte other than M means little-endian.
    auto head = read(0, 8);
    if (!head) return std::nullopt;
    TiffTags out;
    out.big_endian = (*head)[0] == 'M';
    const bool be = out.big_endian;
    // With a header offset of 8 the entry count is at 8, the first 12-byte entry at 10 and the
    // second at 22.
    uint64_t ifd = first_ifd ? get32(bytes(*head) + 4, be) : offset;
    auto cnt = read(ifd, 2);
    if (!cnt) return std::nullopt;
    uint32_t count = get16(bytes(*cnt), be);
    // One read for the whole table when it is there, else entry by entry up to the first gap.
    auto table = read(ifd + 2, uint64_t(count) * 12);
    for (uint32_t i = 0; i < count; ++i) {
        std::string entry;
        if (table) {
            entry = table->substr(size_t(i) * 12, 12);
        } else {
            auto e = read(ifd + 2 + uint64_t(i) * 12, 12);
            if (!e) break;
            entry = std::move(*e);
        }
        const unsigned char* p = bytes(entry);
        uint16_t tag = get16(p, be);
        if (!kept(tag)) continue;
        uint16_t type = get16(p + 2, be);
        // Held in 64 bits so that the largest count times 8 cannot wrap and slip under the size
        // limit.
        uint64_t n = get32(p + 4, be);
        uint64_t length = n * type_size(type);
        TiffValue v;
        v.field_type = type;
        // A value of up to four bytes sits in the entry itself, from byte 8. A longer one has its
        // offset there instead, so one SHORT is read in place and a RATIONAL is fetched.
        if (length <= 4) {
            v.data = entry.substr(8, length);
        } else if (length > max_tiff_value) {
            continue;
        } else {
            auto d = read(get32(p + 8, be), length);
            // An unreadable value costs only its own tag. If a tag occurs twice, the later
            // readable entry replaces the earlier.
            if (!d) continue;
            v.data = std::move(*d);
        }
        out.tags[tag] = std::move(v);
    }
    return out;
}

std::string tiff_text(const TiffTags& t, uint16_t tag) {
    auto it = t.tags.find(tag);
    if (it == t.tags.end()) return {};
    const std::string& d = it->second.data;
    size_t z = d.find('\0');
    // The text ends at the first zero byte; without one, z is npos and substr takes it all.
    return trim_white(lossy_utf8(std::string_view(d).substr(0, z)));
}

// Decodes the first element only. Data too short for an integer type counts as 0, and types that
// are not numeric here give nothing.
std::optional<float> tiff_number(const TiffTags& t, uint16_t tag) {
    auto it = t.tags.find(tag);
    if (it == t.tags.end()) return std::nullopt;
    const TiffValue& v = it->second;
    const unsigned char* p = bytes(v.data);
    // Cameras store some of these numbers signed (an SLONG orientation): they count the same.
    auto s16 = [&](const unsigned char* q) { return float(static_cast<int16_t>(get16(q, t.big_endian))); };
    auto s32 = [&](const unsigned char* q) { return float(static_cast<int32_t>(get32(q, t.big_endian))); };
    auto u32 = [&](const unsigned char* q) { return float(get32(q, t.big_endian)); };
    auto ratio = [&](auto part) -> std::optional<float> {
        float num = v.data.size() >= 4 ? part(p) : 0.0f;
        float den = v.data.size() >= 8 ? part(p + 4) : 0.0f;
        float r = num / den;
        // A zero or missing denominator makes the quotient infinite or NaN, and the tag then
        // counts as absent. 1/200 gives 0.005.
        if (!std::isfinite(r)) return std::nullopt;
        return r;
    };
    switch (v.field_type) {
        case 3: return v.data.size() >= 2 ? float(get16(p, t.big_endian)) : 0.0f;
        case 4: return v.data.size() >= 4 ? u32(p) : 0.0f;
        case 5: return ratio(u32);
        case 8: return v.data.size() >= 2 ? s16(p) : 0.0f;
        case 9: return v.data.size() >= 4 ? s32(p) : 0.0f;
        case 10: return ratio(s32);
        default: return std::nullopt;
    }
}

std::optional<uint32_t> exif_ifd_offset(const TiffTags& t) {
    auto it = t.tags.find(34665);
    if (it == t.tags.end()) return std::nullopt;
    if (it->second.data.size() < 4) return 0u;
    return get32(bytes(it->second.data), t.big_endian);
}

// Overwrites both fields even when the tags are absent: the camera becomes empty and turn becomes
// 1.
void read_ifd0_fields(const TiffTags& t, PhotoInfo& info) {
    info.camera = tiff_text(t, 272);
    auto turn = tiff_number(t, 274);
    info.turn = turn ? saturate<uint16_t>(*turn) : 1;
}

// Sets all six fields each time, with an empty text or 0 for a missing tag, so nothing from an
// earlier call survives.
void read_exif_fields(const TiffTags& t, PhotoInfo& info) {
    info.taken = tiff_text(t, 36867);
    info.lens = tiff_text(t, 42036);
    auto iso = tiff_number(t, 34855);
    info.iso = iso ? saturate<uint32_t>(*iso) : 0;
    info.shutter = tiff_number(t, 33434).value_or(0.0f);
    info.aperture = tiff_number(t, 33437).value_or(0.0f);
    info.focal = tiff_number(t, 37386).value_or(0.0f);
}

}  // namespace qm::info
