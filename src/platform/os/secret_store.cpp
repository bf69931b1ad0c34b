// account.bin sealing: libsodium secretbox under a key from libsecret or a private file.
#include "platform/os/secret_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#ifdef QM_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

namespace qm {

namespace {

// Encrypts and authenticates bytes under a 32-byte key, which is asked for again on each call from
// the source the store was built on. SecretStore passes create when sealing but not when opening,
// so a key comes into being on a seal. A source keeps its key in a private file, in memory or in
// the desktop keyring, and the keyring source hands over to the file source when the keyring
// fails. Each source guards its state with its own mutex, and both store methods make sure
// libsodium is initialised before they use it.
bool sodium_ready() {
    static const bool ok = sodium_init() >= 0;
    return ok;
}

std::string random_key() {
    std::string k(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(k.data(), k.size());
    return k;
}

class FileKeySource : public KeySource {
public:
    explicit FileKeySource(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::optional<std::string> key(bool create) override {
        std::lock_guard<std::mutex> lock(m_);
        std::string path = (dir_ / "account.key").string();
        // Non-blocking, and only a regular file: a pipe in its place must not hold the program.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            std::string k(crypto_secretbox_KEYBYTES, '\0');
            struct stat st {};
            // A failed fstat or anything but a regular file counts as a failed read (-1), so both
            // end at the size check below.
            ssize_t n = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ::read(fd, k.data(), k.size()) : -1;
            ::close(fd);
            if (n == static_cast<ssize_t>(k.size())) return k;
            // A short or unreadable key file is a failure even with create set: a new key in its
            // place would leave everything sealed under the old one unopenable.
            return std::nullopt;
        }
        // errno still comes from the open above. Only a missing file leads to a new key; a refused
        // permission or a symbolic link at the path gives nothing.
        if (!create || errno != ENOENT) return std::nullopt;
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (ec) return std::nullopt;
        // create_directories obeys the umask and leaves the mode of an existing folder as it was,
        // so the mode is set explicitly.
        if (::chmod(dir_.c_str(), 0700) != 0) return std::nullopt;
        std::string k = random_key();
        std::string part = path + ".part";
        // The key goes to a side file that is renamed at the end, so a half-written key does not
        // appear under the real name. O_TRUNC clears what an interrupted run left.
        fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return std::nullopt;
        // The mode given to open has no effect on a file that already exists, hence the fchmod
        // before the key bytes go in. A short write counts as failure.
        bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size());
        // close stands first in the expression so that it runs even when the write has failed.
        ok = ::close(fd) == 0 && ok;
        if (!ok || ::rename(part.c_str(), path.c_str()) != 0) {
            ::unlink(part.c_str());
            return std::nullopt;
        }
        return k;
    }

private:
    std::mutex m_;
    std::filesystem::path dir_;
};

class MemoryKeySource : public KeySource {
public:
    std::optional<std::string> key(bool create) override {
        std::lock_guard<std::mutex> lock(m_);
        if (!key_ && create) key_ = random_key();
        return key_;
    }

private:
    std::mutex m_;
    std::optional<std::string> key_;
};

std::filesystem::path config_home() {
    // A relative or empty XDG_CONFIG_HOME is ignored and HOME is tried next.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return x;
    if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".config";
    return ".config";
}

#ifdef QM_HAVE_LIBSECRET
const SecretSchema* key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.quillmoor.AccountKey";
        s.flags = SECRET_SCHEMA_NONE;
        // The attribute slots after this one stay zeroed by s{}, and libsecret takes a null name
        // as the end of the list.
        s.attributes[0] = {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The keyring when it answers; otherwise the file. Decided on first use.
class KeyringKeySource : public KeySource {
public:
    std::optional<std::string> key(bool create) override {
        std::lock_guard<std::mutex> lock(m_);
        if (fallback_) return fallback_->key(create);
        // A key made earlier without a keyring keeps working once a keyring appears.
        if (std::optional<std::string> k = file_->key(false)) return k;
        GError* err = nullptr;
        gchar* found = secret_password_lookup_sync(key_schema(), nullptr, &err, "purpose", "account.bin", nullptr);
        // An error means the keyring did not answer. A null result without an error means it
        // answered but holds no key, which is handled further down.
        if (err) {
            g_error_free(err);
            use_file();
            return fallback_->key(create);
        }
        if (found) {
            std::string b64(found);
            secret_password_free(found);
            std::string k(crypto_secretbox_KEYBYTES, '\0');
            size_t len = 0;
            // 32 key bytes take 44 base64 characters. An item that does not decode to exactly 32
            // bytes gives nothing and stays in the keyring, even with create set.
            if (sodium_base642bin(reinterpret_cast<unsigned char*>(k.data()), k.size(), b64.data(), b64.size(),
                                  nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
                len != k.size())
                return std::nullopt;
            return k;
        }
        if (!create) return std::nullopt;
        std::string k = random_key();
        // The length macro counts the closing NUL, so this is 45 for a 32-byte key and c_str()
        // below ends at the right place.
        std::string b64(sodium_base64_ENCODED_LEN(k.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(k.data()), k.size(),
                          sodium_base64_VARIANT_ORIGINAL);
        gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Quillmoor account key",
                                                 b64.c_str(), nullptr, &err, "purpose", "account.bin", nullptr);
        sodium_memzero(b64.data(), b64.size());
        if (err) g_error_free(err);
        // A key that could not be stored would be lost with the process, so it is dropped and the
        // file source supplies one instead.
        if (!ok) {
            use_file();
            return fallback_->key(create);
        }
        return k;
    }

private:
    // Nothing resets fallback_, so one keyring failure settles on the file for the life of this
    // object.
    void use_file() { fallback_ = file_; }
    std::mutex m_;
    std::shared_ptr<KeySource> file_ = file_key_source(config_home() / "Quillmoor" / "private");
    std::shared_ptr<KeySource> fallback_;
};
#endif

}  // namespace

std::optional<std::string> SecretStore::protect(std::string_view plain) {
    if (!sodium_ready() || !keys_) return std::nullopt;
    std::optional<std::string> k = keys_->key(true);
    if (!k || k->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
    // The layout is nonce (24 bytes), authentication tag (16), then ciphertext as long as the
    // input: 100 bytes in give 140 out.
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    // A nonce must not repeat under the same key; a fresh random one per call also makes equal
    // inputs seal differently.
    randombytes_buf(o, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(o + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), o, reinterpret_cast<const unsigned char*>(k->data()));
    sodium_memzero(k->data(), k->size());
    return out;
}

std::optional<std::string> SecretStore::unprotect(std::string_view sealed) {
    if (!sodium_ready() || !keys_) return std::nullopt;
    // Without this check the subtraction that sizes the output below would wrap around for short
    // input.
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
    // No key is made here, since a new one could not open bytes sealed earlier.
    std::optional<std::string> k = keys_->key(false);
    if (!k || k->size() != crypto_secretbox_KEYBYTES) return std::nullopt;
    const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
    std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    // A wrong key or a changed byte fails the tag check and gives rc != 0. Input of exactly 40
    // bytes can succeed with an empty string, which differs from nothing.
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), s + crypto_secretbox_NONCEBYTES,
                                        sealed.size() - crypto_secretbox_NONCEBYTES, s,
                                        reinterpret_cast<const unsigned char*>(k->data()));
    sodium_memzero(k->data(), k->size());
    if (rc != 0) return std::nullopt;
    return out;
}

std::shared_ptr<KeySource> file_key_source(std::filesystem::path dir) {
    return std::make_shared<FileKeySource>(std::move(dir));
}

std::shared_ptr<KeySource> memory_key_source() { return std::make_shared<MemoryKeySource>(); }

std::shared_ptr<KeySource> system_key_source() {
#ifdef QM_HAVE_LIBSECRET
    return std::make_shared<KeyringKeySource>();
#else
    return file_key_source(config_home() / "Quillmoor" / "private");
#endif
}

std::shared_ptr<SecretStore> system_secret_store() { return std::make_shared<SecretStore>(system_key_source()); }

}  // namespace qm
