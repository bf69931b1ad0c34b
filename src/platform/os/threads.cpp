#include "platform/os/threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace qm::threads {

namespace {

std::size_t page_size() {
    static const std::size_t n = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return n;
}

// Stacks of ended threads, ready for the next ones. Past a few dozen they go back to the system.
struct StackCache {
    std::mutex lock;
    std::vector<void*> free;
};

StackCache& cache() {
    static StackCache* c = new StackCache;  // never destroyed: threads may end during exit
    return *c;
}

constexpr std::size_t kKept = 64;

// The mapping's start; the usable stack is above one guard page.
void* take_stack() {
    {
        std::lock_guard g(cache().lock);
        if (!cache().free.empty()) {
            void* s = cache().free.back();
            cache().free.pop_back();
            return s;
        }
    }
    const std::size_t guard = page_size();
    void* m = mmap(nullptr, guard + kStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "thread stack");
    if (mprotect(m, guard, PROT_NONE) != 0) {
        const int e = errno;
        munmap(m, guard + kStackBytes);
        throw std::system_error(e, std::generic_category(), "thread stack guard");
    }
    return m;
}

void give_back(void* s) noexcept {
    {
        std::lock_guard g(cache().lock);
        if (cache().free.size() < kKept) {
            try {
                cache().free.push_back(s);
                return;
            } catch (...) {
            }
        }
    }
    munmap(s, page_size() + kStackBytes);
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// An exception that leaves the body ends the program, as for std::thread.
void* run(void* arg) noexcept {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
}

}  // namespace

Thread::Thread(std::function<void()> body) {
    void* s = take_stack();
    auto* f = new (std::nothrow) std::function<void()>(std::move(body));
    if (!f) {
        give_back(s);
        throw std::system_error(ENOMEM, std::generic_category(), "thread");
    }
    pthread_attr_t attr;
    int e = pthread_attr_init(&attr);
    if (e == 0) e = pthread_attr_setstack(&attr, static_cast<char*>(s) + page_size(), kStackBytes);
    if (e == 0) e = pthread_create(&id_, &attr, run, f);
    pthread_attr_destroy(&attr);
    if (e != 0) {
        delete f;
        give_back(s);
        throw std::system_error(e, std::generic_category(), "thread");
    }
    stack_ = s;
    body_ = f;
}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_), stack_(std::exchange(other.stack_, nullptr)), body_(std::exchange(other.body_, nullptr)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
    if (this != &other) {
        join();
        id_ = other.id_;
        stack_ = std::exchange(other.stack_, nullptr);
        body_ = std::exchange(other.body_, nullptr);
    }
    return *this;
}

Thread::~Thread() { join(); }

void Thread::join() noexcept {
    if (!stack_) return;
    // A thread that has just ended is gone within microseconds; sleeping instead would wait for
    // this processor to be woken, which on a virtual machine takes far longer.
    bool done = false;
    for (int k = 0; k < 20000 && !done; ++k) {
        done = pthread_tryjoin_np(id_, nullptr) == 0;
        if (!done) spin_pause();
    }
    if (!done) pthread_join(id_, nullptr);
    delete body_;
    give_back(stack_);
    stack_ = nullptr;
    body_ = nullptr;
}

}  // namespace qm::threads
