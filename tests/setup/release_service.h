// The development service as a child process, serving a signed release made with a key seed of
// this run, so the test knows the public key to trust.
#pragma once
#include <sys/stat.h>

#include "support/dev_service_child.h"
#include "setup/setup_fixtures.h"

namespace qm::test {

struct DevServiceProcess {
    DevServiceChild child;
    std::string base;
    std::string key_hex;

    // Starts it on a free loopback port with its release and key files in `dir`; an empty text
    // when it answers, else what went wrong.
    std::string start(const fs::path& dir) {
        std::string seed = random_bytes(32, static_cast<unsigned>(::getpid()));
        write_file(dir / "release.key", seed);
        ::chmod((dir / "release.key").c_str(), 0600);
        if (sodium_init() < 0) return "libsodium did not start";
        unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
        key_hex = to_hex(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
        std::string failed = child.start({"--release-dir", (dir / "release").string(), "--release-key-file",
                                          (dir / "release.key").string()});
        if (failed.empty()) base = child.base();
        return failed;
    }
};

}  // namespace qm::test
