// The engine process: finding the engine, its command lines and environment, and its output lines.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "engine/runner.h"
#include "platform/fd.h"
#include "platform/text.h"

namespace qm {

namespace {

const char* const engine_rel = "engine/engine.py";

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string os_text(int err) { return std::strerror(err); }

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

}  // namespace

std::vector<fs::path> ancestor_dirs(const fs::path& path) {
    std::vector<fs::path> out;
    fs::path p = path;
    out.push_back(p);
    for (;;) {
        fs::path parent = p.parent_path();
        if (parent == p || parent.empty()) break;
        out.push_back(parent);
        p = parent;
    }
    return out;
}

std::optional<fs::path> find_engine_root_from(const std::optional<fs::path>& exe, const std::optional<fs::path>& cwd) {
    for (const auto* start : {&exe, &cwd}) {
        if (!*start) continue;
        for (const fs::path& dir : ancestor_dirs(**start))
            if (path_exists(dir / engine_rel)) return dir;
    }
    return std::nullopt;
}

std::optional<fs::path> find_engine_root() {
    std::optional<fs::path> cwd;
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (!ec) cwd = here;
    return find_engine_root_from(process::executable_path(), cwd);
}

std::optional<fs::path> installed_dir() {
    auto exe = process::executable_path();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    fs::path dir = exe->parent_path();
    if (!path_exists(dir / engine_rel)) return std::nullopt;
    return dir;
}

process::Command python_command(const fs::path& root) {
    process::Command cmd;
    fs::path installed = root / "runtime/python/bin/python3";
    if (path_exists(installed)) {
        cmd.program = installed;
        cmd.set_env("PYTHONPATH", (root / "runtime/torch").string());
        cmd.set_env("PYTHONNOUSERSITE", "1");
        cmd.remove_env("PYTHONHOME");
        cmd.set_env("TESSARY_MODEL", (root / "runtime/model/DA3METRIC-LARGE").string());
        cmd.set_env("HF_HUB_OFFLINE", "1");
        cmd.set_env("PYTHONDONTWRITEBYTECODE", "1");
    } else {
        cmd.program = root / "engine/.venv/bin/python";
    }
    return cmd;
}

uint8_t job_kind_number(const JobKind& kind) { return static_cast<uint8_t>(kind.index()); }

const char* job_command_word(const JobKind& kind) {
    static const char* const words[] = {"prepare", "color", "maps", "export"};
    return words[kind.index()];
}

std::string format_exposure(float stops) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(stops));
    return buf;
}

std::string format_gain(float gain) {
    char buf[128];
    auto r = std::to_chars(buf, buf + sizeof buf, gain, std::chars_format::fixed);
    if (r.ec != std::errc()) return "0";
    return std::string(buf, r.ptr);
}

std::vector<std::string> engine_arguments(const fs::path& root, const fs::path& photo, const fs::path& work,
                                          const JobKind& kind) {
    std::vector<std::string> args{(root / engine_rel).string(), job_command_word(kind), photo.string(), work.string()};
    if (const auto* m = std::get_if<job::Maps>(&kind)) {
        if (m->translucency) args.push_back("--translucency");
        if (m->denoise) args.push_back("--denoise");
        if (!m->only.empty()) {
            std::string joined;
            for (std::size_t i = 0; i < m->only.size(); ++i) {
                if (i) joined += ',';
                joined += m->only[i];
            }
            args.push_back("--only");
            args.push_back(joined);
        }
        if (!m->note.empty()) {
            args.push_back("--note");
            args.push_back(m->note);
        }
    } else if (const auto* e = std::get_if<job::Export>(&kind)) {
        args.push_back(e->layers.string());
        args.push_back(e->out.string());
        args.push_back("--exposure=" + format_exposure(e->exposure));
        args.push_back("--white=" + format_gain(e->white[0]) + "," + format_gain(e->white[1]) + "," +
                       format_gain(e->white[2]));
    }
    return args;
}

