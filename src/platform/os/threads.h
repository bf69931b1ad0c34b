// Short-lived threads that start and end without mapping or giving back memory: their stacks are
// kept for the next thread. On a virtual machine a fresh stack (map, first touches, and the page
// return when the thread ends, which flushes every processor's address cache) costs more than a
// millisecond of work spread over eight threads.
#pragma once

#include <functional>

#include <pthread.h>

namespace qm::threads {

class Thread {
public:
    Thread() noexcept = default;
    // Runs `body` on a new thread; throws std::system_error when the system gives none.
    explicit Thread(std::function<void()> body);
    Thread(Thread&& other) noexcept;
    Thread& operator=(Thread&& other) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread();  // joins

    bool joinable() const noexcept { return stack_ != nullptr; }
    void join() noexcept;

private:
    pthread_t id_{};
    void* stack_ = nullptr;  // owned while the thread runs, back to the cache once joined
    std::function<void()>* body_ = nullptr;
};

// Bytes of each kept stack (without its guard page).
inline constexpr std::size_t kStackBytes = 512 << 10;

}  // namespace qm::threads
