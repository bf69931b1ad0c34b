// A tiny scripted HTTP server on the loopback interface for the service client's tests.
#pragma once
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace qm::testing {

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

    Reply(int s = 200, std::string b = "", int delay = 0, std::vector<std::string> h = {})
        : status(s), body(std::move(b)), delay_ms(delay), headers(std::move(h)) {}
};

class TestServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    explicit TestServer(Handler handler) : handler_(std::move(handler)) {}

    std::string base() const { return listener_.base(); }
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
    void serve(int c) {
        auto head = loopback::read_head(c);
        if (!head) return;
        Request r;
        r.method = std::move(head->method);
        r.path = std::move(head->path);
        r.headers = std::move(head->headers);
        r.body = std::move(head->rest);
        std::size_t want = r.has("content-length") ? std::stoul(r.headers["content-length"]) : 0;
        loopback::read_body(c, r.body, want);
        Reply reply = handler_(r);
        {
            // Recorded before the reply leaves, so a client that has its answer sees the request.
            std::lock_guard<std::mutex> lock(m_);
            requests_.push_back(r);
        }
        if (reply.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delay_ms));
        loopback::send_all(c, loopback::reply_head(reply.status, reply.body.size(), reply.headers) + reply.body);
    }

    Handler handler_;
    mutable std::mutex m_;
    std::vector<Request> requests_;
    loopback::Listener listener_{[this](int c) { serve(c); }};  // last: stops before the rest goes
};

// A loopback port with nothing listening on it.
inline std::string dead_base() {
    int port = 0;
    int fd = loopback::bind_any_port(port);
    ::close(fd);
    return loopback::base_for(port);
}

}  // namespace qm::testing
