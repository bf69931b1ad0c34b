// The engine process: finding the engine, its command lines and environment, and its output lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "engine/engine_process.h"
#include "model/edit_file.h"
#include "model/working_copy.h"
#include "platform/os/fd.h"
#include "platform/os/files.h"
#include "platform/os/text.h"

namespace qm {

namespace {

const char* const engine_rel = "engine/engine.py";

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string os_text(int err) { return std::strerror(err); }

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

std::string printable_text(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

void LineProtocol::line(std::string_view text) {
    auto space = text.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view word = text.substr(0, space);
    std::string_view rest = text.substr(space + 1);
    if (word == "PROGRESS") {
        if (sink_) sink_(printable_text(rest));
    } else if (word == "ERROR") {
        error_ = printable_text(rest);
    } else if (word == "DONE") {
        done_ = printable_text(rest);
    }
}

Result<std::string> LineProtocol::result() const {
    if (error_) return Err{*error_};
    if (done_) return *done_;
    return Err{engine_stopped_text};
}

namespace {

// The length of `s` without an unfinished UTF-8 sequence at its end.
std::size_t whole_chars(std::string_view s) {
    std::size_t i = s.size(), back = 0;
    while (i > 0 && back < 3 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i, ++back;
    if (i == 0) return s.size();
    auto lead = static_cast<unsigned char>(s[i - 1]);
    std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return s.size() - (i - 1) < need ? i - 1 : s.size();
}

}  // namespace

bool LineSplitter::emit(std::string_view l, bool capped, const OnLine& on_line) {
    if (capped)
        l = l.substr(0, whole_chars(l));
    else if (!l.empty() && l.back() == '\r')
        l.remove_suffix(1);
    if (!text::is_valid_utf8(l)) {
        stopped_ = true;
        return false;
    }
    on_line(l);
    return true;
}

bool LineSplitter::feed(std::string_view data, const OnLine& on_line) {
    std::size_t pos = 0;
    while (!stopped_ && pos < data.size()) {
        const void* hit = std::memchr(data.data() + pos, '\n', data.size() - pos);
        std::size_t end = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - data.data()) : data.size();
        std::string_view piece = data.substr(pos, end - pos);
        pos = end + 1;
        if (hit && pending_.empty() && !capped_ && piece.size() <= cap_) {
            emit(piece, false, on_line);  // a whole line inside this read: no copy
            continue;
        }
        if (!capped_) {
            std::size_t room = cap_ - pending_.size();
            if (piece.size() > room) {
                pending_.append(piece.substr(0, room));
                capped_ = true;
            } else {
                pending_.append(piece);
            }
        }
        if (!hit) break;
        emit(pending_, capped_, on_line);
        pending_.clear();
        capped_ = false;
    }
    return !stopped_;
}

void LineSplitter::finish(const OnLine& on_line) {
    if (!stopped_ && (!pending_.empty() || capped_)) emit(pending_, capped_, on_line);
    pending_.clear();
    capped_ = false;
}

void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
    char buf[8192];
    LineSplitter lines;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line)) return;
    }
    lines.finish(on_line);
}

