// An export render on a thread of its own, with a device of its own. On a device that runs on
// the processor the window's frames and an export's steps would otherwise wait for each other on
// its one queue (the window's picture is handed over only once everything before it has run);
// apart, the window draws when it likes and the export is the blocking loop itself.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "model/edit.h"
#include "model/working_copy.h"
#include "render/renderer.h"

namespace qm {

struct ExportProgress {
    uint32_t steps = 0;  // render steps begun
    uint32_t most = 0;   // the most there can be
};
// The export's LightTotals bytes, or why there are none. An export that leaves the mix to the
// window ends with its sums instead (and empty totals).
struct ExportEnded {
    Result<std::vector<uint8_t>> totals = Err{std::string()};
    std::optional<LightSums> sums;
};
using ExportReport = std::variant<ExportProgress, ExportEnded>;

class ExportWorker {
public:
    // Makes the device and its passes, then the thread; a failure is one sentence. `wake` is
    // called after each report (the window's repaint).
    static Result<std::unique_ptr<ExportWorker>> start(std::function<void()> wake);
    ExportWorker(const ExportWorker&) = delete;
    ExportWorker& operator=(const ExportWorker&) = delete;
    ~ExportWorker();  // gives up the export in hand and ends the thread

    // Renders one export of the copy with the edit; its reports follow until its ExportEnded.
    // The copy is shared, not copied: the worker only reads it. Its camera pixels come apart
    // (the copy's own are not read), since the worker gives them back as it copies them to its
    // device.
    void begin(std::shared_ptr<const WorkingCopy> copy, ByteBuffer camera, Edit edit);
    // The same from the window's sums, up to the sums alone: the window, which holds the camera
    // pixels, mixes them (the worker needs none).
    void begin_from(std::shared_ptr<const WorkingCopy> copy, Edit edit, LightSums from);
    // The next report, none while there is none yet.
    std::optional<ExportReport> take();
    // Gives up the export in hand; its ExportEnded still comes.
    void stop();

    struct Device;

private:
    ExportWorker() = default;
    struct Job {
        std::shared_ptr<const WorkingCopy> copy;
        ByteBuffer camera;
        Edit edit;
        std::shared_ptr<std::atomic<bool>> stop;
        std::optional<LightSums> from;  // sums to go on from; then the run ends with the sums
    };
    std::unique_ptr<Device> device_;
    std::optional<Sender<Job>> jobs_;
    std::optional<Receiver<ExportReport>> reports_;
    std::shared_ptr<std::atomic<bool>> stop_;  // the export in hand's
    std::thread thread_;
};

}  // namespace qm