void LineProtocol::line(std::string_view text) {
    auto space = text.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view word = text.substr(0, space);
    std::string rest(text.substr(space + 1));
    if (word == "PROGRESS") {
        if (sink_) sink_(std::move(rest));
    } else if (word == "ERROR") {
        error_ = std::move(rest);
    } else if (word == "DONE") {
        done_ = std::move(rest);
    }
}

Result<std::string> LineProtocol::result() const {
    if (error_) return Err{*error_};
    if (done_) return *done_;
    return Err{engine_stopped_text};
}

void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    char buf[8192];
    std::string pending;
    auto emit = [&](std::string_view l) {
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!text::is_valid_utf8(l)) return false;
        on_line(l);
        return true;
    };
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            auto nl = pending.find('\n', start);
            if (nl == std::string::npos) break;
            if (!emit(std::string_view(pending).substr(start, nl - start))) return;
            start = nl + 1;
        }
        pending.erase(0, start);
    }
    if (!pending.empty()) emit(pending);
}

Result<std::string> run_engine_job(const std::optional<fs::path>& root, const fs::path& photo, const fs::path& work,
                                   const JobKind& kind, const std::optional<ServicePair>& credentials,
                                   const ProgressSink& progress) {
    if (!root) return Err{engine_missing_text};
    process::Command cmd = python_command(*root);
    cmd.args = engine_arguments(*root, photo, work, kind);
    if (std::holds_alternative<job::Maps>(kind) && credentials) {
        cmd.set_env("TESSARY_SERVER", credentials->first);
        cmd.set_env("TESSARY_KEY", credentials->second);
        cmd.set_env("TESSARY_VERSION", "0.2.0");
    } else {
        cmd.remove_env("TESSARY_SERVER");
        cmd.remove_env("TESSARY_KEY");
    }
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return Err{ec.message()};
    std::string log_path = (work / "engine.log").string();
    UniqueFd log(::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (log.get() < 0) return Err{os_text(errno)};
    cmd.set_env("HF_HUB_DISABLE_SYMLINKS_WARNING", "1");

    process::Stdio stdio;
    stdio.pipe_stdout = true;
    stdio.stderr_fd = log.get();
    Result<process::Child> child = process::spawn(cmd, stdio);
    if (!child)
        return Err{"The engine could not be started (" + child.error() + "). Installing the app again repairs it."};
    log.reset();

    LineProtocol protocol(progress);
    {
        UniqueFd out(child->stdout_fd);
        read_lines(out.get(), [&](std::string_view l) { protocol.line(l); });
    }
    process::wait_child(child->pid);
    if (const auto* e = std::get_if<job::Export>(&kind)) fs::remove(e->layers, ec);
    return protocol.result();
}

Result<std::string> run_engine_command(const fs::path& photo, const fs::path& work, const JobKind& kind,
                                       const std::optional<ServicePair>& credentials, const ProgressSink& progress) {
    return run_engine_job(find_engine_root(), photo, work, kind, credentials, progress);
}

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
                                                  const fs::path& photo, uint32_t size) {
    if (!root) return std::nullopt;
    uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
    fs::path out = data_dir / "thumbs" / (thumb_key(photo, size, tid) + ".part.jpg");
    std::error_code ec;
    if (!out.has_parent_path()) return std::nullopt;
    fs::create_directories(out.parent_path(), ec);
    if (ec) return std::nullopt;
    process::Command cmd = python_command(*root);
    cmd.args = {(*root / engine_rel).string(), "thumb", photo.string(), out.string(), std::to_string(size)};
    Result<process::Child> child = process::spawn(cmd, process::Stdio{});
    if (child) process::wait_child(child->pid);
    std::optional<picture::Image> img = decode_jpeg_file(out, 4);
    fs::remove(out, ec);
    return img;
}

std::optional<picture::Image> engine_thumbnail(const fs::path& photo, uint32_t size) {
    return engine_thumbnail_in(find_engine_root(), app_data_dir(), photo, size);
}

}  // namespace qm
