// Test-time fixtures of the installer: a signing key per run, signed lists, ZIP archives built
// with libzip, and temporary folders.
#pragma once
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/os/download.h"
#include "platform/os/files.h"
#include "setup/update_list.h"
#include "support/temp_dir.h"

namespace qm::test {

namespace fs = std::filesystem;

using testing::TempDir;

// Builds what the installer tests serve and inspect: signed lists, archives and files made at run
// time. SigningKey holds a fresh key pair, whose public half goes to the installer as hex while
// the secret half signs manifest text. make_zip writes archives from ZipEntry values, and item_for
// describes given bytes with their real hash and size. The helpers that build or write throw on
// failure, so a broken fixture is not mistaken for an installer result.
struct SigningKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    SigningKey() {
        if (sodium_init() < 0) throw std::runtime_error("sodium");
        crypto_sign_keypair(pk, sk);
    }
    std::string public_hex() const { return to_hex(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk)); }
    std::string sign_hex(std::string_view msg) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
        return to_hex(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
    }
    // The document served at release_url for this manifest text.
    std::string signed_list(const std::string& manifest_text) const {
        // The very string that was signed is embedded; formatting the manifest anew here could
        // change its bytes and break the signature.
        Signed s{manifest_text, sign_hex(manifest_text)};
        return json::write_compact(s);
    }
};

// The same length and seed give the same bytes, so content can be reproduced.
inline std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

struct ZipEntry {
    std::string name;
    std::string data;
    std::optional<unsigned> unix_mode;  // with the file type bits, e.g. 0100755 or 0120777
};

inline void make_zip(const fs::path& path, const std::vector<ZipEntry>& entries, bool store = false) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open");
    for (const auto& e : entries) {
        // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
        // zip_close, so the entries must live until then.
        zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
        // A repeated name replaces the earlier entry instead of failing.
        zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        if (i < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(z));
        if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
        // Unix modes sit in the upper 16 bits: 0100755 is 0x81ED and becomes 0x81ED0000.
        if (e.unix_mode)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(*e.unix_mode) << 16);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close");
}

inline std::string read_file(const fs::path& p) {
    auto r = files::read_all(p);
    // Gives comparisons a readable mismatch instead of an exception when the file cannot be read.
    return r ? *r : std::string("<missing>");
}

inline void write_file(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    if (!files::write_all(p, s)) throw std::runtime_error("write " + p.string());
}

inline Item item_for(const std::string& name, const std::string& version, const std::string& url,
                     const std::string& bytes) {
    return Item{name, version, url, net::sha256_hex(bytes), bytes.size()};
}

}  // namespace qm::test
