// A tiny scripted HTTP server on the loopback interface for the service client's tests.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

// Runs a small HTTP server on a loopback port, so client tests can script replies and look at the
// requests that arrived. The constructor opens the socket and starts one thread; that thread
// accepts a connection, reads one request, calls the handler, records the request and sends the
// reply. Connections are served one after another, so a delayed reply also holds up the next
// client. The test thread reads the record through requests() and wait_for(), which share a mutex
// with the server thread.
struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
};

struct Reply {
    int status = 200;
    std::string body;
    int delay_ms = 0;
    std::vector<std::string> headers;  // extra header lines

    // Not explicit, so a handler can return a braced list with just the leading values.
    Reply(int s = 200, std::string b = "", int delay = 0, std::vector<std::string> h = {})
        : status(s), body(std::move(b)), delay_ms(delay), headers(std::move(h)) {}
};

class TestServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    // The zeroed address asks for port 0, so the system picks a free one and getsockname reports
    // it. The thread starts last, when the socket and all members are ready.
    explicit TestServer(Handler handler) : handler_(std::move(handler)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
    // The thread must end before the descriptor is closed, as it still polls and accepts on it.
    ~TestServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> lock(m_);
        return requests_;
    }
    // Waits until at least n requests were answered.
    bool wait_for(std::size_t n, int ms = 10000) const {
        for (int i = 0; i < ms / 5; ++i) {
            if (requests().size() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit lets the loop look at stop_ again when no client connects.
            if (::poll(&p, 1, 20) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            serve(c);
            ::close(c);
        }
    }

    void serve(int c) {
        std::string data;
        char buf[65536];
        std::size_t head_end = std::string::npos;
        // The head may arrive in several pieces, so the search covers everything received so far.
        while (head_end == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            data.append(buf, n);
            head_end = data.find("\r\n\r\n");
        }
        Request r;
        std::string head = data.substr(0, head_end);
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        // For "GET /api/me HTTP/1.1" the spaces are at 3 and 11, so the path is 11 - 3 - 1 = 7
        // characters from position 4.
        r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
        while (pos < head.size()) {
            std::size_t e = head.find("\r\n", pos);
            // The last header line has no line break of its own, because head was cut before the
            // blank line.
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
        std::size_t want = r.has("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        // Bytes of the body may have come with the head; the 4 skips the blank line's "\r\n\r\n".
        r.body = data.substr(head_end + 4);
        while (r.body.size() < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            r.body.append(buf, n);
        }
        // Runs on the server thread and outside the lock, so a handler must guard data it shares
        // with the test.
        Reply reply = handler_(r);
        {
            // Recorded before the reply leaves, so a client that has its answer sees the request.
            std::lock_guard<std::mutex> lock(m_);
            requests_.push_back(r);
        }
        if (reply.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Whatever\r\nContent-Length: " +
                          std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& h : reply.headers) out += h + "\r\n";
        out += "\r\n" + reply.body;
        std::size_t sent = 0;
        while (sent < out.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that hung up into an error instead of a SIGPIPE that would end the test process.
            ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
        }
    }

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<Request> requests_;
};

// A loopback port with nothing listening on it.
inline std::string dead_base() {
    // Binding finds a free port, and since listen is not called, connections to it are refused.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

}  // namespace qm::testing
