// The metadata reader's container walks (JPEG, PNG, RIFF, TIFF, ISO-BMFF, CR3) and previews.
#include "browser/metadata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "model/paths.h"
#include "platform/os/files.h"

namespace qm {

namespace info {

namespace {

// Reads a photo's metadata and preview by finding the blocks that hold them, without a full
// container parser. read_info picks a walk from the first 12 bytes; the walks put raw EXIF and XMP
// blocks into a Found, which apply_tiff and then apply_xmp turn into PhotoInfo fields. A path that
// is_picture_file turns down is read as CR3 instead, through a Head: a buffer holding the start of
// the file, grown on demand from the descriptor kept beside it. read_preview runs read_info first,
// because the decoded picture is turned by the orientation found there.
std::string os_error(int err) { return files::os_error_text(err) + " (os error " + std::to_string(err) + ")"; }

// Does no bounds check: the caller must know that at + 4 bytes exist. Going through unsigned char
// keeps bytes of 0x80 and above from being sign-extended into the higher bits.
uint32_t be32(std::string_view s, size_t at) {
    auto p = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint32_t le32(std::string_view s, size_t at) {
    auto p = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t be16(std::string_view s, size_t at) {
    auto p = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// being read past its end.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<File> File::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err{os_error(errno)};
    return File(fd);
}

File& File::operator=(File&& o) noexcept {
    // Without this test a self-move would close the descriptor that the object goes on holding.
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

File::~File() {
    // A moved-from File holds -1, so a descriptor is closed by its last owner alone.
    if (fd_ >= 0) ::close(fd_);
}

Result<std::string> File::read_some(uint64_t offset, uint64_t len) const {
    std::string out;
    // A longer request is cut, not refused. Callers that need the exact length go through read_at,
    // or loop as extend_to does.
    if (len > max_read) len = max_read;
    out.resize(len);
    uint64_t got = 0;
    // pread may deliver less than asked, so the loop goes on from what has arrived. An interrupted
    // call is repeated, and a result of 0 means the end of the file.
    while (got < len) {
        ssize_t r = ::pread(fd_, out.data() + got, len - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Err{os_error(errno)};
        }
        if (r == 0) break;
        got += static_cast<uint64_t>(r);
    }
    // Drops the unfilled tail, so the size of the result tells the caller how much the file really
    // held.
    out.resize(got);
    return out;
}

std::optional<std::string> File::read_at(uint64_t offset, uint64_t len) const {
    // Has to be tested before read_some, which would shorten the request. Lengths often come
    // straight from the file, so this also bounds the memory one damaged length field can ask for.
    if (len > max_read) return std::nullopt;
    // Written as a subtraction because offset + len could wrap. It keeps the whole range within a
    // signed 64-bit file offset.
    if (offset > static_cast<uint64_t>(INT64_MAX) - len) return std::nullopt;
    auto r = read_some(offset, len);
    if (!r || r->size() != len) return std::nullopt;
    return std::move(*r);
}

Result<uint64_t> File::size() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Err{os_error(errno)};
    return static_cast<uint64_t>(st.st_size);
}

Result<Head> read_head(const std::filesystem::path& path) {
    auto f = File::open(path);
    if (!f) return Err{f.error()};
    auto bytes = f->read_some(0, head_bytes);
    if (!bytes) return Err{bytes.error()};
    // From here on bytes must stay an unbroken prefix of the file: bmff_boxes and extend_to both
    // take bytes.size() as the offset of the next byte to read.
    return Head{std::move(*bytes), std::move(*f)};
}

// Lists top-level boxes by hopping from header to header: a big-endian size that counts the 8
// header bytes, then a four-letter type. A box of size 24 at 0 ends at 24, where the next header
// is read. Only headers are sure to be buffered, so an end may lie past the buffer or even past
// the file; callers run extend_to before they use a body.
Result<std::vector<BmffBox>> bmff_boxes(Head& head) {
    std::vector<BmffBox> out;
    uint64_t off = 0;
    // Keeps every header inside the first max_read bytes, which also caps how far this walk can
    // grow the buffer.
    while (off <= max_read - 8) {
        if (head.bytes.size() < off + 8) {
            uint64_t missing = off + 8 - head.bytes.size();
            auto more = head.file.read_some(head.bytes.size(), missing);
            if (!more) return Err{more.error()};
            head.bytes += *more;
            // The file ended inside a header. The boxes listed so far are still returned.
            if (more->size() < missing) break;
        }
        uint32_t size = be32(head.bytes, off);
        std::string type = head.bytes.substr(off + 4, 4);
        // A size below 8 would not get past its own header, and 0 would loop for ever. ISO-BMFF
        // gives 0 and 1 special meanings (up to the end of the file, 64-bit size follows); both
        // end the walk, as does the media data box.
        if (size < 8 || type == "mdat") break;
        out.push_back({off, type, off + size});
        off += size;
    }
    return out;
}

// Searches for the name's bytes rather than walking nested boxes, then trusts the size in the four
// bytes before the first hit. With the name at 100 and a size of 40 at 96, the box spans 96 to 136
// and the 32 bytes from 104 are returned.
std::optional<std::string> find_cmt_box(std::string_view moov, std::string_view name) {
    if (moov.size() < 4) return std::nullopt;
    size_t at = moov.find(name);
    if (at == std::string_view::npos || at < 4) return std::nullopt;
    uint32_t size = be32(moov, at - 4);
    if (size < 8 || uint64_t(at - 4) + size > moov.size()) return std::nullopt;
    return std::string(moov.substr(at + 4, size - 8));
}

// An earlier find is handed straight back, so calls can be chained over several windows and the
// first hit wins.
std::optional<std::string> find_exif_block(std::optional<std::string> found, std::string_view w) {
    if (found) return found;
    if (w.size() < 10) return std::nullopt;
    // The pattern takes in the TIFF byte order mark and magic number, so the word Exif alone does
    // not match. The explicit length is needed because the pattern contains zero bytes.
    size_t at = w.find(std::string_view("Exif\0\0II*\0", 10));
    if (at == std::string_view::npos) at = w.find(std::string_view("Exif\0\0MM\0*", 10));
    if (at == std::string_view::npos) return std::nullopt;
    // Skips the 6-byte Exif prefix so that offset 0 is the TIFF header, from which TIFF offsets
    // count. The block's length is not known here, so it runs to the end of the window.
    return std::string(w.substr(at + 6));
}

std::optional<std::string> find_xmp_packet(std::optional<std::string> found, std::string_view w) {
    if (found) return found;
    if (w.size() < 10) return std::nullopt;
    size_t at = w.find("<x:xmpmeta");
    if (at == std::string_view::npos) return std::nullopt;
    size_t end = w.find("</x:xmpmeta>", at);
    // An opening tag without its end gives an empty string, not nothing. It counts as found, so a
    // later window is not searched.
    if (end == std::string_view::npos) return std::string();
    return std::string(w.substr(at, end - at));
}

namespace {

// Raw blocks as the walks find them. TIFF offsets count from the first byte of exif, so the Exif
// prefix must be gone; xmp may carry other bytes around the XML, since xmp_property only searches
// it.
struct Found {
    std::optional<std::string> exif;
    std::optional<std::string> xmp;
};

// Starts after the two-byte start marker and steps over segments whose big-endian length counts
// its own two bytes. A length of 16 at position 2 means 14 payload bytes from 6 and the next
// segment at 20.
void jpeg_walk(const File& f, Found& out) {
    static const std::string_view xmp_sig("http://ns.adobe.com/xap/1.0/\0", 29);
    uint64_t pos = 2;
    for (;;) {
        auto h = f.read_at(pos, 4);
        if (!h) break;
        auto b0 = static_cast<unsigned char>((*h)[0]), marker = static_cast<unsigned char>((*h)[1]);
        // After start-of-scan (0xDA) comes compressed image data, which has no segment lengths to
        // follow.
        if (b0 != 0xFF || marker == 0xD9 || marker == 0xDA) break;
        uint64_t len = be16(*h, 2);
        if (marker == 0xE1) {
            if (auto d = f.read_at(pos + 4, len >= 2 ? len - 2 : 0)) {
                // EXIF and XMP share marker 0xE1 and differ only by signature. The first block of
                // each kind is kept.
                if (!out.exif && d->size() >= 6 && starts(*d, std::string_view("Exif\0\0", 6)))
                    out.exif = d->substr(6);
                else if (!out.xmp && d->size() >= 29 && starts(*d, xmp_sig))
                    out.xmp = d->substr(29);
            }
        }
        // A length of 0 or 1 counts as 2, so the position moves on even over a damaged segment.
        pos += std::max<uint64_t>(len, 2) + 2;
    }
}

void png_walk(const File& f, Found& out) {
    uint64_t pos = 8;
    for (;;) {
        auto h = f.read_at(pos, 8);
        if (!h) break;
        uint64_t len = be32(*h, 0);
        std::string type = h->substr(4, 4);
        if (type == "eXIf") {
            out.exif = f.read_at(pos + 8, len);
        } else if (type == "iTXt") {
            auto d = f.read_at(pos + 8, len);
            if (d && d->size() > 16 && starts(*d, "XML:com.adobe.xmp")) out.xmp = std::move(*d);
        }
        // The 12 bytes are length, type and checksum around the data. A 13-byte chunk at 8 puts
        // the next one at 33. The walk ends when a header no longer fits in the file.
        pos += len + 12;
    }
}

void riff_walk(const File& f, Found& out) {
    uint64_t pos = 12;
    for (;;) {
        auto h = f.read_at(pos, 8);
        if (!h) break;
        std::string type = h->substr(0, 4);
        uint64_t size = le32(*h, 4);
        if (type == "EXIF") {
            auto d = f.read_at(pos + 8, size);
            // The prefix is optional in this chunk; when present it has to go, or each TIFF offset
            // would be 6 bytes out.
            if (d && starts(*d, std::string_view("Exif\0\0", 6))) d->erase(0, 6);
            out.exif = std::move(d);
        } else if (type == "XMP ") {
            out.xmp = f.read_at(pos + 8, size);
        }
        // RIFF pads odd chunks to an even length without counting the pad byte. Size 5 at position
        // 12 leads to 12 + 5 + 1 + 8 = 26.
        pos += size + (size & 1) + 8;
    }
}

// Holds the File by reference, so the reader must not outlive it.
ReadAt file_reader(const File& f) {
    return [&f](uint64_t off, uint64_t len) { return f.read_at(off, len); };
}

void apply_tiff(const ReadAt& read, PhotoInfo& info, std::optional<std::string>* xmp) {
    auto t = parse_tiff(read, true, 0);
    if (!t) return;
    read_ifd0_fields(*t, info);
    // The Exif IFD is read through the same reader, since its offset counts from the start of the
    // same TIFF structure.
    if (auto off = exif_ifd_offset(*t))
        if (auto e = parse_tiff(read, false, *off)) read_exif_fields(*e, info);
    // Tag 700 is XMP inside a TIFF file. Blocks embedded in other containers pass null here, so
    // the XMP their container gave stays in place.
    if (xmp) {
        auto it = t->tags.find(700);
        if (it != t->tags.end()) *xmp = it->second.data;
    }
}

Status bmff_scan(const File& f, Found& out) {
    auto size = f.size();
    if (!size) return Err{size.error()};
    uint64_t w = std::min<uint64_t>(*size, bmff_window);
    // Searches the first and last window instead of following boxes to the items. A 5 MiB file is
    // searched at 0 and at 4 MiB; one no larger than the window yields the same start twice, which
    // only repeats the search.
    for (uint64_t start : {uint64_t(0), *size > bmff_window ? *size - bmff_window : uint64_t(0)}) {
        auto win = f.read_at(start, w);
        if (!win) continue;
        out.exif = find_exif_block(std::move(out.exif), *win);
        out.xmp = find_xmp_packet(std::move(out.xmp), *win);
        if (out.exif && out.xmp) break;
    }
    return ok_status();
}

// Compares just the first four bytes of a uuid box's identifier, which follows the 8-byte header.
// False when those bytes are not buffered yet.
bool ext_type_is(const std::string& buf, const BmffBox& b, std::string_view four) {
    return b.start + 12 <= buf.size() && std::string_view(buf).substr(b.start + 8, 4) == four;
}

// Reads the file onto the buffer until it holds `end` bytes. False when the file ends first.
Result<bool> extend_to(Head& head, uint64_t end) {
    while (head.bytes.size() < end) {
        auto more = head.file.read_some(head.bytes.size(), end - head.bytes.size());
        if (!more) return Err{more.error()};
        if (more->empty()) return false;
        head.bytes += *more;
    }
    return true;
}

Result<PhotoInfo> read_cr3(const std::filesystem::path& path) {
    PhotoInfo info;
    // The struct's default is 0, so this makes a photo without orientation data count as upright.
    info.turn = 1;
    auto head = read_head(path);
    if (!head) return Err{head.error()};
    auto boxes = bmff_boxes(*head);
    if (!boxes) return Err{boxes.error()};
    static const std::string_view xmp_uuid("\xBE\x7A\xCF\xCB", 4);
    for (const BmffBox& b : *boxes) {
        bool is_uuid = b.type == "uuid" && ext_type_is(head->bytes, b, xmp_uuid);
        if (b.type != "moov" && !is_uuid) continue;
        // An oversized or cut-off box is passed over, not treated as an error, so the other boxes
        // still fill their fields.
        if (b.end > max_read) continue;
        auto got = extend_to(*head, b.end);
        if (!got) return Err{got.error()};
        if (!*got) continue;
        // Taken only after extend_to, because growing the buffer may move it and leave an earlier
        // view dangling.
        std::string_view box = std::string_view(head->bytes).substr(b.start, b.end - b.start);
        if (is_uuid) {
            // A box too short for its own header holds no text.
            apply_xmp(lossy_utf8(box.size() > 24 ? box.substr(24) : std::string_view()), info);
            continue;
        }
        // CMT1 and CMT2 each carry a TIFF header of their own, so both are parsed as a first IFD.
        // They fill different fields from the XMP box, so the order of the boxes does not matter.
        if (auto cmt1 = find_cmt_box(box, "CMT1")) {
            if (auto t = parse_tiff(buffer_reader(*cmt1), true, 0)) read_ifd0_fields(*t, info);
        }
        if (auto cmt2 = find_cmt_box(box, "CMT2")) {
            if (auto t = parse_tiff(buffer_reader(*cmt2), true, 0)) read_exif_fields(*t, info);
        }
    }
    return info;
}

}  // namespace
}  // namespace info


Result<PhotoInfo> read_info(const std::filesystem::path& path) {
    using namespace info;
    if (!is_picture_file(path)) return read_cr3(path);
    auto f = File::open(path);
    if (!f) return Err{f.error()};
    // Twelve bytes reach the end of the longest signature tested below: RIFF, a size, then WEBP.
    auto h = f->read_some(0, 12);
    if (!h) return Err{h.error()};
    const std::string& head = *h;
    PhotoInfo out;
    out.turn = 1;
    Found found;
    bool tiff_file = false;
    auto u8 = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
    // Has to come before the u8 calls, which do not check their index. A file this short is no
    // error: it gives empty metadata with turn 1.
    if (head.size() < 2) return out;
    if (u8(0) == 0xFF && u8(1) == 0xD8) {
        jpeg_walk(*f, found);
    } else if (u8(0) != 0xFF && head.size() < 4) {
        return out;
    } else if (u8(0) != 0xFF && starts(head, "\x89PNG")) {
        png_walk(*f, found);
    } else if (u8(0) != 0xFF && head.size() == 12 && starts(head, "RIFF") && head.substr(8, 4) == "WEBP") {
        riff_walk(*f, found);
    } else if (u8(0) != 0xFF &&
               (starts(head, std::string_view("II*\0", 4)) || starts(head, std::string_view("MM\0*", 4)))) {
        tiff_file = true;
        apply_tiff(file_reader(*f), out, &found.xmp);
    } else if (head.size() >= 8 && head.substr(4, 4) == "ftyp") {
        Status s = bmff_scan(*f, found);
        if (!s) return Err{s.error()};
    } else {
        return out;
    }
    // A TIFF file has already filled its fields straight from disk; for the other containers the
    // block is parsed from memory.
    if (!tiff_file && found.exif) apply_tiff(buffer_reader(*found.exif), out, nullptr);
    if (found.xmp) apply_xmp(lossy_utf8(*found.xmp), out);
    return out;
}

namespace {

// A whole picture file is read for its preview only up to this size.
constexpr uint64_t max_picture_file = 256u << 20;

std::optional<picture::Image> cr3_preview(const std::filesystem::path& path, uint32_t size, uint16_t turn) {
    using namespace info;
    auto head = read_head(path);
    if (!head) return std::nullopt;
    auto boxes = bmff_boxes(*head);
    if (!boxes) return std::nullopt;
    static const std::string_view prvw_uuid("\xEA\xF4\x2B\x5E", 4);
    const BmffBox* box = nullptr;
    for (const BmffBox& b : *boxes)
        if (b.type == "uuid" && ext_type_is(head->bytes, b, prvw_uuid)) {
            box = &b;
            break;
        }
    if (!box || box->end > max_read) return std::nullopt;
    auto got = extend_to(*head, box->end);
    if (!got || !*got) return std::nullopt;
    std::string_view bx = std::string_view(head->bytes).substr(box->start, box->end - box->start);
    // The name is expected near the start of the box, so the search stops after 64 bytes and does
    // not run through the JPEG data.
    size_t limit = std::min<size_t>(bx.size(), 64);
    size_t at = limit >= 4 ? bx.substr(0, limit).find("PRVW") : std::string_view::npos;
    if (at == std::string_view::npos) return std::nullopt;
    // The JPEG length sits 16 bytes after the start of the name and the data 20 bytes after it:
    // PRVW at 36 means length at 52, data from 56. If the box ends before that, the check on start
    // + len below rejects it.
    uint64_t len = at + 20 <= bx.size() ? be32(bx, at + 16) : 0;
    uint64_t start = at + 20;
    if (start + len > bx.size()) return std::nullopt;
    auto img = picture::decode(bx.substr(start, len), "jpg", size);
    if (!img) return std::nullopt;
    // Orientation 3 is a half turn, 6 a quarter turn clockwise and 8 three quarters. Other values,
    // the mirrored ones among them, leave the picture as decoded.
    switch (turn) {
        case 3: img = picture::rotate_cw(*img, 2); break;
        case 6: img = picture::rotate_cw(*img, 1); break;
        case 8: img = picture::rotate_cw(*img, 3); break;
        default: break;
    }
    return picture::to_rgba(std::move(*img));
}

}  // namespace

std::optional<picture::Image> read_preview(const std::filesystem::path& path, uint32_t size) {
    auto meta = read_info(path);
    if (!meta) return std::nullopt;
    if (!is_picture_file(path)) return cr3_preview(path, size, meta->turn);
    auto bytes = files::read_all_limited(path, max_picture_file);
    if (!bytes) return std::nullopt;
    std::string ext = path.extension().string();
    // extension() includes the dot, while the decoder is given the bare form, as in the "jpg" that
    // cr3_preview passes.
    if (!ext.empty()) ext.erase(0, 1);
    auto img = picture::decode(*bytes, ext, size);
    if (!img) return std::nullopt;
    return picture::to_rgba(picture::orient(std::move(*img), meta->turn));
}

}  // namespace qm
