// The system's network search through avahi-browse and smbclient, run as children with a time
// limit, and the parsers of their output.
#include "platform/os/network_places.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "platform/os/process.h"

namespace qm {

namespace {

// Searches the local network by running command-line tools and turning their text into names,
// share lists or errno values. SystemNetwork checks that the tool exists, runs it through
// run_with_limit and gives the captured output to the matching parser. Computer names pass
// plain_name both when they are found and when they come back as a host, because they end up in a
// child's argument. Nothing is kept between calls, so a repeated call searches afresh and blocks
// until its child has ended.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(sep, from);
        out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) break;
        from = at + 1;
    }
    return out;
}

// avahi-browse -p writes special characters as a backslash and three decimal digits.
std::string unescape_avahi(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The digits are decimal here, not octal as in mountinfo: \032 gives 0*100 + 3*10 + 2 =
        // 32, a space.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            int v = (s[i + 1] - '0') * 100 + (s[i + 2] - '0') * 10 + (s[i + 3] - '0');
            out.push_back(static_cast<char>(v & 0xFF));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Names handed to a child as an argument: nothing that could read as an option or a path.
bool plain_name(std::string_view n) {
    if (n.empty() || n[0] == '-' || n == "." || n == "..") return false;
    for (unsigned char c : n)
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    return true;
}

class SystemNetwork : public NetworkPlaces {
public:
    void discover(const std::function<void(const std::string&)>& found) override {
        const char* prog = "/usr/bin/avahi-browse";
        if (!std::filesystem::exists(prog)) return;
        // Names are reported only after the child has ended, and a run past the 10 seconds reports
        // none, whatever it had printed.
        auto out = run_with_limit(prog, {"-p", "-r", "-t", "_smb._tcp"}, 10.0);
        if (!out) return;
        for (const std::string& h : parse_avahi_browse(*out))
            if (plain_name(h)) found(h);
    }
    std::variant<std::vector<std::string>, int> shares(const std::string& host) override {
        const char* prog = "/usr/bin/smbclient";
        if (!plain_name(host)) return EINVAL;
        if (!std::filesystem::exists(prog)) return EHOSTUNREACH;
        // Asking for the status makes run_with_limit return the output of a failed run too, which
        // smbclient_error needs. The tool's own 8 second limit lies below the 12 seconds here, so
        // it can normally report a timeout itself before it is killed.
        int status = 0;
        // -N: no password prompt; -g: one "type|name|comment" line per share.
        auto out = run_with_limit(prog, {"-N", "-g", "-t", "8", "-L", "//" + host}, 12.0, &status);
        if (!out) return EHOSTUNREACH;
        if (status != 0) return smbclient_error(*out);
        return parse_smbclient_shares(*out);
    }
};

}  // namespace

std::vector<std::string> parse_avahi_browse(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : split(text, '\n')) {
        auto f = split(line, ';');
        // In "=;eth0;IPv4;NAS;_smb._tcp;local;nas.local;..." field 3 is the name. Splitting comes
        // before unescaping, so a semicolon written as \059 stays inside its field.
        if (f.size() < 7 || f[0] != "=") continue;
        std::string name = unescape_avahi(f[3]);
        if (name.empty()) continue;
        bool seen = false;
        // One computer can be listed once for each interface and IP version.
        for (const auto& o : out) seen |= o == name;
        if (!seen) out.push_back(std::move(name));
    }
    return out;
}

std::vector<std::string> parse_smbclient_shares(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto f = split(line, '|');
        // "Disk|photos|Holiday" gives "photos"; "Disk|C$|" and "IPC|IPC$|" give nothing.
        if (f.size() < 2 || f[0] != "Disk" || f[1].empty() || f[1].back() == '$') continue;
        out.emplace_back(f[1]);
    }
    return out;
}

int smbclient_error(std::string_view text) {
    // Refused logins are looked for first, so they win when the text holds several codes.
    for (std::string_view s : {"NT_STATUS_ACCESS_DENIED", "NT_STATUS_LOGON_FAILURE", "NT_STATUS_ACCOUNT_RESTRICTION",
                               "NT_STATUS_WRONG_PASSWORD", "NT_STATUS_NO_SUCH_USER"})
        if (text.find(s) != std::string_view::npos) return EACCES;
    if (text.find("NT_STATUS_CONNECTION_REFUSED") != std::string_view::npos) return ECONNREFUSED;
    if (text.find("NT_STATUS_IO_TIMEOUT") != std::string_view::npos) return ETIMEDOUT;
    return EHOSTUNREACH;
}

// Without exit_status a nonzero exit gives nullopt; with it the output comes back whatever the
// exit code, and a child ended by a signal is stored as -1. When the start fails or the time runs
// out, exit_status is left untouched.
std::optional<std::string> run_with_limit(const std::string& program, const std::vector<std::string>& args,
                                          double seconds, int* exit_status, size_t max_bytes) {
    process::Command cmd;
    cmd.program = program;
    cmd.args = args;
    process::Stdio io;
    io.pipe_stdout = true;
    auto child = process::spawn(cmd, io);
    if (!child) return std::nullopt;
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool timed_out = false;
    for (;;) {
        // Worked out again each round, so steady output cannot stretch the limit: 3 s into a 10 s
        // limit, poll waits at most 7000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{child->stdout_fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            timed_out = r == 0;
            break;
        }
        char buf[4096];
        ssize_t n = ::read(child->stdout_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past max_bytes the output is still read but dropped; otherwise the child would block on
        // a full pipe.
        if (out.size() < max_bytes) out.append(buf, std::min(static_cast<size_t>(n), max_bytes - out.size()));
    }
    ::close(child->stdout_fd);
    // Must come before waitpid, which would otherwise wait for as long as the child cares to run.
    if (timed_out) ::kill(child->pid, SIGKILL);
    int st = 0;
    while (::waitpid(child->pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (timed_out) return std::nullopt;
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    if (exit_status) *exit_status = code;
    if (!exit_status && code != 0) return std::nullopt;
    return out;
}

std::shared_ptr<NetworkPlaces> system_network_places() { return std::make_shared<SystemNetwork>(); }

}  // namespace qm
