// The saved key's keyring path, on a session bus with a keyring daemon of its own (run through
// keyring_session.sh): the sealing key goes into the keyring and not into the fallback file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "account/client.h"
#include "engine/engine_fixture.h"
#include "platform/os/process.h"
#include "platform/os/secret_store.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// What `secret-tool lookup` finds for the attribute, or nothing.
std::optional<std::string> keyring_lookup(const std::string& attr, const std::string& value) {
    process::Command cmd;
    cmd.program = "secret-tool";
    cmd.args = {"lookup", attr, value};
    process::Stdio io;
    io.pipe_stdout = true;
    Result<process::Child> child = process::spawn(cmd, io);
    if (!child) return std::nullopt;
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(child->stdout_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(child->stdout_fd);
    std::optional<int> status = process::wait_child(child->pid);
    if (!status || *status != 0 || out.empty()) return std::nullopt;
    return out;
}

TEST(Keyring, TheSealingKeyLivesInTheKeyringNotInTheFallbackFile) {
    if (!std::getenv("QM_TEST_KEYRING")) GTEST_SKIP() << "needs keyring_session.sh";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(config);
    fs::path fallback = fs::path(config) / "Quillmoor" / "private" / "account.key";
    testing::TempDir dir;
    const std::string server = "http://127.0.0.1:4000";

    AccountEnv env{dir.path, system_secret_store()};
    save_account_file(env, server, "key-in-the-keyring");
    ASSERT_TRUE(fs::exists(dir.path / "account.bin"));
    EXPECT_FALSE(fs::exists(fallback)) << "the keyring answered, so no fallback file is made";
    std::optional<std::string> stored = keyring_lookup("purpose", "account.bin");
    ASSERT_TRUE(stored) << "the keyring holds the sealing key";
    EXPECT_EQ(stored->size(), 44u) << "32 bytes in Base64";
    EXPECT_EQ(testing::slurp(dir.path / "account.bin").find("key-in-the-keyring"), std::string::npos);

    // A later start (a new store, as after a restart) opens it with the key from the keyring.
    AccountEnv later{dir.path, system_secret_store()};
    EXPECT_EQ(load_account_key(later, server), "key-in-the-keyring");
    // Sealed with that key and no other.
    AccountEnv other{dir.path, std::make_shared<SecretStore>(memory_key_source())};
    EXPECT_FALSE(load_account_key(other, server).has_value());
    EXPECT_FALSE(fs::exists(fallback));
}

}  // namespace
}  // namespace qm
