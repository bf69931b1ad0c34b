// The update list (fetch, signature, items), versions and hex.
#include "setup/update_list.h"

#include <sodium.h>

#include <charconv>
#include <mutex>

#include "platform/os/download.h"
#include "platform/os/text.h"
#ifdef QM_HAVE_API_GET
#include "platform/os/http.h"
#endif

#ifndef QM_UPDATE_PUBLIC_KEY
// No key configured: every list is refused (the all-zero point has small order).
#define QM_UPDATE_PUBLIC_KEY "0000000000000000000000000000000000000000000000000000000000000000"
#endif

namespace qm {

namespace {

// Initialises libsodium on the first call and remembers the outcome, so a failed start is not
// tried again. sodium_init gives 0 the first time, 1 when it was already initialised and -1 on
// failure, hence the test for >= 0.
bool sodium_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = sodium_init() >= 0; });
    return ok;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decides by prefix alone: https to any host, or plain http to the loopback address with a port.
bool accepted_release_url(const std::string& u) {
    return (u.size() >= 8 && u.compare(0, 8, "https://") == 0) ||
           (u.size() >= 17 && u.compare(0, 17, "http://127.0.0.1:") == 0);
}

bool bad_item(const Item& it) {
    if (it.url.size() < 8) return true;
    if (it.url.compare(0, 8, "https://") != 0 &&
        (it.url.size() < 17 || it.url.compare(0, 17, "http://127.0.0.1:") != 0))
        return true;
    // A SHA-256 digest is 32 bytes, so 64 characters in hex. Only the length is tested here.
    return it.sha256.size() != 64;
}

}  // namespace


const char* builtin_update_key() { return QM_UPDATE_PUBLIC_KEY; }

std::string untrusted_list() { return "The list of updates could not be trusted, so nothing was installed."; }
// Drops the parser's error, so a manifest that does not parse reads the same to the user as a
// failed signature.
std::string untrusted_list_json(const std::string&) { return untrusted_list(); }

void push_hex(std::string_view bytes, std::string& out) {
    static const char* digits = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 2);
    // The bytes must be unsigned: a negative char would index before the digits. 0xC3 is 195,
    // giving 195 >> 4 = 12 ('c') and 195 & 15 = 3 ('3').
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
}

std::string to_hex(std::string_view bytes) {
    std::string s;
    push_hex(bytes, s);
    return s;
}

std::optional<std::string> hex_decode(std::string_view text) {
    std::string_view t = text::trim_white_space(text);
    // An even length also keeps t[i + 1] in range below. Empty text passes and decodes to an empty
    // string, so callers check the size themselves.
    if (t.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(t.size() / 2);
    for (std::size_t i = 0; i < t.size(); i += 2) {
        int hi = hex_digit(t[i]), lo = hex_digit(t[i + 1]);
        // Has to come before the test of hi, which is -1 for '+'.
        if (t[i] == '+' && lo >= 0) {
            out.push_back(static_cast<char>(lo));  // the unsigned parse takes "+7" as 7
            continue;
        }
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

std::optional<uint32_t> next_version_number(std::string_view text, std::size_t& pos) {
    // npos marks that the last piece was read. A pos equal to the size is still valid: "1." ends
    // in an empty piece, read as 0.
    if (pos == std::string_view::npos || pos > text.size()) return std::nullopt;
    std::size_t dot = text.find('.', pos);
    std::string_view piece = text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    pos = dot == std::string_view::npos ? std::string_view::npos : dot + 1;
    // from_chars takes no leading plus sign, so one is removed first.
    if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
    if (piece.empty()) return 0u;
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The whole piece must be a number that fits: "2-beta" stops early and 4294967296 overflows,
    // and both count as 0.
    if (ec != std::errc() || p != piece.data() + piece.size()) return 0u;
    return n;
}

std::vector<uint32_t> parse_version(std::string_view text) {
    std::vector<uint32_t> out;
    std::size_t pos = 0;
    while (auto n = next_version_number(text, pos)) out.push_back(*n);
    return out;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
    std::vector<uint32_t> a = parse_version(candidate), b = parse_version(current);
    // Pieces are compared as numbers from the left, so 0.10.0 is newer than 0.9.9. When the shared
    // pieces are equal the longer version wins: 1.2.0 is newer than 1.2.
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] > b[i];
    return a.size() > b.size();
}

bool manifest_has_bad_item(const Manifest& m) {
    if (bad_item(m.app)) return true;
    for (const Item& p : m.parts)
        if (bad_item(p)) return true;
    return false;
}

Result<Manifest> verify_update_list(std::string_view signed_text, std::string_view key_hex) {
    Result<Signed> doc = json::read<Signed>(signed_text);
    if (!doc) return Err{untrusted_list()};
    if (!sodium_ready()) return Err{untrusted_list()};
    std::optional<std::string> key = hex_decode(key_hex);
    // libsodium reads a fixed 32 bytes through the raw pointer, so the size is tested before the
    // point check.
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES ||
        !crypto_core_ed25519_is_valid_point(reinterpret_cast<const unsigned char*>(key->data())))
        return Err{untrusted_list()};
    std::optional<std::string> sig = hex_decode(doc->signature);
    if (!sig || sig->size() != crypto_sign_BYTES) return Err{untrusted_list()};
    // libsodium's verification is the strict one: canonical s, no small-order R or key.
    const std::string& msg = doc->manifest;
    // The signature covers the manifest string's exact bytes, so it is checked on that text before
    // parsing. Re-serialising the manifest could change the bytes and break the match.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                    reinterpret_cast<const unsigned char*>(key->data())) != 0)
        return Err{untrusted_list()};
    Result<Manifest> m = json::read<Manifest>(msg);
    if (!m) return Err{untrusted_list_json(m.error())};
    // A valid signature is not enough: one bad item, the app or any part, refuses the whole list.
    if (manifest_has_bad_item(*m)) return Err{untrusted_list()};
    return m;
}

Result<Manifest> fetch_update_list(const std::string& base_url) {
    return fetch_update_list(base_url, builtin_update_key());
}

Result<Manifest> fetch_update_list(const std::string& base_url, std::string_view key_hex) {
    const std::string nowhere = "The server did not say where updates are.";
#ifdef QM_HAVE_API_GET
    ApiAnswer config = api_get(base_url, "/api/config", std::nullopt);
#else
    Result<net::ServiceAnswer> config = net::service_get(base_url, "/api/config");
#endif
    if (!config) return Err{config.error()};
    Result<json::Value> v = json::parse(config->body);
    if (!v) return Err{nowhere};
    const json::Value* url = v->find("release_url");
    // The pointers are tested before they are followed, and the address before anything is
    // requested from it. A status other than 200 is refused even when the body holds a usable
    // address.
    if (!url || !url->string() || !accepted_release_url(*url->string()) || config->status != 200)
        return Err{nowhere};

    net::HttpGet list = net::agent_get(*url->string(), net::download_agent(), 1000000);
    if (!list.answered) return Err{net::unreachable_text};
    // Tested before list.error, so an answer with both reports its status.
    if (list.status != 200) return Err{"The list of updates could not be read (" + std::to_string(list.status) + ")."};
    if (!list.error.empty()) return Err{list.error};
    if (!text::is_valid_utf8(list.body)) return Err{"The answer is not UTF-8 text."};
    return verify_update_list(list.body, key_hex);
}

}  // namespace qm
