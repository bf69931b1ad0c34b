// Child processes through posix_spawn; every descriptor made here is close-on-exec.
#include "platform/os/process.h"

#include <fcntl.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

// Starts child processes, waits for them, and reads /proc to learn about other processes. spawn
// builds the argument and environment arrays, the pipes and the signal setup, and the waiting
// functions then work on the pid it returns. Once become_subreaper has succeeded, spawn also notes
// each child's pid and start time in the shared Started record, and reap_adopted uses that record
// to collect orphans without taking an exit status that a starter still waits for. One mutex
// guards the record and is held across a whole spawn and a whole reaping pass.
extern char** environ;

namespace qm::process {

// Reads until end of file, since files in /proc generally report a size of 0. The descriptor stays
// open and belongs to the caller.
std::optional<std::string> read_opened_proc_file(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, size_t(n));
    }
}

namespace {

std::string os_text(int err) { return std::strerror(err); }

std::string_view entry_name(std::string_view entry) {
    auto eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Frees the spawn actions on every way out of spawn, early returns included. Must not be copied,
// or the same actions would be destroyed twice.
struct FileActions {
    posix_spawn_file_actions_t fa;
    FileActions() { posix_spawn_file_actions_init(&fa); }
    ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct Attr {
    posix_spawnattr_t attr;
    Attr() { posix_spawnattr_init(&attr); }
    ~Attr() { posix_spawnattr_destroy(&attr); }
};

// The children spawn() started (pid and start time), so that reaping adopted orphans never takes
// the exit status their starter waits for. Kept only while this process is a subreaper.
struct Started {
    // Guards both pids and subreaper.
    std::mutex m;
    std::map<pid_t, uint64_t> pids;
    bool subreaper = false;
};

Started& started() {
    static auto* s = new Started;  // never destroyed: detached threads may spawn at exit
    return *s;
}

// A file of /proc whole; none when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text = read_opened_proc_file(fd);
    ::close(fd);
    return text;
}

std::optional<ProcessEntry> read_entry(pid_t pid) {
    const std::optional<std::string> read = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!read) return std::nullopt;
    const std::string& stat = *read;
    // The command name in brackets may hold anything, spaces and brackets too.
    auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // After the last bracket come the state (field 3) and the parent (field 4). For "42 (a) b) S 1
    // ..." a search for the first bracket would take "b)" for the state.
    std::istringstream rest(stat.substr(close + 1));
    ProcessEntry e;
    e.pid = pid;
    std::string field;
    rest >> e.state >> e.ppid;
    // Fields 5 to 21, then the start time (field 22).
    for (int i = 5; i <= 21 && rest; ++i) rest >> field;
    rest >> e.start;
    if (!rest) return std::nullopt;
    return e;
}

}  // namespace

std::vector<std::string> build_environment(const std::vector<std::string>& base, const std::vector<EnvEdit>& edits) {
    std::vector<std::string> env = base;
    for (const EnvEdit& e : edits) {
        // Every entry of that name goes before the new one is added, so no duplicate is left and a
        // later edit wins. With A=1 and B=2, setting A to 3 and giving B no value leaves just A=3.
        std::erase_if(env, [&](const std::string& entry) { return entry_name(entry) == e.name; });
        if (e.value) env.push_back(e.name + "=" + *e.value);
    }
    return env;
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** p = environ; p && *p; ++p) env.emplace_back(*p);
    return env;
}

// Writing to a pipe or socket whose reader is gone then fails with EPIPE instead of ending the
// process. The setting is process-wide.
void ignore_sigpipe() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
}

Result<Child> spawn(const Command& command, const Stdio& stdio) {
    std::vector<std::string> env = build_environment(current_environment(), command.env);
    std::string program = command.program.string();
    std::vector<char*> argv;
    argv.push_back(program.data());
    // argv and envp hold bare pointers into args, program and env, so none of these may change or
    // go away before the spawn call returns.
    std::vector<std::string> args = command.args;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (stdio.pipe_stdout && pipe2(out, O_CLOEXEC) != 0) return Err{os_text(errno)};
    if (stdio.pipe_stderr && pipe2(err, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        if (stdio.pipe_stdout) {
            close(out[0]);
            close(out[1]);
        }
        return Err{os_text(e)};
    }

    // The actions run in the child in the order they are added, before the program is executed. A
    // relative program path with a slash is therefore looked up from cwd. The copies made by dup2
    // stay open in the program, while the close-on-exec pipe ends vanish.
    FileActions fa;
    posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
    if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa.fa, command.cwd.c_str());
    if (stdio.pipe_stdout)
        posix_spawn_file_actions_adddup2(&fa.fa, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
    if (stdio.pipe_stderr)
        posix_spawn_file_actions_adddup2(&fa.fa, err[1], 2);
    else if (stdio.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa.fa, stdio.stderr_fd, 2);
    else
        posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);

    // The child starts with default signal handling, whatever this process ignores.
    Attr attr;
    // exec puts caught signals back to their default but passes ignored ones on, so what
    // ignore_sigpipe set must be undone here.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr.attr, &def);
    // A signal mask survives exec; without this the child would inherit whatever the calling
    // thread blocks.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (command.new_session) flags |= POSIX_SPAWN_SETSID;
    // A new session already makes the child leader of its own group, and setpgid is refused for a
    // session leader. Group 0 means a group numbered after the child's own pid.
    if (command.own_group && !command.new_session) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr.attr, 0);
    }
    posix_spawnattr_setflags(&attr.attr, flags);

    pid_t pid = -1;
    bool search = program.find('/') == std::string::npos;
    Started& st = started();
    // Without the lock, reap_adopted could find a child that ended at once, not yet noted, and
    // take its exit status.
    std::unique_lock<std::mutex> noted(st.m);  // until the child is noted: it may end at once
    int rc = search ? posix_spawnp(&pid, program.c_str(), &fa.fa, &attr.attr, argv.data(), envp.data())
                    : posix_spawn(&pid, program.c_str(), &fa.fa, &attr.attr, argv.data(), envp.data());
    if (rc == 0 && st.subreaper)
        if (std::optional<ProcessEntry> e = read_entry(pid)) st.pids[pid] = e->start;
    noted.unlock();
    // While this process kept a write end open, the reader would never see end of file.
    if (stdio.pipe_stdout) close(out[1]);
    if (stdio.pipe_stderr) close(err[1]);
    if (rc != 0) {
        if (stdio.pipe_stdout) close(out[0]);
        if (stdio.pipe_stderr) close(err[0]);
        // posix_spawn returns the error number itself and need not set errno.
        return Err{os_text(rc)};
    }
    // The caller now owns the open read ends and has to wait for the pid; -1 stands for a stream
    // that was not piped.
    return Child{pid, stdio.pipe_stdout ? out[0] : -1, stdio.pipe_stderr ? err[0] : -1};
}

