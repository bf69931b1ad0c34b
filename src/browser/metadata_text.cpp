// Text helpers of the metadata reader: lossy UTF-8, White_Space trimming, XMP properties, and
// the compact cache form of PhotoInfo.
#include <charconv>
#include <cmath>

#include "browser/metadata.h"
#include "platform/os/text.h"
#include "base/json.h"

namespace qm {

// Turns stored text into metadata values and PhotoInfo into its cache form and back. apply_xmp is
// the way in for XMP: it asks xmp_property for the rating and the label, and the rating then goes
// through parse_decimal before it is rounded and limited. xmp_property is a plain text search, not
// an XML parser, so it copes with surrounding bytes that are not XML. The functions share no
// state, and lossy_utf8 and trim_white also serve the TIFF text reader.
std::string photo_info_json(const PhotoInfo& info) { return json::write_compact(info); }

Result<PhotoInfo> photo_info_from_json(std::string_view text) { return json::read<PhotoInfo>(text); }

namespace info {

std::string lossy_utf8(std::string_view s) { return text::to_valid_utf8(s); }

namespace {

bool is_ws_ascii(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Goes on after each match in the source text, so inserted text is not searched again in the same
// call. The text to replace must not be empty, or the position would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t f = s.find(from, pos);
        if (f == std::string::npos) break;
        out.append(s, pos, f - pos);
        out += to;
        pos = f + from.size();
    }
    out.append(s, pos, std::string::npos);
    s = std::move(out);
}

// A decimal floating-point number: sign, digits with optional fraction and exponent, or the
// words for infinity and not-a-number in any letter case.
std::optional<double> parse_decimal(std::string_view t) {
    if (t.empty()) return std::nullopt;
    bool neg = false;
    // The sign is taken off here and put back at the end, since from_chars does not accept a
    // leading plus.
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    std::string low;
    for (char c : t) low.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (low == "inf" || low == "infinity") return neg ? -INFINITY : INFINITY;
    if (low == "nan") return NAN;
    // The shape is checked by hand before converting, because from_chars would accept a valid
    // start and ignore the rest. "5." and ".5" pass, while ".", "3e" and "4 stars" are refused.
    size_t i = 0, digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        size_t e = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++e;
        if (e == 0) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    std::string num(t);
    if (num[0] == '.') num.insert(num.begin(), '0');
    double v = 0;
    auto r = std::from_chars(num.data(), num.data() + num.size(), v);
    // from_chars leaves v unchanged in this case, so the sign of the exponent decides: 1e999
    // becomes infinity and 1e-999 becomes 0.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, with the sign.
        bool big = num.find_first_of("eE") == std::string::npos ||
                   num[num.find_first_of("eE") + 1] != '-';
        v = big ? INFINITY : 0.0;
    } else if (r.ec != std::errc() || r.ptr != num.data() + num.size()) {
        return std::nullopt;
    }
    return neg ? -v : v;
}

}  // namespace

std::string trim_white(std::string_view s) { return std::string(text::trim_white_space(s)); }

// Understands the attribute form xmp:Rating="4" and the element form <xmp:Rating>4<; both give
// "4". The whole text is searched with the xmp: prefix before xap: is tried, and the first usable
// match is returned even if its value is empty.
std::optional<std::string> xmp_property(std::string_view text, std::string_view name) {
    for (std::string_view prefix : {std::string_view("xmp:"), std::string_view("xap:")}) {
        std::string key = std::string(prefix) + std::string(name);
        size_t from = 0;
        for (;;) {
            size_t at = text.find(key, from);
            if (at == std::string_view::npos) break;
            // Lets the search go on when a match turns out to be something else, such as a longer
            // name that merely begins with the key.
            from = at + 1;
            size_t i = at + key.size();
            while (i < text.size() && is_ws_ascii(text[i])) ++i;
            if (i >= text.size()) continue;
            std::string_view value;
            if (text[i] == '=') {
                ++i;
                while (i < text.size() && is_ws_ascii(text[i])) ++i;
                if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) continue;
                char q = text[i++];
                size_t end = text.find(q, i);
                // Without a closing quote the value runs to the end of the text.
                value = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
            } else if (text[i] == '>') {
                ++i;
                size_t end = text.find('<', i);
                value = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
            } else {
                continue;
            }
            std::string v = trim_white(value);
            replace_all(v, "&lt;", "<");
            replace_all(v, "&gt;", ">");
            replace_all(v, "&quot;", "\"");
            replace_all(v, "&apos;", "'");
            // Must stay last: "&amp;lt;" stands for the literal text "&lt;", and replacing the
            // ampersand first would turn it into "<".
            replace_all(v, "&amp;", "&");
            return v;
        }
    }
    return std::nullopt;
}

// A property that is missing, or a rating that is not a number, leaves the field as the caller had
// it.
void apply_xmp(std::string_view xmp, PhotoInfo& info) {
    if (auto r = xmp_property(xmp, "Rating")) {
        if (auto v = parse_decimal(*r)) {
            // Tested apart because NaN passes through clamp, and converting it to an integer is
            // undefined.
            if (std::isnan(*v)) {
                info.stars = 0;
            } else {
                // Clamping comes before the cast so that the value fits: 3.5 gives 4, 7 and
                // infinity give 5, and -3 gives -1, which means rejected.
                double s = std::clamp(std::round(*v), -1.0, 5.0);
                info.stars = static_cast<int8_t>(s);
            }
        }
    }
    if (auto l = xmp_property(xmp, "Label")) info.label = *l;
}

}  // namespace info
}  // namespace qm
