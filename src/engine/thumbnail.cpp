// The engine's thumbnail run with a time limit: a hung interpreter must not hold a worker forever.
#include "engine/thumbnail.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "engine/engine_process.h"
#include "model/model.h"
#include "platform/os/files.h"

namespace qm {

std::optional<picture::Image> engine_thumbnail_limited_in(const std::optional<fs::path>& root,
                                                          const fs::path& data_dir, const fs::path& photo,
                                                          uint32_t size, double limit_s) {
    if (!root) return std::nullopt;
    uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    fs::path out = data_dir / "thumbs" / (thumb_key(photo, size, tid) + ".part.jpg");
    if (!files::make_dirs(out.parent_path())) return std::nullopt;
    process::Command cmd = python_command(*root);
    cmd.args = {(*root / "engine/engine.py").string(), "thumb", photo.string(), out.string(), std::to_string(size)};
    // Known to the engine runner, so that closing the program ends it too.
    auto child = spawn_engine_process(cmd, process::Stdio{});
    if (!child) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
    int status = 0;
    bool done = false;
    while (!done) {
        pid_t r = ::waitpid(child->pid, &status, WNOHANG);
        if (r == child->pid || (r < 0 && errno != EINTR)) {
            done = true;
            engine_process_reaped(child->pid);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            // The whole group: what the engine started itself must not outlive the run.
            ::kill(-child->pid, SIGKILL);
            while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
            }
            engine_process_reaped(child->pid);
            std::error_code ec;
            fs::remove(out, ec);
            return std::nullopt;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::optional<picture::Image> img;
    if (auto bytes = files::read_all_limited(out, 64u << 20))
        if (auto d = picture::decode(*bytes, "jpg")) img = picture::to_rgba(std::move(*d));
    std::error_code ec;
    fs::remove(out, ec);
    return img;
}

std::optional<picture::Image> engine_thumbnail_limited(const fs::path& photo, uint32_t size) {
    return engine_thumbnail_limited_in(find_engine_root(), app_data_dir(), photo, size,
                                       size > 400 ? engine_large_limit_s : engine_thumb_limit_s);
}

}  // namespace qm
