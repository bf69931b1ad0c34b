// A tiny HTTP/1.1 server on 127.0.0.1 for the installer tests: fixed routes, Range support and
// switches for the faults a download meets (no range, cut connection, any status).
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_listener.h"

namespace qm::test {

// Serves each connection in serve(), which reads the request head, logs it, waits while that path
// is held, then copies the route and sends the reply whole or as a range. Tests steer it from
// their own thread by setting routes, holding or releasing answers and reading the log. One mutex
// guards the state both sides share, and one condition variable announces both arrivals and
// releases. Call hold() before the request it is meant to stop.
class LoopServer {
public:
    struct Route {
        std::string body;
        int status = 200;
        bool ranges = true;                // answer "Range" with 206
        std::optional<std::size_t> cut_at; // close after this many body bytes
        // Stop after this many body bytes until release() (up to a minute), as a slow server does.
        std::optional<std::size_t> pause_at;
    };
    struct Request {
        std::string path;
        std::optional<std::string> range;  // the Range header's value
    };

    LoopServer() = default;
    LoopServer(const LoopServer&) = delete;
    LoopServer& operator=(const LoopServer&) = delete;

    int port() const { return listener_.port(); }
    std::string base() const { return listener_.base(); }
    std::string url(const std::string& path) const { return base() + path; }

    void set(const std::string& path, Route r) {
        std::lock_guard<std::mutex> l(m_);
        routes_[path] = std::move(r);
    }
    // Starts from a fresh Route, so a cut, pause or range switch set earlier for this path is
    // gone.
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
    // Filters the copy that requests() returns. It must not lock m_ itself, since requests() does
    // and the mutex is not recursive.
    std::vector<Request> requests_for(const std::string& path) const {
        std::vector<Request> out;
        for (auto& r : requests())
            if (r.path == path) out.push_back(r);
        return out;
    }
    void clear_log() {
        std::lock_guard<std::mutex> l(m_);
        log_.clear();
    }

    // Requests for `path` wait (up to a minute) until release(), so a test can act while a
    // download is under way.
    void hold(const std::string& path) {
        std::lock_guard<std::mutex> l(m_);
        held_ = path;
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m_);
            held_.reset();
            ++released_;
        }
        cv_.notify_all();
    }
    // Waits until a request for `path` has arrived.
    bool wait_for_request(const std::string& path, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> l(m_);
        // Searches the whole log, so an earlier request satisfies it at once unless clear_log()
        // came between. A held request counts too, because serve() logs it before waiting.
        return cv_.wait_for(l, limit, [&] {
            return std::any_of(log_.begin(), log_.end(), [&](const Request& r) { return r.path == path; });
        });
    }

private:
    void serve(int c) {
        auto head = loopback::read_head(c);
        if (!head) return;
        Request req;
        req.path = head->path;
        if (auto it = head->headers.find("range"); it != head->headers.end() && !it->second.empty())
            req.range = it->second;
        Route r;
        bool found = false;
        {
            std::unique_lock<std::mutex> l(m_);
            log_.push_back(req);
            cv_.notify_all();
            cv_.wait_for(l, std::chrono::seconds(60), [&] { return held_ != req.path; });
            auto it = routes_.find(req.path);
            if (it != routes_.end()) {
                // A copy, so the body stays valid once the lock is gone, even if set() replaces
                // the route during the send.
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
        if (status == 200 && r.ranges && req.range && req.range->rfind("bytes=", 0) == 0) {
            // For "bytes=100-" the number ends at the dash, so from is 100. A body of 1000 bytes
            // then gives a length of 900 and the range 100-999/1000.
            from = std::stoull(req.range->substr(6));
            // Equality counts: a client that already has 1000 of 1000 bytes gets 416 with an empty
            // body.
            if (from >= r.body.size()) {
                status = 416;
                r.body.clear();
                from = 0;
            } else {
                status = 206;
            }
        }
        std::size_t len = r.body.size() - from;
        std::vector<std::string> extra;
        if (status == 206)
            extra.push_back("Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(r.body.size() - 1) +
                            "/" + std::to_string(r.body.size()));
        if (!loopback::send_all(c, loopback::reply_head(status, len, extra))) return;
        std::size_t send_len = len;
        // The head has already promised len bytes, so sending fewer shows the client a broken
        // transfer. cut_at counts from the start of the body: 500 with from at 100 sends 400
        // bytes, and a cut at or before from sends none.
        if (r.cut_at) send_len = std::min(len, *r.cut_at > from ? *r.cut_at - from : 0);
        if (r.pause_at && *r.pause_at > from && *r.pause_at - from < send_len) {
            std::size_t first = *r.pause_at - from;
            if (!loopback::send_all(c, r.body.data() + from, first)) return;
            std::unique_lock<std::mutex> l(m_);
            // Noted after the first bytes went out, so it takes a later release() to end the
            // pause.
            const uint64_t seen = released_;
            cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_ != seen; });
            from += first;
            send_len -= first;
        }
        loopback::send_all(c, r.body.data() + from, send_len);
        if (r.cut_at) ::shutdown(c, SHUT_RDWR);
    }

    mutable std::mutex m_;
    std::map<std::string, Route> routes_;
    std::vector<Request> log_;
    std::optional<std::string> held_;
    uint64_t released_ = 0;
    std::condition_variable cv_;
    // Being last also means it is built last, so serve() finds the members above ready.
    loopback::Listener listener_{[this](int c) { serve(c); }};  // last: stops before the rest goes
};

}  // namespace qm::test
