// Text helpers: UTF-8 checks and repair, full Unicode lower-casing (ICU, root locale), path text,
// and SipHash-1-3.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::text {

bool is_valid_utf8(std::string_view s);
// Byte length of the valid UTF-8 character at s[i], with its code point in `cp`; 0 when none starts
// there (overlong forms, surrogates and code points above U+10FFFF are not valid).
std::size_t utf8_char(std::string_view s, std::size_t i, char32_t& cp);
// `s` without Unicode White_Space at either end; a byte that is not UTF-8 ends the trim there.
std::string_view trim_white_space(std::string_view s);
// Invalid sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);
// A path's text with U+FFFD for bytes that are not UTF-8.
std::string path_text(const std::filesystem::path& p);
// Full Unicode lower-casing in the root locale; input repaired to valid UTF-8 first.
std::string lower(std::string_view utf8);
// ASCII-only case changes (for extensions and fixed prefixes).
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// The text without trailing characters of the Unicode White_Space property.
std::string trim_end_space(std::string_view utf8);
// SipHash-1-3 of the bytes with the two 64-bit keys.
uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);
// 16 lower-case hexadecimal digits with leading zeros.
std::string hex16(uint64_t v);

}  // namespace qm::text
