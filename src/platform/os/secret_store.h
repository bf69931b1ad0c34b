// Protection of account.bin for the current user: a random key kept in the user's keyring (or,
// without one, in a private file) seals the bytes with libsodium's secretbox.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Where the 32-byte sealing key lives.
class KeySource {
public:
    virtual ~KeySource() = default;
    // The key; with `create` a missing key is made and stored first. Nothing on failure.
    virtual std::optional<std::string> key(bool create) = 0;
};

// Seals and opens bytes for this user (nonce, then the secretbox); nothing on any failure.
class SecretStore {
public:
    explicit SecretStore(std::shared_ptr<KeySource> keys) : keys_(std::move(keys)) {}
    std::optional<std::string> protect(std::string_view plain);
    std::optional<std::string> unprotect(std::string_view sealed);

private:
    std::shared_ptr<KeySource> keys_;
};

// A key in a mode-0600 file inside a mode-0700 folder.
std::shared_ptr<KeySource> file_key_source(std::filesystem::path dir);
// A key held in memory only (tests).
std::shared_ptr<KeySource> memory_key_source();
// The keyring through libsecret when one answers, else the private file under the user's
// configuration folder.
std::shared_ptr<KeySource> system_key_source();

std::shared_ptr<SecretStore> system_secret_store();

}  // namespace qm
