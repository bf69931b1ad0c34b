// The engine's thumbnail run with a time limit: a hung interpreter must not hold a worker forever.
#include "engine/thumbnail.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/engine_process.h"
#include "model/paths.h"
#include "platform/os/fd.h"
#include "platform/os/files.h"

namespace qm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// SipHash-1-3 with both keys zero, fed in pieces.
class SipHash13 {
public:
    void write(const void* data, std::size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            tail_ |= uint64_t(p[i]) << (8 * ntail_);
            ++len_;
            if (++ntail_ == 8) {
                block(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
    }
    uint64_t finish() {
        uint64_t b = tail_ | (uint64_t(len_ & 0xff) << 56);
        block(b);
        v2_ ^= 0xff;
        for (int i = 0; i < 3; ++i) round();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

private:
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void round() {
        v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
        v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
        v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
        v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
    }
    void block(uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
    }
    uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL;
    uint64_t v2_ = 0x6c7967656e657261ULL, v3_ = 0x7465646279746573ULL;
    uint64_t tail_ = 0;
    int ntail_ = 0;
    uint64_t len_ = 0;
};

// Whether the run ended before the deadline (not reaped yet either way).
bool ended_by(pid_t pid, Clock::time_point deadline) {
    UniqueFd exit_fd(process::exit_notifier(pid));
    for (;;) {
        if (process::has_exited(pid)) return true;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (exit_fd.get() >= 0) {
            pollfd p{exit_fd.get(), POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        } else {
            // No exit descriptor: look every 20 ms.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
}

}  // namespace

std::string thumb_key(const fs::path& path, uint32_t a, uint64_t b) {
    SipHash13 h;
    for (const fs::path& part : path) {
        std::string s = part.string();
        if (s.empty()) continue;  // a trailing separator does not change the path
        h.write(s.data(), s.size());
        uint8_t sep = 0xff;
        h.write(&sep, 1);
    }
    uint8_t bytes[12];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(a >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<uint8_t>(b >> (8 * i));
    h.write(bytes, sizeof bytes);
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h.finish()));
    return out;
}

std::optional<picture::Image> engine_thumbnail_in(const std::optional<fs::path>& root, const fs::path& data_dir,
                                                  const fs::path& photo, uint32_t size, double limit_s) {
    if (!root) return std::nullopt;
    // The thread in the name: two workers may make the same photo's thumbnail at once; a random
    // part so that no file put there beforehand (or left by a killed run) is taken for the output.
    uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    fs::path out = data_dir / "thumbs" / (thumb_key(photo, size, tid) + "." + files::random_part() + ".part.jpg");
    if (!files::make_dirs(out.parent_path())) return std::nullopt;
    process::Command cmd = python_command(*root);
    cmd.args = {(*root / "engine/engine.py").string(), "thumb", photo.string(), out.string(), std::to_string(size)};
    // Started as an engine process, so that closing the program ends it too.
    auto child = spawn_engine_process(cmd, process::Stdio{});
    if (!child) return std::nullopt;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_s));
    bool in_time = ended_by(child->pid, deadline);
    // The whole group: what the engine started itself must not outlive the run.
    if (!in_time) ::killpg(child->pid, SIGKILL);
    process::wait_child(child->pid);
    engine_process_reaped(child->pid);
    std::optional<picture::Image> img;
    if (in_time)
        if (auto bytes = files::read_all_limited(out, 64u << 20))
            if (auto d = picture::decode(*bytes, "jpg")) img = picture::to_rgba(std::move(*d));
    std::error_code ec;
    fs::remove(out, ec);
    return img;
}

std::optional<picture::Image> engine_thumbnail(const fs::path& photo, uint32_t size) {
    return engine_thumbnail_in(find_engine_root(), app_data_dir(), photo, size,
                               size > 400 ? engine_large_limit_s : engine_thumb_limit_s);
}

}  // namespace qm
