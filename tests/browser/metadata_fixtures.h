// Small builders of picture containers for the metadata tests (TIFF blocks, JPEG, PNG, RIFF, BMFF).
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm::fixtures {

// The byte order is chosen per call, because TIFF blocks come in both orders while JPEG lengths
// are big-endian.
inline void put16(std::string& s, uint16_t v, bool be) {
    if (be) {
        s.push_back(char(v >> 8));
        s.push_back(char(v));
    } else {
        s.push_back(char(v));
        s.push_back(char(v >> 8));
    }
}
inline void put32(std::string& s, uint32_t v, bool be) {
    // The cast to char keeps the low 8 bits of each shifted value. The number 8 becomes 00 00 00
    // 08 in big-endian order and 08 00 00 00 in little-endian.
    for (int i = 0; i < 4; ++i) s.push_back(char(be ? v >> (24 - 8 * i) : v >> (8 * i)));
}
inline std::string be32s(uint32_t v) {
    std::string s;
    put32(s, v, true);
    return s;
}
inline std::string le32s(uint32_t v) {
    std::string s;
    put32(s, v, false);
    return s;
}

struct Entry {
    uint16_t tag;
    uint16_t type;
    // Counts values of the given type, not bytes: a rational has 8 bytes of data and a count of 1.
    uint32_t count;
    std::string data;  // raw value bytes (in the block's byte order); short values go inline
};

inline Entry ascii(uint16_t tag, std::string text) {
    // The closing NUL is part of a TIFF text and of its count, so "First" has count 6 and no
    // longer fits into the entry's 4 inline bytes.
    text.push_back('\0');
    uint32_t n = static_cast<uint32_t>(text.size());
    return {tag, 2, n, text};
}
inline Entry short_(uint16_t tag, uint16_t v, bool be) {
    std::string d;
    put16(d, v, be);
    return {tag, 3, 1, d};
}
inline Entry long_(uint16_t tag, uint32_t v, bool be) {
    std::string d;
    put32(d, v, be);
    return {tag, 4, 1, d};
}
inline Entry rational(uint16_t tag, uint32_t num, uint32_t den, bool be) {
    std::string d;
    put32(d, num, be);
    put32(d, den, be);
    return {tag, 5, 1, d};
}

// A TIFF structure: header, IFD0 at 8, and (when exif is not empty) an EXIF IFD linked by 34665.
inline std::string tiff_block(std::vector<Entry> ifd0, const std::vector<Entry>& exif = {}, bool be = false) {
    auto ifd_size = [](const std::vector<Entry>& e) {
        // Two bytes of entry count, 12 bytes per entry, four bytes for the next-IFD link, then the
        // values too long to sit inline. A single entry with a 6-byte text takes 2 + 12 + 4 + 6 =
        // 24.
        size_t n = 2 + 12 * e.size() + 4;
        for (const Entry& x : e)
            if (x.data.size() > 4) n += x.data.size();
        return n;
    };
    // The link has to be in the list before the size of IFD0 is worked out, since its 12 bytes
    // move everything behind it. The zeros are replaced once the offset is known.
    if (!exif.empty()) ifd0.push_back({34665, 4, 1, std::string(4, '\0')});
    // The lengths are given explicitly, because the header contains a NUL that would otherwise end
    // the text.
    std::string out = be ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    put32(out, 8, be);
    auto write_ifd = [&](const std::vector<Entry>& e, uint32_t at, uint32_t exif_at) {
        // Long values follow directly after the table. Their offsets count from the start of the
        // TIFF block, not from the start of the file that wraps it.
        uint32_t data_at = at + 2 + 12 * uint32_t(e.size()) + 4;
        std::string table, data;
        put16(table, uint16_t(e.size()), be);
        for (const Entry& x : e) {
            put16(table, x.tag, be);
            put16(table, x.type, be);
            put32(table, x.count, be);
            std::string value = x.data;
            // exif_at is 0 unless an EXIF list was passed. A link entry that a test supplies
            // itself, such as one pointing back to IFD0, therefore keeps its own value.
            if (x.tag == 34665 && exif_at) {
                value.clear();
                put32(value, exif_at, be);
            }
            if (value.size() <= 4) {
                // Short values fill the field from the left in either byte order: a big-endian
                // 16-bit 6 is stored as 00 06 00 00.
                value.resize(4, '\0');
                table += value;
            } else {
                put32(table, data_at + uint32_t(data.size()), be);
                data += value;
            }
        }
        // A zero link says that no further IFD follows.
        put32(table, 0, be);
        return table + data;
    };
    // IFD0 starts at 8, so the EXIF IFD begins right after its table and long values. With a
    // 6-byte text and the link, that is 8 + 2 + 24 + 4 + 6 = 44.
    uint32_t exif_at = exif.empty() ? 0 : uint32_t(8 + ifd_size(ifd0));
    out += write_ifd(ifd0, 8, exif_at);
    if (!exif.empty()) out += write_ifd(exif, exif_at, 0);
    return out;
}

inline std::string jpeg_segment(unsigned char marker, const std::string& payload) {
    std::string s;
    s.push_back(char(0xFF));
    s.push_back(char(marker));
    // A segment's length counts its own two bytes but not the marker, so a payload may have at
    // most 65533 bytes.
    put16(s, uint16_t(payload.size() + 2), true);
    return s + payload;
}
inline std::string exif_app1(const std::string& tiff) { return jpeg_segment(0xE1, std::string("Exif\0\0", 6) + tiff); }
inline std::string xmp_app1(const std::string& xmp) {
    // 28 characters of namespace and the NUL that ends it make 29; the explicit length keeps that
    // NUL.
    return jpeg_segment(0xE1, std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp);
}
inline std::string jpeg_file(const std::vector<std::string>& segments, bool with_sos = true) {
    std::string s = "\xFF\xD8";
    for (const auto& x : segments) s += x;
    // The scan segment holds only zeros and no picture data follows it. Such a file can be walked
    // for metadata but has no image to decode.
    if (with_sos) s += jpeg_segment(0xDA, std::string(10, '\0'));
    s += "\xFF\xD9";
    return s;
}

inline std::string png_chunk(const std::string& type, const std::string& data) {
    // The last four bytes stand where the checksum belongs and are always zero, so these files
    // suit only a reader that does not check it.
    return be32s(uint32_t(data.size())) + type + data + std::string(4, '\0');
}
inline std::string png_file(const std::vector<std::string>& chunks) {
    std::string s = "\x89PNG\r\n\x1A\n";
    for (const auto& c : chunks) s += c;
    return s + png_chunk("IEND", "");
}
inline std::string png_xmp(const std::string& xmp) {
    // The 22 bytes are the 17-character keyword, its NUL, the compression flag and method, and the
    // empty language and translated keyword, each ended by a NUL.
    return png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp);
}

