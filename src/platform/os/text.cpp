// UTF-8 checks and repair, ICU lower-casing, path text and SipHash-1-3.
#include "platform/os/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstring>

namespace qm::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 with `bad` set to the length of the maximal
// invalid subpart (at least 1).
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    // Bounds for the second byte only; later bytes may be anything from 0x80 to 0xBF. The lead
    // byte narrows them below.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // E0 A0 80 is U+0800; a smaller second byte would be an overlong form.
        if (c == 0xE0) lo = 0xA0;
        // ED 9F BF is U+D7FF; a larger second byte would encode a surrogate.
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        // F0 90 80 80 is U+10000, the first code point that needs four bytes.
        if (c == 0xF0) lo = 0x90;
        // F4 8F BF BF is U+10FFFF, the last code point.
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        unsigned char t = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) break;
    }
    if (k == need + 1) return need + 1;
    // `k` counts the lead and the bytes that fitted. E2 82 41 stops with 2, so the caller skips
    // two bytes and reads 41 as a character of its own.
    bad = k;
    return 0;
}

}  // namespace

std::size_t utf8_char(std::string_view s, std::size_t i, char32_t& cp) {
    // Indexed by sequence length. E2 82 AC has length 3: the lead leaves 0x2, then 0x82, then
    // 0x20AC.
    static const unsigned char lead_bits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::size_t bad = 0, n = i < s.size() ? utf8_seq(s, i, bad) : 0;
    if (n == 0) return 0;
    cp = static_cast<unsigned char>(s[i]) & lead_bits[n];
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return n;
}

namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    for (;;) {
        char32_t cp;
        std::size_t n = utf8_char(s, 0, cp);
        if (n == 0 || !is_white_space(cp)) break;
        s.remove_prefix(n);
    }
    // From the back: the last character starts at most three continuation bytes before the end.
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
        char32_t cp;
        std::size_t n = utf8_char(s, start, cp);
        // The character must reach exactly to the end. In 20 80 the step back lands on the space,
        // whose length 1 is not 2, so the stray byte stops the trim.
        if (n != s.size() - start || !is_white_space(cp)) break;
        s.remove_suffix(n);
    }
    return s;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = utf8_seq(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0, bad = 0;
    while (i < s.size()) {
        std::size_t n = utf8_seq(s, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // `bad` is at least 1, so the loop moves on. F0 9F 41 becomes one U+FFFD followed by
            // "A".
            i += bad;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) { return to_valid_utf8(p.native()); }

std::string lower(std::string_view utf8) {
    std::string valid = to_valid_utf8(utf8);
    bool ascii = true;
    for (unsigned char c : valid)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    // Plain ASCII needs no ICU: the root locale lowers A to Z in the same way.
    if (ascii) return ascii_lower(valid);
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
    // The root locale keeps the result independent of the user's language; Turkish rules would
    // turn "I" into a dotless i. The byte length can change: U+0130 takes two bytes and its
    // lower-case form three.
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string trim_end_space(std::string_view utf8) {
    std::string valid = to_valid_utf8(utf8);
    int32_t end = static_cast<int32_t>(valid.size());
    const auto* p = reinterpret_cast<const uint8_t*>(valid.data());
    while (end > 0) {
        int32_t i = end;
        UChar32 c;
        // U8_PREV moves `i` back to the character's start. `end` follows only once the character
        // proves to be white space, so the text is cut between characters.
        U8_PREV(p, 0, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    valid.resize(static_cast<std::size_t>(end));
    return valid;
}

namespace {

// `b` must be from 1 to 63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(uint64_t m) {
        v3 ^= m;
        round();  // one compression round
        v0 ^= m;
    }
};

}  // namespace

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1) {
    Sip s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    // Rounded down to a multiple of 8: 13 bytes give 8, with five left for the last block.
    std::size_t whole = n & ~std::size_t(7);
    for (std::size_t i = 0; i < whole; i += 8) {
        uint64_t m = 0;
        // Built from the highest byte down, so the word is little-endian on every machine and the
        // hash does not depend on byte order.
        for (int k = 7; k >= 0; --k) m = (m << 8) | p[i + k];
        s.absorb(m);
    }
    // The last block holds the length modulo 256 in its top byte and the leftover bytes from the
    // bottom. For 13 bytes that is 0x0D above five bytes. It is absorbed even for empty input, and
    // it keeps "a" apart from "a" with a zero byte after it.
    uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
    for (std::size_t k = 0; k < (n & 7); ++k) last |= static_cast<uint64_t>(p[whole + k]) << (8 * k);
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) s.round();  // three finalization rounds
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string hex16(uint64_t v) {
    static const char* digits = "0123456789abcdef";
    std::string out(16, '0');
    // Filled from the right, lowest four bits first, so 0x2A ends in "2a" after fourteen zeros.
    for (int i = 15; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = digits[v & 15];
        v >>= 4;
    }
    return out;
}

}  // namespace qm::text