void CappedLog::put(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a full disk loses the log, not the job
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void CappedLog::write(std::string_view bytes) {
    if (head_ < part_) {
        std::size_t n = std::min(bytes.size(), part_ - head_);
        put(bytes.substr(0, n));
        head_ += n;
        bytes.remove_prefix(n);
    }
    if (bytes.empty()) return;
    tail_.append(bytes);
    // Trimmed only when twice the size, so each byte is moved about once.
    if (tail_.size() > 2 * part_) {
        std::size_t cut = tail_.size() - part_;
        dropped_ += cut;
        tail_.erase(0, cut);
    }
}

void CappedLog::finish() {
    if (tail_.size() > part_) {
        std::size_t cut = tail_.size() - part_;
        dropped_ += cut;
        tail_.erase(0, cut);
    }
    if (dropped_ > 0)
        put("\n[... " + std::to_string(dropped_) + " bytes of the engine's output left out here ...]\n");
    put(tail_);
    tail_.clear();
    tail_.shrink_to_fit();
}

namespace {

// Every engine process this program runs, by process group, so that they can be ended at exit.
// Each run also carries a mark in its environment, which whatever it starts inherits: after a
// group is left (setsid) or its engine has ended, the mark still tells its processes apart from
// others below this program, such as a web browser the user opened.
struct EngineRun {
    uint64_t serial = 0;
    bool kept = false;      // an export or maps run, which a first close lets finish
    bool silent = false;    // reported silent and not heard from since
    bool handing = false;   // the program is ending: its reader is to hand it over
    bool handed = false;    // a process of its own reads it now (see carry_on)
};

struct EngineGroups {
    std::mutex m;
    std::condition_variable gone;
    std::map<pid_t, EngineRun> running;
    uint64_t next_serial = 1;
    bool finishing = false;  // only kept runs may start
    bool closing = false;    // none may start
    // Readable once the program ends: wakes every reader, so that kept runs are handed over.
    int ending = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

EngineGroups& engine_groups() {
    static auto* groups = new EngineGroups;  // never destroyed: detached workers may still use it
    return *groups;
}

const char* const run_mark = "TESSARY_ENGINE_RUN";

// What a first close lets finish: the user's export and charged maps. Prepare, colour and
// thumbnail runs are made again at the next start.
bool kept_at_close(const process::Command& cmd) {
    return cmd.args.size() > 1 && (cmd.args[1] == "export" || cmd.args[1] == "maps");
}

// The processes below this one that carry the mark of one of its engine runs, with the run's
// serial; those that have ended already are left out.
std::vector<std::pair<pid_t, uint64_t>> marked_processes() {
    const std::string prefix = std::to_string(::getpid()) + ".";
    std::vector<std::pair<pid_t, uint64_t>> out;
    for (const process::ProcessEntry& p : process::descendants(process::list_processes(), ::getpid())) {
        if (p.state == 'Z' || p.state == 'X') continue;
        std::optional<std::string> mark = process::start_environment_value(p.pid, run_mark);
        if (!mark || mark->compare(0, prefix.size(), prefix) != 0) continue;
        uint64_t serial = 0;
        auto r = std::from_chars(mark->data() + prefix.size(), mark->data() + mark->size(), serial);
        if (r.ec == std::errc()) out.emplace_back(p.pid, serial);
    }
    return out;
}

// Ends the runs `doomed` picks, with their groups and every marked process of theirs. Called
// with the lock held.
template <class Doomed>
void kill_runs(EngineGroups& g, int sig, Doomed doomed) {
    for (const auto& [pid, run] : g.running)
        if (doomed(run)) ::killpg(pid, sig);
    // A marked process goes unless its run is still running and spared: what a run that has
    // ended left behind goes too.
    for (const auto& [pid, serial] : marked_processes()) {
        bool spared = std::any_of(g.running.begin(), g.running.end(), [&, serial = serial](const auto& r) {
            return r.second.serial == serial && !doomed(r.second);
        });
        if (!spared) ::kill(pid, sig);
    }
}

}  // namespace

Result<process::Child> spawn_engine_process(process::Command cmd, const process::Stdio& stdio) {
    cmd.own_group = true;
    EngineGroups& g = engine_groups();
    std::lock_guard<std::mutex> lock(g.m);
    const bool kept = kept_at_close(cmd);
    if (g.closing || (g.finishing && !kept)) return Err{"the program is closing"};
    EngineRun run{g.next_serial++, kept};
    cmd.set_env(run_mark, std::to_string(::getpid()) + "." + std::to_string(run.serial));
    Result<process::Child> child = process::spawn(cmd, stdio);
    if (child) g.running.emplace(child->pid, run);
    return child;
}

void engine_process_reaped(pid_t pid) {
    EngineGroups& g = engine_groups();
    {
        std::lock_guard<std::mutex> lock(g.m);
        g.running.erase(pid);
        g.gone.notify_all();
    }
    // What the run left behind and has ended since would stay a zombie of this program.
    process::reap_adopted();
}

void engine_process_silent(pid_t pid, bool silent) {
    EngineGroups& g = engine_groups();
    std::lock_guard<std::mutex> lock(g.m);
    auto it = g.running.find(pid);
    if (it == g.running.end()) return;
    it->second.silent = silent;
    // The window waits for the runs it lets finish; one that has stopped answering is not.
    if (silent && g.finishing) {
        const uint64_t serial = it->second.serial;
        kill_runs(g, SIGKILL, [&](const EngineRun& r) { return r.serial == serial; });
    }
}

void end_engine_runs_at_close() {
    EngineGroups& g = engine_groups();
    std::lock_guard<std::mutex> lock(g.m);
    g.finishing = true;
    kill_runs(g, SIGKILL, [](const EngineRun& r) { return !r.kept || r.silent; });
}

namespace {

void reap_engine(pid_t pid) {
    process::wait_child(pid);
    engine_process_reaped(pid);
}

// What the process that carries a kept run on after the program has ended needs, made before
// the fork: the child of a program with threads may only make system calls, and reading /proc.
struct CarryOn {
    pid_t engine = -1;
    int out = -1, err = -1, log = -1;
    int layers_dir = AT_FDCWD;  // the export's layers file, removed after the run, as the
    std::string layers;         // name in that open folder; empty: none
    std::string mark;    // the run's mark, which whatever the engine started carries
    std::chrono::milliseconds quiet{60'000};
    std::chrono::milliseconds limit = engine_left_limit;
};

long long now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// Ends every process that carries the run's mark, then the engine's group, this process with it.
[[noreturn]] void end_carried_run(const CarryOn& c) {
    for (const process::ProcessEntry& p : process::list_processes()) {
        if (p.pid == ::getpid() || p.state == 'Z' || p.state == 'X') continue;
        std::optional<std::string> mark = process::start_environment_value(p.pid, run_mark);
        if (mark && *mark == c.mark) ::kill(p.pid, SIGKILL);
    }
    ::killpg(c.engine, SIGKILL);
    ::_exit(0);
}

// The body of that process: reads the engine's output as the program would have (so that the
// engine's writes never fail), adds its error output to engine.log, ends it when it is silent
// for as long as the window would have waited, or at its time limit, and once the engine has
// ended (or was ended) removes the layers file and what the run left behind.
[[noreturn]] void carry_on(const CarryOn& c) {
    // The engine's group, so that ending the group ends this process too.
    ::setpgid(0, c.engine);
    // Only four descriptors stay: standard input the output, output the error output, error
    // the log, and 3 the layers file's folder.
    const bool in_dir = c.layers_dir != AT_FDCWD;
    int keep[4] = {::fcntl(c.out, F_DUPFD, 10), ::fcntl(c.err, F_DUPFD, 10), ::fcntl(c.log, F_DUPFD, 10),
                   in_dir ? ::fcntl(c.layers_dir, F_DUPFD, 10) : -1};
    for (int i = 0; i < 4; ++i) {
        if (keep[i] >= 0) ::dup2(keep[i], i);
        else ::close(i);
    }
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0)
#endif
        for (int fd = 4; fd < 65536; ++fd) ::close(fd);
    const int layers_dir = in_dir ? (keep[3] >= 0 ? 3 : -1) : AT_FDCWD;
    bool out_open = keep[0] >= 0, err_open = keep[1] >= 0;
    const int exited = static_cast<int>(process::exit_notifier(c.engine));
    const long long until = now_ms() + c.limit.count();
    long long heard = now_ms();
    std::size_t logged = 0;
    char buf[8192];
    bool ended = false;
    while (!ended) {
        const long long now = now_ms();
        if (now >= until || now >= heard + c.quiet.count()) break;
        const long long wait = std::min(until, heard + c.quiet.count()) - now;
        pollfd p[3] = {{out_open ? 0 : -1, POLLIN, 0}, {err_open ? 1 : -1, POLLIN, 0}, {exited, POLLIN, 0}};
        const int timeout = exited < 0 ? static_cast<int>(std::min<long long>(wait, 100)) : static_cast<int>(wait);
        if (::poll(p, 3, timeout) < 0 && errno != EINTR) break;
        if (p[0].revents) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n > 0) heard = now_ms();
            else if (n == 0 || (errno != EINTR && errno != EAGAIN)) out_open = false;
        }
        if (p[1].revents) {
            ssize_t n = ::read(1, buf, sizeof buf);
            if (n > 0) {
                const std::size_t room = logged < engine_log_part ? engine_log_part - logged : 0;
                const std::size_t put = std::min(room, static_cast<std::size_t>(n));
                if (put > 0 && ::write(2, buf, put) > 0) logged += put;
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                err_open = false;
            }
        }
        if (p[2].revents || (exited < 0 && ::kill(c.engine, 0) != 0)) ended = true;
        // Both pipes closed: nothing of the engine's writes is left to read.
        if (!out_open && !err_open && exited < 0) ended = true;
    }
    // What the engine wrote before it ended is in the pipes now; its last words go to the log.
    for (int n = 0; ended && err_open && ::ioctl(1, FIONREAD, &n) == 0 && n > 0;) {
        ssize_t got = ::read(1, buf, std::min(sizeof buf, static_cast<std::size_t>(n)));
        if (got <= 0) break;
        const std::size_t room = logged < engine_log_part ? engine_log_part - logged : 0;
        const std::size_t put = std::min(room, static_cast<std::size_t>(got));
        if (put > 0 && ::write(2, buf, put) > 0) logged += put;
    }
    if (!c.layers.empty() && layers_dir != -1) ::unlinkat(layers_dir, c.layers.c_str(), 0);
    end_carried_run(c);
}

// Forks the process that carries the run on; whether it started.
bool hand_over(const CarryOn& c) {
    const pid_t child = ::fork();
    if (child == 0) carry_on(c);
    return child > 0;
}

std::size_t available(int fd) {
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

// Reads the engine's output until the engine has ended: standard output through the line
// splitter, standard error into the capped log. A grandchild that keeps either pipe open does
// not hold the job up: once the engine itself has ended, what it wrote is read and the rest is
// left.
// True when the program ended meanwhile and a process of its own now carries the run on: the
// log, the engine and its layers file are then that process's.
struct LayersFile {
    int dir = AT_FDCWD;  // the open folder `name` is in, or the current one for a full path
    std::string name;    // empty: none
};

bool pump_engine(pid_t pid, UniqueFd out, UniqueFd err, int log_fd, CappedLog& log, LineProtocol& protocol,
                 const QuietWatch& quiet, const LayersFile& layers) {
    using clock = std::chrono::steady_clock;
    UniqueFd exit_fd(process::exit_notifier(pid));
    LineSplitter lines;
    auto on_line = [&](std::string_view l) { protocol.line(l); };
    char buf[8192];
    auto last_heard = clock::now();
    auto next_report = last_heard + quiet.every;
    bool reported = false;  // the engine was reported silent and has not printed since

    // One read; false when the pipe is done with (end, error, or output that is not UTF-8).
    auto read_out = [&]() {
        ssize_t n = ::read(out.get(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) {
            lines.finish(on_line);
            return false;
        }
        last_heard = clock::now();
        next_report = last_heard + quiet.every;
        if (reported) {
            reported = false;
            engine_process_silent(pid, false);
        }
        return lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
    };
    auto read_err = [&]() {
        ssize_t n = ::read(err.get(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
        if (n <= 0) return false;
        log.write(std::string_view(buf, static_cast<std::size_t>(n)));
        return true;
    };

    EngineGroups& g = engine_groups();
    bool wake = g.ending >= 0;  // the program's end is still to be heard of
    // When the program ends while this run is one it spares, the run's pipes and log go to a
    // process of their own; the run goes on and this reader stops.
    auto handed_over = [&]() {
        std::lock_guard<std::mutex> lock(g.m);
        auto it = g.running.find(pid);
        if (it == g.running.end() || !it->second.handing) return false;
        CarryOn c;
        c.engine = pid;
        c.out = out.get();
        c.err = err.get();
        c.log = log_fd;
        c.layers_dir = layers.dir;
        c.layers = layers.name;
        c.mark = std::to_string(::getpid()) + "." + std::to_string(it->second.serial);
        c.quiet = quiet.report ? quiet.every : std::chrono::milliseconds(60'000);
        it->second.handing = false;
        it->second.handed = hand_over(c);
        g.gone.notify_all();
        return it->second.handed;
    };

    bool ended = false;
    while (!ended) {
        int timeout = -1;
        if (exit_fd.get() < 0) timeout = 100;  // no exit descriptor: look every tenth of a second
        if (quiet.report) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_report - clock::now()).count();
            left = std::max<long long>(left, 0);
            timeout = timeout < 0 ? static_cast<int>(std::min<long long>(left, 1 << 30))
                                  : std::min<int>(timeout, static_cast<int>(left));
        }
        pollfd p[4] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}, {exit_fd.get(), POLLIN, 0},
                       {wake ? g.ending : -1, POLLIN, 0}};
        int r = ::poll(p, 4, timeout);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            if (p[3].revents) {
                wake = false;
                if (handed_over()) return true;
            }
            if (p[0].revents && !read_out()) out.reset();
            if (p[1].revents && !read_err()) err.reset();
            if (p[2].revents) ended = true;
        }
        if (exit_fd.get() < 0 && process::has_exited(pid)) ended = true;
        if (quiet.report && !ended && clock::now() >= next_report) {
            quiet.report(std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - last_heard));
            reported = true;
            engine_process_silent(pid, true);
            next_report += quiet.every;
        }
    }
    // The engine has ended, so all it wrote is in the pipes now; anything after that is a
    // grandchild's, and is not waited for.
    if (out.get() >= 0) {
        std::size_t left = available(out.get());
        while (left > 0 && out.get() >= 0) {
            ssize_t n = ::read(out.get(), buf, std::min(left, sizeof buf));
            if (n <= 0 || !lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line)) break;
            left -= static_cast<std::size_t>(n);
        }
        lines.finish(on_line);
    }
    if (err.get() >= 0) {
        std::size_t left = available(err.get());
        while (left > 0) {
            ssize_t n = ::read(err.get(), buf, std::min(left, sizeof buf));
            if (n <= 0) break;
            log.write(std::string_view(buf, static_cast<std::size_t>(n)));
            left -= static_cast<std::size_t>(n);
        }
    }
    return false;
}

}  // namespace

