// The export worker: its device, its thread and the blocking export loop it runs.
#include "render/export_worker.h"

#include "render/renderer.h"

namespace qm {

// Runs exports one after another on a thread with its own Vulkan device; jobs go in through one
// channel and reports come back through another. start makes the device and renderer on the
// caller's thread, so their failures are returned directly, and leaves both to the new thread
// until the destructor has joined it. For a job the thread uploads the photo, renders it and sends
// an ExportEnded, also when a step failed. The worker and the job share a stop flag, which the
// render polls through its progress callback.
struct ExportWorker::Device {
    std::unique_ptr<vk::Context> ctx;
    // Declared after ctx so that it is destroyed first; the renderer works on that device.
    std::optional<GpuRenderer> r;
};

Result<std::unique_ptr<ExportWorker>> ExportWorker::start(std::function<void()> wake) {
    auto device = std::make_unique<Device>();
    vk::ContextInit init;
    init.validation = false;
    auto ctx = vk::Context::create(init);
    if (!ctx) return Err{ctx.error()};
    device->ctx = std::move(*ctx);
    auto r = create_renderer(*device->ctx, nullptr);
    if (!r) return Err{r.error()};
    device->r = std::move(*r);

    std::unique_ptr<ExportWorker> w(new ExportWorker());
    auto [jobs_tx, jobs_rx] = make_channel<Job>();
    auto [reports_tx, reports_rx] = make_channel<ExportReport>();
    w->jobs_ = std::move(jobs_tx);
    w->reports_ = std::move(reports_rx);
    w->device_ = std::move(device);
    // The thread gets a plain pointer, which stays valid because the destructor joins the thread
    // before it resets the device.
    Device* d = w->device_.get();
    try {
        w->thread_ = std::thread([d, jobs = std::move(jobs_rx), tx = std::move(reports_tx),
                                  wake = std::move(wake)]() mutable {
            auto report = [&](ExportReport rep) {
                tx.send(std::move(rep));
                if (wake) wake();
            };
            while (std::optional<Job> job = jobs.recv()) {
                GpuRenderer& r = *d->r;
                // Kept apart because job->from is emptied before the render, while the kind of
                // ending is chosen after that.
                const bool from = job->from.has_value();
                Result<std::unique_ptr<PhotoGpu>> photo = Err{std::string("The photo is not on the graphics card.")};
                if (Result<PhotoUpload> up = begin_upload(r, *job->copy, !from); !up)
                    photo = Err{up.error()};
                else if (!from && !fill_camera(up->camera, job->camera))
                    photo = Err{std::string("The working copy of this photo is damaged.")};
                else
                    photo = finish_upload(r, std::move(*up));
                if (photo && from) {
                    if (Status s = give_sums(r, **photo, job->edit, *job->from); !s) photo = Err{s.error()};
                    job->from.reset();
                }
                if (!photo) {
                    report(ExportEnded{Err{photo.error()}, std::nullopt});
                    continue;
                }
                uint32_t told_steps = 0;
                // Progress is sent only when the step count changes; once stop is set, the false
                // returned here asks the render to give up.
                auto told = [&](uint32_t steps, uint32_t most) {
                    if (steps != told_steps) report(ExportProgress{steps, most});
                    told_steps = steps;
                    return !job->stop->load();
                };
                ExportEnded ended;
                if (from) {
                    auto sums = render_sums_for_export(r, **photo, *job->copy, job->edit, kExportStepLimit, told);
                    if (sums) {
                        // totals starts out as an error, so a run that ends with sums must set it
                        // to an empty success.
                        ended.totals = std::vector<uint8_t>{};
                        ended.sums = std::move(*sums);
                    } else {
                        ended.totals = Err{sums.error()};
                    }
                } else {
                    ended.totals = render_for_export(r, **photo, *job->copy, job->edit, kExportStepLimit, told);
                }
                // The photo's memory goes back before the next export, not with it.
                photo->reset();
                (void)d->ctx->wait_idle();
                report(std::move(ended));
            }
        });
    } catch (const std::system_error&) {
        // w is destroyed on this return; its thread never began, so the destructor skips the join
        // and frees the renderer and device.
        return Err{"The export could not start a thread of its own."};
    }
    return w;
}

ExportWorker::~ExportWorker() {
    stop();
    jobs_.reset();  // the thread ends once the channel is closed and drained
    if (thread_.joinable()) thread_.join();
    if (device_) {
        device_->r.reset();
        device_->ctx.reset();
    }
}

void ExportWorker::begin(std::shared_ptr<const WorkingCopy> copy, ByteBuffer camera, Edit edit) {
    // A new flag for each job, so a stop meant for the previous export cannot end this one. stop_
    // itself is unguarded, so begin, begin_from and stop belong on one thread.
    stop_ = std::make_shared<std::atomic<bool>>(false);
    if (jobs_) jobs_->send(Job{std::move(copy), std::move(camera), std::move(edit), stop_, std::nullopt});
}

void ExportWorker::begin_from(std::shared_ptr<const WorkingCopy> copy, Edit edit, LightSums from) {
    stop_ = std::make_shared<std::atomic<bool>>(false);
    if (jobs_) jobs_->send(Job{std::move(copy), ByteBuffer(), std::move(edit), stop_, std::move(from)});
}

std::optional<ExportReport> ExportWorker::take() {
    if (!reports_) return std::nullopt;
    TryRecv<ExportReport> got = reports_->try_recv();
    if (!got.has_message()) return std::nullopt;
    return std::move(*got.value);
}

void ExportWorker::stop() {
    if (stop_) stop_->store(true);
}

}  // namespace qm
