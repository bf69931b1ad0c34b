// The development service as a child process, serving a signed release made with a key seed of
// this run, so the test knows the public key to trust.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update_fixtures.h"

namespace qm::test {

struct DevServiceProcess {
    pid_t pid = -1;
    int lifeline = -1;  // the service ends when this closes, even if the test dies
    std::string base;
    std::string key_hex;

    DevServiceProcess() = default;
    DevServiceProcess(const DevServiceProcess&) = delete;
    DevServiceProcess& operator=(const DevServiceProcess&) = delete;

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

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "no pipe";
        std::string script = std::string(QM_SOURCE_DIR) + "/tools/dev_service.py";
        std::string release = (dir / "release").string(), key = (dir / "release.key").string();
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(QM_PYTHON, QM_PYTHON, script.c_str(), "--port", "0", "--stdin-lifeline", "--release-dir",
                    release.c_str(), "--release-key-file", key.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        lifeline = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (line.rfind("PORT ", 0) != 0) return "the service did not start: " + line;
        base = "http://127.0.0.1:" + line.substr(5);
        return "";
    }

    ~DevServiceProcess() {
        if (lifeline >= 0) ::close(lifeline);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

}  // namespace qm::test
