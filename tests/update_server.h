// A tiny HTTP/1.1 server on 127.0.0.1 for the installer tests: fixed routes, Range support and
// switches for the faults a download meets (no range, cut connection, any status).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

// One background thread accepts connections one after another, reads a single request from each,
// answers it and closes. The test's thread changes routes and reads the request log meanwhile, so
// both are guarded by m_. A route is copied under the lock and sent after it is released, so a
// slow client does not block set() or requests(). The constructor starts the thread only once the
// socket is listening and the port is known.
class LoopServer {
public:
    struct Route {
        std::string body;
        int status = 200;
        bool ranges = true;                // answer "Range" with 206
        // Counted from the start of the whole body, even when the answer is a range.
        std::optional<std::size_t> cut_at; // close after this many body bytes
    };
    struct Request {
        std::string path;
        std::optional<std::string> range;  // the Range header's value
    };

    LoopServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The zeroed port asks the kernel for a free one; getsockname below reads back which it
        // chose.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~LoopServer() {
        // Set before the shutdown, because the shutdown wakes the blocked accept with an error and
        // the loop returns only if it then finds the flag set.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    LoopServer(const LoopServer&) = delete;
    LoopServer& operator=(const LoopServer&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string url(const std::string& path) const { return base() + path; }

    void set(const std::string& path, Route r) {
        std::lock_guard<std::mutex> l(m_);
        routes_[path] = std::move(r);
    }
    void set_body(const std::string& path, std::string body, int status = 200) {
        Route r;
        r.body = std::move(body);
        r.status = status;
        set(path, std::move(r));
    }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> l(m_);
        return log_;
    }
    std::vector<Request> requests_for(const std::string& path) const {
        std::vector<Request> out;
        // requests() returns a copy, so the filtering runs without the lock.
        for (auto& r : requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    void clear_log() {
        std::lock_guard<std::mutex> l(m_);
        log_.clear();
    }

private:
    void loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            serve(c);
            ::close(c);
        }
    }

    static bool send_all(int c, const char* p, std::size_t n) {
        while (n > 0) {
            // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error return; otherwise SIGPIPE would end the test process.
            ssize_t w = ::send(c, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void serve(int c) {
        std::string head;
        char buf[4096];
        // The head may come in several pieces, so reading goes on to the blank line that ends it.
        // A client that leaves earlier gets no answer and is not logged.
        while (head.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        Request req;
        // In "GET /app.zip HTTP/1.1" the path is what stands between the first two spaces.
        std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
        req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t at = head.find("\r\n");
        // at stands on the line break before the next header. It starts at the end of the request
        // line, which is thus skipped, and the walk ends at the closing blank line.
        while (at != std::string::npos && at + 2 < head.size()) {
            std::size_t end = head.find("\r\n", at + 2);
            std::string line = head.substr(at + 2, end - at - 2);
            at = end;
            if (line.size() > 6 && strncasecmp(line.c_str(), "range:", 6) == 0) {
                std::string v = line.substr(6);
                while (!v.empty() && v[0] == ' ') v.erase(0, 1);
                req.range = v;
            }
        }
        Route r;
        bool found = false;
        {
            std::lock_guard<std::mutex> l(m_);
            // Logged before the lookup, so requests answered with 404 are in the log too.
            log_.push_back(req);
            auto it = routes_.find(req.path);
            if (it != routes_.end()) {
                r = it->second;
                found = true;
            }
        }
        if (!found) {
            r.status = 404;
            r.body = "not found";
        }
        std::size_t from = 0;
        int status = r.status;
        // For a body of 10 bytes, "bytes=4-" gives from = 4, status 206, a length of 6 and
        // "Content-Range: bytes 4-9/10". Reading the number stops at the dash, and the answer runs
        // to the end of the body. A route with ranges off, or with a status other than 200,
        // ignores the header.
        if (status == 200 && r.ranges && req.range && req.range->rfind("bytes=", 0) == 0) {
            from = std::stoull(req.range->substr(6));
            // Starting at 10 in a body of 10 leaves nothing to send, so the answer is 416 with an
            // empty body.
            if (from >= r.body.size()) {
                status = 416;
                r.body.clear();
                from = 0;
            } else {
                status = 206;
            }
        }
        std::size_t len = r.body.size() - from;
        std::string h = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(len) +
                        "\r\nConnection: close\r\n";
        if (status == 206)
            h += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(r.body.size() - 1) + "/" +
                 std::to_string(r.body.size()) + "\r\n";
        h += "\r\n";
        if (!send_all(c, h.data(), h.size())) return;
        std::size_t send_len = len;
        // The header has already promised len bytes. With 10 bytes, from = 4 and cut_at = 6, it
        // announced 6 but only 2 are sent; a cut at or before from sends none.
        if (r.cut_at) send_len = std::min(len, *r.cut_at > from ? *r.cut_at - from : 0);
        send_all(c, r.body.data() + from, send_len);
        if (r.cut_at) ::shutdown(c, SHUT_RDWR);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Mutable so that the const readers of the log can lock it.
    mutable std::mutex m_;
    std::map<std::string, Route> routes_;
    std::vector<Request> log_;
};

}  // namespace qm::test
