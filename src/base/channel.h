// Unbounded channel for workers: many senders, one receiver, sends never block.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

// Wakes the window from any thread after a worker sent something; may be empty.
using Repaint = std::function<void()>;

inline void request_repaint(const Repaint& repaint) {
    if (repaint) repaint();
}

namespace detail {

template <class T>
struct ChannelCore {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
};

}  // namespace detail

// What a non-blocking receive found.
enum class RecvState { Message, Empty, Closed };

template <class T>
struct TryRecv {
    RecvState state = RecvState::Empty;
    std::optional<T> value;  // set only for Message

    bool has_message() const { return state == RecvState::Message; }
    bool closed() const { return state == RecvState::Closed; }
};

template <class T>
class Receiver;

// Sending end. Copying it makes another sender; the channel is closed once
// every sender is gone (and then the receiver sees Closed after the queue drains).
template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : core_(o.core_) { attach(); }
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(const Sender& o) {
        if (this != &o) {
            Sender tmp(o);
            swap(tmp);
        }
        return *this;
    }
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value. False (value dropped) once the receiver is gone or
    // this sender is empty.
    bool send(T value) const {
        if (!core_) return false;
        {
            std::lock_guard<std::mutex> lock(core_->m);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->cv.notify_one();
        return true;
    }

    bool valid() const { return static_cast<bool>(core_); }

    // Drops this sender early (same as destroying it).
    void reset() { release(); }

    void swap(Sender& o) noexcept { core_.swap(o.core_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }

    void attach() {
        if (!core_) return;
        std::lock_guard<std::mutex> lock(core_->m);
        ++core_->senders;
    }
    void release() {
        if (!core_) return;
        bool last = false;
        {
            std::lock_guard<std::mutex> lock(core_->m);
            last = --core_->senders == 0;
        }
        if (last) core_->cv.notify_all();
        core_.reset();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Receiving end; move-only. Destroying it makes every later send fail and
// frees what is still queued.
template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Never blocks.
    TryRecv<T> try_recv() {
        TryRecv<T> r;
        if (!core_) {
            r.state = RecvState::Closed;
            return r;
        }
        std::lock_guard<std::mutex> lock(core_->m);
        if (!core_->queue.empty()) {
            r.state = RecvState::Message;
            r.value.emplace(std::move(core_->queue.front()));
            core_->queue.pop_front();
        } else {
            r.state = core_->senders == 0 ? RecvState::Closed : RecvState::Empty;
        }
        return r;
    }

    // Blocks until a message arrives; nothing once the channel is closed and empty.
    std::optional<T> recv() {
        if (!core_) return std::nullopt;
        std::unique_lock<std::mutex> lock(core_->m);
        core_->cv.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked();
    }

    // Like recv, but gives up after the timeout (nothing on timeout or close).
    template <class Rep, class Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!core_) return std::nullopt;
        std::unique_lock<std::mutex> lock(core_->m);
        core_->cv.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked();
    }

    bool valid() const { return static_cast<bool>(core_); }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

    std::optional<T> pop_locked() {
        if (core_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(core_->queue.front()));
        core_->queue.pop_front();
        return v;
    }

    void release() {
        if (!core_) return;
        std::deque<T> dropped;
        {
            std::lock_guard<std::mutex> lock(core_->m);
            core_->receiver_alive = false;
            dropped.swap(core_->queue);
        }
        core_.reset();
        // `dropped` is destroyed here, outside the lock.
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace qm
