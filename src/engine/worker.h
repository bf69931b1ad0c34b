// The engine worker: the photos' jobs on one thread, their events back to the UI thread, and
// the threads that load a working copy and make a preview.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/result.h"
#include "engine/engine_process.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "platform/picture/picture.h"

namespace qm {

namespace fs = std::filesystem;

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
// The running job's engine has printed nothing for `seconds` (sent once a minute of silence).
struct Silent {
    fs::path photo;
    uint32_t seconds = 0;
};
}  // namespace engine_event

using EngineEvent = std::variant<engine_event::Progress, engine_event::Done, engine_event::Failed,
                                 engine_event::Loaded, engine_event::Preview, engine_event::Silent>;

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

EngineHandle start_engine(Repaint repaint);
// `silent_every`: how long a job may print nothing before its photo hears of it (again).
EngineHandle start_engine(Repaint repaint, RootFinder find_root,
                          std::chrono::milliseconds silent_every = std::chrono::minutes(1));
void send_engine_job(const EngineHandle& handle, const PhotoPaths& paths, JobKind kind);
void start_load_thread(const EngineHandle& handle, const fs::path& photo);
// load_working_copy with a sentence instead of an exception (no memory for the pixels).
Result<WorkingCopy> load_or_say_why(const PhotoPaths& paths);
inline constexpr const char* load_memory_text = "The photo is too large for the memory of this computer.";
void start_preview_thread(const EngineHandle& handle, const PhotoPaths& paths);

// The preview's size for a w x h picture: fitted into 220 x 220, enlarged when smaller.
picture::Size preview_size(uint32_t width, uint32_t height);
// Box-filter resampling of an RGB or RGBA picture to any size; the result is RGBA.
picture::Image box_resample_rgba(const picture::Image& src, uint32_t width, uint32_t height);
// Decodes a JPEG file into 8-bit pixels (channels 3 or 4).
std::optional<picture::Image> decode_jpeg_file(const fs::path& path, uint32_t channels);

}  // namespace qm