// Gives the raw wait status, to be taken apart with WIFEXITED and the like, and nullopt when the
// pid is no child of ours or was already reaped.
std::optional<int> wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

bool has_exited(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the child waitable, so wait_child can still fetch its status. While the
        // child runs, the call returns 0 and si_pid stays 0.
        int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0) return info.si_pid == pid;
        if (errno == EINTR) continue;
        return true;  // not our child any more: nothing left to wait for
    }
}

// The descriptor polls readable once the process ends, and the caller closes it. On -1 the caller
// has to find out another way, such as has_exited.
int exit_notifier(pid_t pid) {
#ifdef SYS_pidfd_open
    // pidfd descriptors are close-on-exec from the start.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) return static_cast<int>(fd);
#endif
    (void)pid;
    return -1;
}

bool spawn_detached(const Command& command) {
    Result<Child> child = spawn(command, Stdio{});
    if (!child) return false;
    pid_t pid = child->pid;
    try {
        // The thread only reaps the child, so that it leaves no zombie; its exit status is
        // dropped.
        std::thread([pid] { wait_child(pid); }).detach();
    } catch (...) {
        // No thread: the child stays a zombie until this process ends; harmless.
    }
    return true;
}

// Call this before spawning: children started earlier are not in the record, and reap_adopted
// would take them for orphans.
bool become_subreaper() {
    Started& st = started();
    std::lock_guard<std::mutex> lock(st.m);
    st.subreaper = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    return st.subreaper;
}

std::vector<ProcessEntry> list_processes() {
    std::vector<ProcessEntry> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    // /proc lists each process once, by its main thread; the other threads are only under task/.
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Keeps only names that are numbers throughout; "self" parses as 0 and is skipped. A
        // process that ends before its entry is read is left out as well.
        if (pid <= 0 || !end || *end != '\0') continue;
        if (std::optional<ProcessEntry> p = read_entry(static_cast<pid_t>(pid))) out.push_back(*p);
    }
    ::closedir(d);
    return out;
}

std::vector<ProcessEntry> descendants(const std::vector<ProcessEntry>& all, pid_t root) {
    std::multimap<pid_t, const ProcessEntry*> children;
    for (const ProcessEntry& p : all) children.emplace(p.ppid, &p);
    std::vector<ProcessEntry> out;
    std::vector<pid_t> todo{root};
    // The size bound ends the walk even if the entries, read one after another, form a loop of
    // parents. With 11 and 13 under 10, and 12 under 11, root 10 gives 11, 13, 12; the root itself
    // is left out.
    while (!todo.empty() && out.size() < all.size()) {
        pid_t parent = todo.back();
        todo.pop_back();
        auto [from, to] = children.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            if (it->second->pid == root) continue;
            out.push_back(*it->second);
            todo.push_back(it->second->pid);
        }
    }
    return out;
}

std::optional<std::string> start_environment_value(pid_t pid, std::string_view name) {
    const std::optional<std::string> read = read_proc_file("/proc/" + std::to_string(pid) + "/environ");
    if (!read) return std::nullopt;
    std::istringstream f(*read);
    std::string entry;
    // Entries are separated by NUL bytes. The "=" must follow the name directly, so HOME does not
    // match "HOMEX=1"; a variable set to nothing gives an empty string, not nullopt.
    while (std::getline(f, entry, '\0'))
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    return std::nullopt;
}

std::size_t reap_adopted() {
    Started& st = started();
    std::lock_guard<std::mutex> lock(st.m);
    if (!st.subreaper) return 0;
    const pid_t self = ::getpid();
    std::vector<ProcessEntry> all = list_processes();
    std::map<pid_t, uint64_t> alive;
    for (const ProcessEntry& p : all)
        if (p.ppid == self) alive[p.pid] = p.start;
    // A child that is gone, or whose pid now names another process, was reaped by its starter.
    std::erase_if(st.pids, [&](const auto& kv) {
        auto it = alive.find(kv.first);
        return it == alive.end() || it->second != kv.second;
    });
    std::size_t reaped = 0;
    for (const ProcessEntry& p : all) {
        // Left alone are other processes' children, those still running, and those spawn noted,
        // whose starter will wait for them.
        if (p.ppid != self || p.state != 'Z' || st.pids.count(p.pid)) continue;
        int status = 0;
        // Waits for this one pid, since waiting for any child could take the status of a noted
        // one.
        if (::waitpid(p.pid, &status, WNOHANG) == p.pid) ++reaped;
    }
    return reaped;
}

// Gives nullopt when the link cannot be read, for instance without /proc.
std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

}  // namespace qm::process
