// The engine runner: the engine worker and its jobs, load and preview threads, and the engine
// process with its command lines and output-line protocol.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "model/model.h"
#include "platform/picture.h"
#include "platform/process.h"
#include "base/result.h"

namespace qm {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Jobs and events.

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

struct EngineJob {
    fs::path photo;
    fs::path work;
    JobKind kind;
};

namespace engine_event {
struct Progress {
    fs::path photo;
    std::string text;
};
struct Done {
    fs::path photo;
    std::string text;
    uint8_t kind = 0;
};
struct Failed {
    fs::path photo;
    std::string text;
    uint8_t kind = 0;
};
struct Loaded {
    fs::path photo;
    std::unique_ptr<Result<WorkingCopy>> result;
};
struct Preview {
    fs::path photo;
    picture::Image image;  // RGBA, fitted into 220 x 220
    float noise = 0;
};
}  // namespace engine_event

using EngineEvent = std::variant<engine_event::Progress, engine_event::Done, engine_event::Failed,
                                 engine_event::Loaded, engine_event::Preview>;

// (server base URL, account key) handed to a maps job.
using ServicePair = std::pair<std::string, std::string>;

// The one slot the shell writes on account events and the worker copies at the start of a job.
class ServiceCredentials {
public:
    void store(std::optional<ServicePair> value) {
        std::lock_guard<std::mutex> lock(m_);
        value_ = std::move(value);
    }
    std::optional<ServicePair> copy() const {
        std::lock_guard<std::mutex> lock(m_);
        return value_;
    }

private:
    mutable std::mutex m_;
    std::optional<ServicePair> value_;
};

// Finds the engine root; replaceable so tests can run a scripted engine.
using RootFinder = std::function<std::optional<fs::path>()>;

struct EngineHandle {
    Sender<EngineJob> jobs;
    Receiver<EngineEvent> events;
    Sender<EngineEvent> events_tx;
    Repaint repaint;
    std::shared_ptr<ServiceCredentials> credentials;
};

std::optional<fs::path> find_engine_root();

EngineHandle start_engine(Repaint repaint);
EngineHandle start_engine(Repaint repaint, RootFinder find_root);
void send_engine_job(const EngineHandle& handle, const PhotoPaths& paths, JobKind kind);
void start_load_thread(const EngineHandle& handle, const fs::path& photo);
void start_preview_thread(const EngineHandle& handle, const PhotoPaths& paths);

// The preview's size for a w x h picture: fitted into 220 x 220, enlarged when smaller.
picture::Size preview_size(uint32_t width, uint32_t height);
// Box-filter resampling of an RGB or RGBA picture to any size; the result is RGBA.
picture::Image box_resample_rgba(const picture::Image& src, uint32_t width, uint32_t height);
// Decodes a JPEG file into 8-bit pixels (channels 3 or 4).
std::optional<picture::Image> decode_jpeg_file(const fs::path& path, uint32_t channels);

// ---------------------------------------------------------------------------------------------
// The engine process.

// The path itself, then each parent up to the root.
std::vector<fs::path> ancestor_dirs(const fs::path& path);
// The first of exe's and then cwd's ancestors that holds "engine/engine.py".
std::optional<fs::path> find_engine_root_from(const std::optional<fs::path>& exe, const std::optional<fs::path>& cwd);
// The running executable's folder when it holds "engine/engine.py".
std::optional<fs::path> installed_dir();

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

// Reads lines from the descriptor (8 KiB buffer) until the end, a read error or a line that is
// not UTF-8; CR LF and LF both end a line.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line);

inline constexpr const char* engine_missing_text = "The engine folder is missing.";
inline constexpr const char* engine_stopped_text = "The engine stopped unexpectedly. Details are in engine.log.";

// One job with the engine under `root` (nothing: no engine folder).
Result<std::string> run_engine_job(const std::optional<fs::path>& root, const fs::path& photo, const fs::path& work,
                                   const JobKind& kind, const std::optional<ServicePair>& credentials,
                                   const ProgressSink& progress);
// The same with the engine root looked up now.
Result<std::string> run_engine_command(const fs::path& photo, const fs::path& work, const JobKind& kind,
                                       const std::optional<ServicePair>& credentials, const ProgressSink& progress);

// 16 hex digits of SipHash-1-3 (keys 0) over the path's components, the u32 and the u64.
std::string thumb_key(const fs::path& path, uint32_t a, uint64_t b);

// A picture the image decoders cannot read, made small by the engine's "thumb" run. RGBA.
std::optional<picture::Image> engine_thumbnail(const fs::path& photo, uint32_t size);
std::optional<picture::Image> engine_thumbnail_in(const std::optional<fs::path>& root, const fs::path& data_dir,
                                                  const fs::path& photo, uint32_t size);

}  // namespace qm
