// The engine process: the job kinds and their command lines, finding the engine, starting and
// ending its processes, and its output-line protocol.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "platform/os/process.h"

namespace qm {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Jobs.

namespace job {
struct Prepare {};
struct Color {};
struct Maps {
    std::vector<std::string> only;  // map names; empty: the engine decides
    std::string note;               // empty: none
    bool denoise = false;
    bool translucency = false;
};
struct Export {
    fs::path layers;  // the LightTotals file, deleted after the run
    fs::path out;
    float exposure = 0;  // stops
    std::array<float, 3> white{1, 1, 1};
};
}  // namespace job

// The variant's index is the job kind number carried back by Done and Failed.
using JobKind = std::variant<job::Prepare, job::Color, job::Maps, job::Export>;

// (server base URL, account key) handed to a maps job.
using ServicePair = std::pair<std::string, std::string>;

// ---------------------------------------------------------------------------------------------
// The engine process.

// The path itself, then each parent up to the root.
std::vector<fs::path> ancestor_dirs(const fs::path& path);
// The first of exe's and then cwd's ancestors that holds "engine/engine.py".
std::optional<fs::path> find_engine_root_from(const std::optional<fs::path>& exe, const std::optional<fs::path>& cwd);
// The running executable's folder when it holds "engine/engine.py".
std::optional<fs::path> installed_dir();
// The engine root of this program: find_engine_root_from the executable and the working folder.
std::optional<fs::path> find_engine_root();

// The interpreter and its environment changes, without arguments.
process::Command python_command(const fs::path& root);

// The engine's arguments after the interpreter for one job.
std::vector<std::string> engine_arguments(const fs::path& root, const fs::path& photo, const fs::path& work,
                                          const JobKind& kind);
// "--exposure=" text: two decimals of the exact value, ties to even.
std::string format_exposure(float stops);
// Shortest text that reads back as the same f32, fixed notation, no point for whole numbers.
std::string format_gain(float gain);

uint8_t job_kind_number(const JobKind& kind);
const char* job_command_word(const JobKind& kind);

// Receives each PROGRESS text while the engine runs.
using ProgressSink = std::function<void(std::string text)>;

// The engine's output lines: PROGRESS goes to the sink, the last ERROR wins over any DONE.
class LineProtocol {
public:
    explicit LineProtocol(ProgressSink sink) : sink_(std::move(sink)) {}
    void line(std::string_view text);
    Result<std::string> result() const;

private:
    ProgressSink sink_;
    std::optional<std::string> error_;
    std::optional<std::string> done_;
};

// One output line is kept up to this many bytes; the rest of it, up to its line feed, is dropped.
inline constexpr std::size_t engine_line_cap = 64 * 1024;

// Splits output into lines as it arrives, looking at each byte once. CR LF and LF both end a
// line; a line over the cap keeps its first part (cut at a character boundary). The first line
// that is not UTF-8 stops it.
class LineSplitter {
public:
    using OnLine = std::function<void(std::string_view)>;
    explicit LineSplitter(std::size_t cap = engine_line_cap) : cap_(cap) {}
    // False once a line that is not UTF-8 was met: nothing more is to be read.
    bool feed(std::string_view bytes, const OnLine& on_line);
    // The last line, when it had no line feed.
    void finish(const OnLine& on_line);

private:
    bool emit(std::string_view line, bool capped, const OnLine& on_line);
    std::size_t cap_;
    std::string pending_;
    bool capped_ = false;
    bool stopped_ = false;
};

// Reads lines from the descriptor (8 KiB buffer) until the end, a read error or a line that is
// not UTF-8; CR LF and LF both end a line.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line);

// engine.log keeps the first and the last this many bytes of the engine's error output.
inline constexpr std::size_t engine_log_part = 1 << 20;

// Writes the first `part` bytes to the file as they come and keeps the last `part` in memory for
// finish(), which writes a note of what was left out between them.
class CappedLog {
public:
    CappedLog(int fd, std::size_t part = engine_log_part) : fd_(fd), part_(part) {}
    void write(std::string_view bytes);
    void finish();

private:
    void put(std::string_view bytes);
    int fd_;
    std::size_t part_;
    std::size_t head_ = 0;  // bytes written straight to the file
    std::string tail_;
    uint64_t dropped_ = 0;
};

// Texts from the engine are shown as they are, so control bytes (a NUL would cut the text) become
// spaces.
std::string printable_text(std::string_view text);

// While a job runs: `report` gets the time since the engine last printed anything, every `every`
// of silence. Nothing set: not watched.
struct QuietWatch {
    std::chrono::milliseconds every{60'000};
    std::function<void(std::chrono::milliseconds silent)> report;
};

// Starts an engine process in a process group of its own, known to end_engine_processes;
// refused once the program is closing. Whoever reaps it calls engine_process_reaped afterwards.
Result<process::Child> spawn_engine_process(process::Command cmd, const process::Stdio& stdio);
void engine_process_reaped(pid_t pid);
// The engine was reported silent (true), or has printed again since (false).
void engine_process_silent(pid_t pid, bool silent);

// The user's first close of the main window: the engine runs it does not wait for (prepare,
// colour, thumbnails, and any reported silent) end now with all they started, and from now on
// only export and maps runs start; a run that turns silent later ends as soon as it is reported.
void end_engine_runs_at_close();
// The program ends: no engine run starts any more, and every engine process this program
// started ends, each with its whole process group and all that carries the mark of its runs
// (SIGTERM, then SIGKILL after `grace`), except a running export or maps run. That one is left
// to finish and write its files: a process of its own reads its output in the program's place,
// ends it when it has printed nothing for as long as the window waits for a silent run, or at
// engine_left_limit, and then ends what the run left behind. True when all that were to end
// were gone in time. As a subreaper (process::become_subreaper) the program also reaps what its
// runs left behind.
bool end_engine_processes(std::chrono::milliseconds grace);
// The longest a run left to finish at the program's end may go on.
inline constexpr std::chrono::milliseconds engine_left_limit = std::chrono::hours(1);
// How many engine processes are running now.
std::size_t running_engine_processes();

inline constexpr const char* engine_missing_text = "The engine folder is missing.";
inline constexpr const char* engine_stopped_text = "The engine stopped unexpectedly. Details are in engine.log.";

// One job with the engine under `root` (nothing: no engine folder).
Result<std::string> run_engine_job(const std::optional<fs::path>& root, const fs::path& photo, const fs::path& work,
                                   const JobKind& kind, const std::optional<ServicePair>& credentials,
                                   const ProgressSink& progress, const QuietWatch& quiet = {});

}  // namespace qm
