// End to end against the development service and its signed release: the list, a resumed
// download and a fresh install whose python part really runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "setup.h"
#include "update_fixtures.h"

using namespace qm;
using namespace qm::test;

namespace {

// The fixture runs dev_service.py as a child process and learns its address from the first line it
// prints. The key file has to be written before the fork, because the child gets its path as an
// argument. The test then takes one release through the signed list, a resumed download and an
// install. TearDown closes the lifeline, sends SIGTERM and reaps the child.
class DevService : public ::testing::Test {
protected:
    TempDir tmp;
    pid_t pid = -1;
    int lifeline = -1;
    std::string base;
    std::string key_hex;

    void SetUp() override {
        // A key seed of this run, so the test knows the public key the service signs with.
        std::string seed = random_bytes(32, static_cast<unsigned>(::getpid()));
        write_file(tmp / "release.key", seed);
        ::chmod((tmp / "release.key").c_str(), 0600);
        unsigned char pk[32], sk[64];
        ASSERT_EQ(sodium_init() >= 0, true);
        // The pair follows from the seed alone, so the public half worked out here matches a
        // service that signs with the same seed.
        crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
        key_hex = to_hex(std::string_view(reinterpret_cast<const char*>(pk), 32));

        // Close-on-exec leaves the child only the copies that dup2 puts on 0 and 1. It therefore
        // does not hold the write end of its own lifeline, and closing ours gives it end of file.
        int in[2], out[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::string script = std::string(QM_SOURCE_DIR) + "/tools/dev_service.py";
            std::string dir = (tmp / "release").string(), key = (tmp / "release.key").string();
            ::execl(QM_PYTHON, QM_PYTHON, script.c_str(), "--port", "0", "--stdin-lifeline", "--release-dir",
                    dir.c_str(), "--release-key-file", key.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        lifeline = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        ASSERT_EQ(line.rfind("PORT ", 0), 0u) << line;
        base = "http://127.0.0.1:" + line.substr(5);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a failed assertion in SetUp, so both members may
        // still be -1 here.
        if (lifeline >= 0) ::close(lifeline);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

}  // namespace

TEST_F(DevService, SignedListDownloadAndInstall) {
    auto list = fetch_update_list(base, key_hex);
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->parts.size(), 3u);
    EXPECT_EQ(list->app.url, base + "/release/app.zip");
    EXPECT_FALSE(fetch_update_list(base, SigningKey().public_hex()).ok());

    // A partial file of 40 % is carried on with a range request.
    std::string app = read_file(tmp / "release/app.zip");
    fs::path archive = tmp / "dl/app.zip";
    // Of 1000 bytes, the first 400 are put in place. They must be a true prefix, or the finished
    // file would not match its SHA-256.
    write_file(net::partial_path(archive), app.substr(0, app.size() * 4 / 10));
    Status got = net::download_verified({list->app.url, list->app.sha256, list->app.size}, archive);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(read_file(archive), app);

    // A fresh install from the list.
    fs::path dir = tmp / "Quillmoor";
    write_file(tmp / "bin/Quillmoor", "#!/bin/sh\n");
    ::chmod((tmp / "bin/Quillmoor").c_str(), 0755);
    InstallDeps deps;
    deps.key_hex = key_hex;
    deps.exe_path = [p = tmp / "bin/Quillmoor"] { return Result<fs::path>(p); };
    deps.shot_mode = [] { return true; };
    auto [tx, rx] = make_channel<SetupEvent>();
    Status s = run_install(base, dir, true, false, InstallSink{tx, {}}, deps);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_TRUE(runtime_parts_present(dir));
    EXPECT_TRUE(fs::exists(dir / "engine/engine.py"));
    // Exit status 7 can be told from 0 and from the shell's 127 for a command it cannot find, so
    // it shows that the installed interpreter ran the code.
    std::string cmd = "'" + (dir / "runtime/python/bin/python3").string() + "' -c 'import sys; sys.exit(7)'";
    int rc = std::system(cmd.c_str());
    EXPECT_EQ(WEXITSTATUS(rc), 7);
}
