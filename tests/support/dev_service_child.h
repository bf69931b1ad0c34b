// The development service (tools/dev_service.py) as a child process on a free loopback port. It
// also stops when its standard input closes, so a test that dies takes it along.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace qm::test {

class DevServiceChild {
public:
    DevServiceChild() = default;
    DevServiceChild(const DevServiceChild&) = delete;
    DevServiceChild& operator=(const DevServiceChild&) = delete;
    ~DevServiceChild() {
        if (lifeline_ >= 0) ::close(lifeline_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Starts it with `flags` after the port ones; an empty text once it has told its port, else
    // what went wrong.
    std::string start(std::vector<std::string> flags = {}) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return "no pipe";
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return "no pipe";
        }
        std::vector<std::string> args{QM_PYTHON, std::string(QM_SOURCE_DIR) + "/tools/dev_service.py", "--port", "0",
                                      "--stdin-lifeline"};
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(QM_PYTHON, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        lifeline_ = in[1];
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (line.rfind("PORT ", 0) != 0) return "the service did not start: " + line;
        port_ = std::stoi(line.substr(5));
        return "";
    }

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int lifeline_ = -1;
    int port_ = 0;
};

}  // namespace qm::test