inline std::string riff_chunk(const std::string& fourcc, const std::string& data) {
    std::string s = fourcc + le32s(uint32_t(data.size())) + data;
    // RIFF chunks start on even offsets. The padding byte is not counted in the chunk's size.
    if (data.size() & 1) s.push_back('\0');
    return s;
}
inline std::string webp_file(const std::vector<std::string>& chunks) {
    std::string body = "WEBP";
    for (const auto& c : chunks) body += c;
    // The size covers "WEBP" and the chunks, but not the 8 bytes before it.
    return "RIFF" + le32s(uint32_t(body.size())) + body;
}

inline std::string box(const std::string& type, const std::string& payload) {
    // Unlike a RIFF size, a box size includes its own 8-byte header, so an empty box has size 8.
    return be32s(uint32_t(payload.size() + 8)) + type + payload;
}
inline std::string uuid_box(const std::string& uuid16, const std::string& payload) { return box("uuid", uuid16 + payload); }
inline const std::string xmp_uuid = std::string("\xBE\x7A\xCF\xCB\x97\xA9\x42\xE8\x9C\x71\x99\x94\x91\xE3\xAF\xAC", 16);
inline const std::string prvw_uuid = std::string("\xEA\xF4\x2B\x5E\x1C\x98\x4B\x88\xB9\xFB\xB7\xDC\x40\x6E\x4D\x16", 16);

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    // Binary mode keeps bytes that look like line ends unchanged. The stream closes when the
    // function returns, so the file is complete before anything reads it.
    std::ofstream f(p, std::ios::binary);
    f.write(bytes.data(), std::streamsize(bytes.size()));
}

}  // namespace qm::fixtures
