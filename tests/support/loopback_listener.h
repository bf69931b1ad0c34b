// Shared plumbing of the loopback HTTP test servers: a listener on 127.0.0.1 that hands each
// connection to a handler, and helpers that read a request head and write a reply.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::loopback {

// A TCP socket bound to 127.0.0.1 on a port the kernel picks; `port` receives that port.
inline int bind_any_port(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline std::string base_for(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Accepts connections one at a time on its own thread and hands each to `serve`, closing it
// afterwards. Declare it as the owner's last member so it stops before what `serve` touches.
class Listener {
public:
    using Serve = std::function<void(int)>;

    explicit Listener(Serve serve) : serve_(std::move(serve)) {
        fd_ = bind_any_port(port_);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { loop(); });
    }
    ~Listener() {
        stop_ = true;
        // Wakes a waiting poll/accept; the descriptor is closed only after the thread is done
        // with it, so its number cannot be reused under the loop.
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return port_; }
    std::string base() const { return base_for(port_); }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (stop_) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve_(c);
            ::close(c);
        }
    }

    Serve serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The request line and headers of one request.
struct Head {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased, values without leading spaces
    std::string rest;                            // bytes read past the blank line
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Reads up to the blank line that ends a request head; nothing when the peer stops first.
inline std::optional<Head> read_head(int c) {
    std::string data;
    char buf[65536];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
        head_end = data.find("\r\n\r\n");
    }
    Head r;
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto sp1 = first.find(' '), sp2 = first.rfind(' ');
    r.method = first.substr(0, sp1);
    r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers[name] = value;
        }
        pos = e + 2;
    }
    r.rest = data.substr(head_end + 4);
    return r;
}

// Reads on until `body` holds `length` bytes or the peer stops sending.
inline void read_body(int c, std::string& body, std::size_t length) {
    char buf[65536];
    while (body.size() < length) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        body.append(buf, static_cast<std::size_t>(n));
    }
}

inline bool send_all(int c, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
inline bool send_all(int c, const std::string& s) { return send_all(c, s.data(), s.size()); }

// Status line and headers of a reply with a `length`-byte body; the connection closes after it.
inline std::string reply_head(int status, std::size_t length, const std::vector<std::string>& extra = {}) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) +
                    "\r\nConnection: close\r\n";
    for (const auto& line : extra) h += line + "\r\n";
    return h + "\r\n";
}

// The client side: the whole raw exchange of one request to a loopback port, read until the peer
// closes or 10 s pass ("refused" when nothing listens).
inline std::string exchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "refused";
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send_all(fd, request);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace qm::loopback
