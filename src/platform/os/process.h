// Child processes: posix_spawn with an argument vector and a built environment, never a shell.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace qm::process {

namespace fs = std::filesystem;

// One change to the inherited environment: set to a value, or remove (no value).
struct EnvEdit {
    std::string name;
    std::optional<std::string> value;
};

// A program to run: its path, arguments (without the program itself) and environment edits,
// applied in order to this process's environment.
struct Command {
    fs::path program;
    std::vector<std::string> args;
    std::vector<EnvEdit> env;
    fs::path cwd;              // empty: this process's current folder
    bool new_session = false;  // a session of its own, so it outlives this program's terminal
    bool own_group = false;    // a process group of its own (its id is the child's), so it and its
                               // children can be ended together

    void set_env(std::string name, std::string value) { env.push_back({std::move(name), std::move(value)}); }
    void remove_env(std::string name) { env.push_back({std::move(name), std::nullopt}); }
};

// The environment a child of `command` gets: `base` ("NAME=value" entries) with the edits applied.
std::vector<std::string> build_environment(const std::vector<std::string>& base, const std::vector<EnvEdit>& edits);
// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// Where a child's standard output and error go. Standard input is always /dev/null.
struct Stdio {
    bool pipe_stdout = false;  // false: /dev/null
    int stderr_fd = -1;        // -1: /dev/null; else this descriptor (the caller keeps it)
    bool pipe_stderr = false;  // a pipe of its own (stderr_fd is then not used)
};

struct Child {
    pid_t pid = -1;
    int stdout_fd = -1;  // reading end when pipe_stdout was asked for; the caller closes it
    int stderr_fd = -1;  // reading end when pipe_stderr was asked for; the caller closes it
};

// Starts the program. The error is the operating system's text.
Result<Child> spawn(const Command& command, const Stdio& stdio);

// Waits for the child to end; its exit status, or nothing when waiting failed.
std::optional<int> wait_child(pid_t pid);

// Whether the child has ended, without reaping it (wait_child still gets its status).
bool has_exited(pid_t pid);

// A descriptor that becomes readable when the child ends; -1 where the system has none.
int exit_notifier(pid_t pid);

// Starts a program and forgets it (a small thread reaps it); whether it started.
bool spawn_detached(const Command& command);

// Writing to a closed pipe or socket must give EPIPE, not end the program. Safe to call often.
void ignore_sigpipe();

// The running executable's full path, when the system gives it.
std::optional<fs::path> executable_path();

// Makes this process the one that inherits what its children leave behind: an orphan below it
// comes to it rather than to the system's first process, so the program can still end it.
// Whether the system allowed it.
bool become_subreaper();

// A process as /proc shows it.
struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
    char state = 0;      // 'Z' once it has ended and waits to be reaped
    uint64_t start = 0;  // clock ticks after boot, which tells a reused pid from the old one
};
// Every process of the system (one entry per process, not per thread).
std::vector<ProcessEntry> list_processes();
// The rest of an open file of /proc; none when the read fails, as it does (ESRCH) once the
// process it describes has ended since the open.
std::optional<std::string> read_opened_proc_file(int fd);
// Those of `all` below `root` in the parent tree.
std::vector<ProcessEntry> descendants(const std::vector<ProcessEntry>& all, pid_t root);
// The value of NAME in the environment the process was started with, when it can be read.
std::optional<std::string> start_environment_value(pid_t pid, std::string_view name);
// Reaps the ended orphans this process adopted as a subreaper; never a child that spawn()
// started, whose starter waits for it itself. How many were reaped.
std::size_t reap_adopted();

}  // namespace qm::process
