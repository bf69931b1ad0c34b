// Fuzz entry for the update list with its signature check. The key pair is made here from a fixed
// seed, so that fuzzed manifests can be signed and the manifest reader behind the signature is
// reached. The first byte picks the case:
//   0: the bytes are the whole signed document (an attacker's, never signed by us);
//   1: the bytes are a manifest, signed with the key: accepted exactly when the manifest reads
//      and names no bad item, and then it is that manifest;
//   2: the same manifest with a signature broken in one bit, or made with another key: refused.
#include <sodium.h>

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz/fuzz_support.h"
#include "platform/os/text.h"
#include "setup/update_list.h"

namespace {

using namespace qm;

struct Keys {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    unsigned char other_pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char other_sk[crypto_sign_SECRETKEYBYTES];
    std::string pk_hex;
    Keys() {
        QM_FUZZ_CHECK(sodium_init() >= 0);
        unsigned char seed[crypto_sign_SEEDBYTES] = {1, 2, 3, 4, 5, 6, 7, 8};
        crypto_sign_seed_keypair(pk, sk, seed);
        seed[0] = 9;
        crypto_sign_seed_keypair(other_pk, other_sk, seed);
        pk_hex = to_hex(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
    }
};

const Keys& keys() {
    static Keys k;
    return k;
}

std::string sign(std::string_view msg, const unsigned char* sk) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
}

std::string document(std::string_view manifest, std::string_view signature) {
    json::Writer w(false);
    w.begin_object();
    w.key("manifest");
    w.string(manifest);
    w.key("signature");
    w.string(to_hex(signature));
    w.end_object();
    return w.take();
}

// The version and hex helpers see the same outside text.
void helpers(std::string_view text) {
    (void)parse_version(text);
    QM_FUZZ_CHECK(!is_newer_version(text, text));
    if (std::optional<std::string> bytes = hex_decode(text)) {
        QM_FUZZ_CHECK(bytes->size() <= text.size() / 2);
        QM_FUZZ_CHECK(hex_decode(to_hex(*bytes)) == bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Keys& k = keys();
    std::string_view body = fuzz::bytes_of(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            Result<Manifest> r = verify_update_list(body, k.pk_hex);
            if (r) {
                // Only a document we signed passes: its manifest and signature are ours.
                Result<Signed> doc = json::read<Signed>(body);
                QM_FUZZ_CHECK(doc);
                std::optional<std::string> sig = hex_decode(doc->signature);
                QM_FUZZ_CHECK(sig && *sig == sign(doc->manifest, k.sk));
                QM_FUZZ_CHECK(!manifest_has_bad_item(*r));
            }
            helpers(body);
            break;
        }
        case 1: {
            Result<Manifest> r = verify_update_list(document(body, sign(body, k.sk)), k.pk_hex);
            Result<Manifest> plain = json::read<Manifest>(body);
            bool expected = text::is_valid_utf8(body) && plain && !manifest_has_bad_item(*plain);
            QM_FUZZ_CHECK(bool(r) == expected);
            if (r) {
                QM_FUZZ_CHECK(*r == *plain);
                helpers(r->app.version);
                for (const Item& p : r->parts) helpers(p.version);
            } else {
                QM_FUZZ_CHECK(r.error() == untrusted_list());
            }
            break;
        }
        case 2: {
            std::string sig = sign(body, k.sk);
            std::size_t bit = size * 7 % (sig.size() * 8);
            sig[bit / 8] = static_cast<char>(sig[bit / 8] ^ (1 << (bit % 8)));
            QM_FUZZ_CHECK(!verify_update_list(document(body, sig), k.pk_hex));
            QM_FUZZ_CHECK(!verify_update_list(document(body, sign(body, k.other_sk)), k.pk_hex));
            break;
        }
    }
    return 0;
}