bool end_engine_processes(std::chrono::milliseconds grace) {
    EngineGroups& g = engine_groups();
    std::unique_lock<std::mutex> lock(g.m);
    g.closing = true;
    // A running export or maps run is left to finish (the user's file, the maps paid for): its
    // reader hands it to a process of its own, which the run bounds. One reported silent is not.
    bool handing = false;
    for (auto& [pid, run] : g.running) {
        if (run.kept && !run.silent && !run.handed) {
            run.handing = true;
            handing = true;
        }
    }
    if (handing && g.ending >= 0) {
        const uint64_t one = 1;
        (void)!::write(g.ending, &one, sizeof one);
        g.gone.wait_for(lock, std::chrono::milliseconds(500), [&] {
            return std::none_of(g.running.begin(), g.running.end(), [](const auto& r) { return r.second.handing; });
        });
    }
    for (auto& [pid, run] : g.running) run.handing = false;
    auto doomed = [](const EngineRun& r) { return !r.handed; };
    auto none_doomed = [&] {
        return std::none_of(g.running.begin(), g.running.end(), [&](const auto& r) { return doomed(r.second); });
    };
    std::vector<pid_t> groups;
    for (const auto& [pid, run] : g.running)
        if (doomed(run)) groups.push_back(pid);
    kill_runs(g, SIGTERM, doomed);
    g.gone.wait_for(lock, grace, none_doomed);
    // Whatever is left (an engine or a process of its that ignores SIGTERM) goes now, also from
    // the groups of engines that ended meanwhile. A process that ends may leave children of its
    // own, which come to this program in turn.
    for (pid_t pg : groups) ::killpg(pg, SIGKILL);
    auto spared = [&](uint64_t serial) {
        return std::any_of(g.running.begin(), g.running.end(),
                           [&](const auto& r) { return r.second.serial == serial && !doomed(r.second); });
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (;;) {
        kill_runs(g, SIGKILL, doomed);
        lock.unlock();
        process::reap_adopted();
        lock.lock();
        const auto marked = marked_processes();
        if (none_doomed() && std::all_of(marked.begin(), marked.end(), [&](const auto& m) { return spared(m.second); })) {
            // What ended since the last reaping is a zombie by now: reaped too.
            lock.unlock();
            process::reap_adopted();
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        g.gone.wait_for(lock, std::chrono::milliseconds(10));
    }
}

std::size_t running_engine_processes() {
    EngineGroups& g = engine_groups();
    std::lock_guard<std::mutex> lock(g.m);
    return g.running.size();
}

namespace {

// A new engine.log each job. What was there goes first (a link, or a file linked from elsewhere,
// is only unlinked), so nothing outside the folder is truncated or written through.
int new_log_file(const files::Folder& dir, const char* name) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (::unlinkat(dir.fd(), name, 0) != 0 && errno != ENOENT) return -1;
        int fd = ::openat(dir.fd(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

Result<std::string> run_engine_job(const std::optional<fs::path>& root, const fs::path& photo, const fs::path& work,
                                   const JobKind& kind, const std::optional<ServicePair>& credentials,
                                   const ProgressSink& progress, const QuietWatch& quiet) {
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
    Result<files::Folder> made = make_work_dir(photo, work);
    if (!made) return Err{made.error()};
    remove_work_leftovers(*made);
    if (const auto* e = std::get_if<job::Export>(&kind))
        if (Result<files::Folder> relit = files::Folder::open(e->out.parent_path())) remove_export_leftovers(*relit);
    std::optional<SourceStamp> prepare_source;
    if (std::holds_alternative<job::Prepare>(kind)) prepare_source = source_stamp(photo);
    UniqueFd log_fd(new_log_file(*made, "engine.log"));
    if (log_fd.get() < 0) return Err{os_text(errno)};
    cmd.set_env("HF_HUB_DISABLE_SYMLINKS_WARNING", "1");

    process::Stdio stdio;
    stdio.pipe_stdout = true;
    stdio.pipe_stderr = true;
    Result<process::Child> child = spawn_engine_process(cmd, stdio);
    if (!child)
        return Err{"The engine could not be started (" + child.error() + "). Installing the app again repairs it."};

    LineProtocol protocol(progress);
    CappedLog log(log_fd.get());
    LayersFile layers;
    if (const auto* e = std::get_if<job::Export>(&kind)) {
        if (e->layers.parent_path() == work)
            layers = {made->fd(), e->layers.filename().native()};
        else
            layers.name = e->layers.native();
    }
    const bool carried = pump_engine(child->pid, UniqueFd(child->stdout_fd), UniqueFd(child->stderr_fd), log_fd.get(),
                                     log, protocol, quiet, layers);
    // The program is ending and the run goes on without it; nobody hears of its end.
    if (carried) return Err{engine_stopped_text};
    log.finish();
    reap_engine(child->pid);
    if (const auto* e = std::get_if<job::Export>(&kind)) {
        if (e->layers.parent_path() == work) {
            (void)files::remove_in(*made, e->layers.filename().native());
        } else {
            std::error_code ec;
            fs::remove(e->layers, ec);
        }
        files::let_go(e->layers);
    }
    Result<std::string> result = protocol.result();
    // What the working copy was made from, taken before the engine read the photo: a change made
    // while it ran shows at the next opening.
    if (result && prepare_source) (void)note_source(*made, *prepare_source);
    return result;
}

}  // namespace qm
