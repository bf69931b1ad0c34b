// What the shell's operations ask of the engine worker, the renderer, the account and the browser.
#include <chrono>
#include <cstdio>
#include <thread>

#include "render/export_worker.h"
#include "shell/browser_screen.h"
#include "shell/app.h"
#include "workspace/charges.h"
#include "platform/os/process.h"
#include "setup/update_list.h"

namespace qm {

// The registry is a plain pointer, so it must outlive the last reference to the image.
PreviewImage::~PreviewImage() {
    if (textures && id) textures->release(id);
}

// The callback captures a copy of the window handle and not this object, so it can be passed to
// another thread without reaching into AppState.
Repaint AppState::repaint() const {
    WindowHandle h = window;
    return [h] { h.request_repaint(); };
}

// Null both when no photo is shown and when its GPU state is not there yet. The cast is unchecked:
// whatever is stored in shown->gpu must be a ShownPhotoGpu.
PhotoGpu* AppState::shown_gpu() {
    if (!shown || !shown->gpu) return nullptr;
    return static_cast<ShownPhotoGpu&>(*shown->gpu).gpu.get();
}

void AppState::send_prepare(const PhotoPaths& paths) { send_engine_job(engine, paths, job::Prepare{}); }
void AppState::send_color(const PhotoPaths& paths) { send_engine_job(engine, paths, job::Color{}); }

void AppState::send_maps(const PhotoPaths& paths, std::vector<std::string> only, std::string note, bool denoise,
                         bool translucency) {
    send_engine_job(engine, paths, job::Maps{std::move(only), std::move(note), denoise, translucency});
}

void AppState::send_export(const PhotoPaths& paths, fs::path layers, fs::path out, float exposure,
                           std::array<float, 3> white) {
    send_engine_job(engine, paths, job::Export{std::move(layers), std::move(out), exposure, white});
}

void AppState::start_load(const PhotoPaths& paths) { start_load_thread(engine, paths.path); }
void AppState::start_preview(const PhotoPaths& paths) { start_preview_thread(engine, paths); }

// Blocks until the whole picture is rendered. The result is binary data carried in a string, so
// its length counts and zero bytes may occur in it.
Result<std::string> AppState::render_shown_export(ShownGpu& gpu, const WorkingCopy& copy, const Edit& edit) {
    PhotoGpu* pg = static_cast<ShownPhotoGpu&>(gpu).gpu.get();
    if (!pg) return Err{"The photo is not on the graphics card."};
    const auto began = std::chrono::steady_clock::now();
    Result<std::vector<uint8_t>> r = render_for_export(renderer, *pg, copy, edit);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Logged before the error check, so a failed render leaves its figures too. The render held up
    // one frame for its whole length, which is why the same time is given twice.
    note_export(false, 0, took, took, 0);
    if (!r) return Err{r.error()};
    return std::string(r->begin(), r->end());
}

// Makes the worker on first use and returns null when there is none. The tried flag is set before
// the attempt, so a failed start is not repeated with each export; callers then render on the
// window's device.
ExportWorker* AppState::ready_export_worker() {
    if (!export_worker && !export_worker_tried) {
        export_worker_tried = true;
        if (auto w = ExportWorker::start(repaint())) export_worker = std::move(*w);
    }
    return export_worker.get();
}

namespace {

// Hands a photo loaded for the export to the worker and returns the record that continue_export
// follows. The camera pixels are moved out first, because the rest of the copy becomes shared and
// const and could not give them up afterwards.
AppState::ExportRender on_worker(ExportWorker& w, WorkingCopy copy, const Edit& edit) {
    AppState::ExportRender er;
    er.on_worker = true;
    er.edit = edit;
    er.run = ExportRun{};
    ByteBuffer camera = std::move(copy.cam);
    // A moved-from buffer has no promised content, so it is replaced with one that is certainly
    // empty.
    copy.cam = ByteBuffer();
    w.begin(std::make_shared<const WorkingCopy>(std::move(copy)), std::move(camera), edit);
    er.began = er.last_frame = std::chrono::steady_clock::now();
    return er;
}

}  // namespace

Status AppState::begin_shown_export(ShownGpu& gpu, const WorkingCopy& copy, const Edit& edit) {
    PhotoGpu* pg = static_cast<ShownPhotoGpu&>(gpu).gpu.get();
    // The state passed in must be the very one now shown, compared by address, since the code
    // below works with shown->copy and shown->gpu.
    if (!pg || !shown || shown->gpu.get() != &gpu) return Err{"The photo is not on the graphics card."};
    // Lighting the window has already finished is one mix away: that runs here, across frames.
    ExportWorker* w = lighting_done(*pg, copy, edit) ? nullptr : ready_export_worker();
    if (w) {
        // The worker goes on from the window's sums and hands them back; the window, which holds
        // the camera pixels, mixes them. Meanwhile the window's own steps wait.
        auto sums = take_sums(renderer, *pg);
        // Returning here leaves export_render unset and pg->exporting untouched, so no export
        // counts as begun.
        if (!sums) return Err{sums.error()};
        AppState::ExportRender er;
        er.on_worker = true;
        er.shown = shown->gpu;
        er.edit = edit;
        er.run = ExportRun{};
        w->begin_from(shown->copy, edit, std::move(*sums));
        // Cleared by continue_worker_export once the worker's end report arrives, whether it
        // succeeded or failed.
        pg->exporting = true;
        er.began = er.last_frame = std::chrono::steady_clock::now();
        export_render = std::move(er);
        return ok_status();
    }
    ExportRender er;
    // The shared reference keeps the GPU state alive if the photo is closed meanwhile, and lets
    // continue_export compare it with what is shown then.
    er.shown = shown->gpu;
    er.edit = edit;
    er.run = begin_export(*pg, er.edit, kExportStepLimit, &copy);
    er.began = er.last_frame = std::chrono::steady_clock::now();
    export_render = std::move(er);
    return ok_status();
}

// Takes the copy by value because the export outlives this call: it goes to the worker, or into
// export_render beside a GPU state made only for this export.
Status AppState::begin_loaded_export(WorkingCopy copy, const Edit& edit) {
    if (ExportWorker* w = ready_export_worker()) {
        export_render = on_worker(*w, std::move(copy), edit);
        return ok_status();
    }
    Result<std::unique_ptr<PhotoGpu>> up = upload_photo(renderer, copy);
    if (!up) return Err{up.error()};
    copy.cam = ByteBuffer();  // on the GPU now, and read nowhere else
    ExportRender er;
    er.temp = std::move(*up);
    er.copy = std::move(copy);
    er.edit = edit;
    er.run = begin_export(*er.temp, er.edit, kExportStepLimit, &er.copy);
    er.began = er.last_frame = std::chrono::steady_clock::now();
    export_render = std::move(er);
    return ok_status();
}

// Advances the running export by one frame's share. A tick without a result means it goes on; a
// result, good or bad, ends it and clears export_render.
ExportTick AppState::continue_export() {
    ExportTick t;
    if (!export_render) {
        t.result = Err{"The photo is not on the graphics card."};
        return t;
    }
    ExportRender& er = *export_render;
    // An export of the shown photo passes through here twice: on_worker is true while the worker
    // lights it, then false for the mixing, which takes the path below.
    if (er.on_worker) return continue_worker_export();
    PhotoGpu* pg = nullptr;
    const WorkingCopy* copy = nullptr;
    if (er.temp) {
        pg = er.temp.get();
        copy = &er.copy;
    } else if (shown && shown->gpu == er.shown) {
        pg = static_cast<ShownPhotoGpu&>(*er.shown).gpu.get();
        copy = &*shown->copy;
    }
    const auto now = std::chrono::steady_clock::now();
    er.frames += 1;
    // The longest gap between two calls: gaps of 0.02, 0.18 and 0.05 seconds leave 0.18.
    er.longest_frame_s = std::max(er.longest_frame_s, std::chrono::duration<double>(now - er.last_frame).count());
    er.last_frame = now;
    // This error stands when neither branch above found a GPU state, as when the shown photo was
    // closed or replaced.
    Result<std::optional<std::vector<uint8_t>>> got = Err{"The photo was closed before its export finished."};
    if (pg) got = advance_paced_export(renderer, *pg, *copy, er.edit, er.run);
    t.steps = er.run.steps;
    t.most = er.run.most;
    // Success with an empty optional means the picture is not finished, so the record is kept for
    // the next frame.
    if (got && !*got) return t;
    if (got) t.result = std::string((*got)->begin(), (*got)->end());
    else t.result = Err{got.error()};
    // Must come before the reset: note_export reads the worker flags from export_render, and er
    // refers into it.
    note_export(true, er.frames, std::chrono::duration<double>(now - er.began).count(), er.longest_frame_s, er.run.steps);
    export_render.reset();  // a temporary GPU state goes with it
    return t;
}

// Called only while export_render is set with on_worker true, which also means export_worker
// exists, as only a started worker leads to that flag.
ExportTick AppState::continue_worker_export() {
    ExportRender& er = *export_render;
    const auto now = std::chrono::steady_clock::now();
    er.frames += 1;
    er.longest_frame_s = std::max(er.longest_frame_s, std::chrono::duration<double>(now - er.last_frame).count());
    er.last_frame = now;
    ExportTick t;
    // Takes all the reports that are waiting, so after several progress reports the newest figures
    // win. An end report leaves the loop.
    while (std::optional<ExportReport> rep = export_worker->take()) {
        if (auto* p = std::get_if<ExportProgress>(&*rep)) {
            er.run.steps = p->steps;
            er.run.most = p->most;
            continue;
        }
        ExportEnded& ended = std::get<ExportEnded>(*rep);
        if (er.shown) {
            // The window takes the worker's sums and mixes them, across frames like any export.
            PhotoGpu* pg = static_cast<ShownPhotoGpu&>(*er.shown).gpu.get();
            pg->exporting = false;
            if (!ended.totals) {
                t.result = Err{ended.totals.error()};
                break;
            }
            // Another photo may have been shown since. er.shown still keeps the old state alive,
            // so clearing its flag above was valid, but the export can't be finished on it.
            const bool same = shown && shown->gpu == er.shown;
            Status s = same && ended.sums ? give_sums(renderer, *pg, er.edit, *ended.sums)
                                          : Status{Err{"The photo was closed before its export finished."}};
            if (!s) {
                t.result = Err{s.error()};
                break;
            }
            // The handover: from the next call continue_export mixes on the window's device.
            // lit_on_worker remembers the worker's part for the log.
            er.on_worker = false;
            er.lit_on_worker = true;
            // begin_export returns a new run, so the worker's counts are saved and put back to
            // keep the progress from starting again.
            const uint32_t steps = er.run.steps, most = er.run.most;
            er.run = begin_export(*pg, er.edit, kExportStepLimit, &*shown->copy);
            er.run.steps = steps;
            // Leaves at least one step for the mixing: 40 of 40 becomes 40 of 41, while 40 of 64
            // stays as it is.
            er.run.most = std::max(most, steps + 1);
            t.steps = steps;
            t.most = er.run.most;
            return t;
        }
        // For a loaded photo the worker had the camera pixels too, so these are the finished bytes
        // and nothing is left to mix.
        Result<std::vector<uint8_t>>& totals = ended.totals;
        if (totals) t.result = std::string(totals->begin(), totals->end());
        else t.result = Err{totals.error()};
        break;
    }
    t.steps = er.run.steps;
    t.most = er.run.most;
    // No end report yet: the export stays recorded and is asked again next frame.
    if (!t.result) return t;
    note_export(true, er.frames, std::chrono::duration<double>(now - er.began).count(), er.longest_frame_s, er.run.steps);
    export_render.reset();
    return t;
}

void AppState::note_export(bool across_frames, uint64_t frames, double seconds, double longest_frame_s,
                           uint32_t steps) {
    if (!export_log) return;
    // Both flags are needed, because on_worker is already false when an export lit by the worker
    // ends its mixing. Without an export_render the figure is false.
    const bool on_worker = export_render && (export_render->on_worker || export_render->lit_on_worker);
    char line[256];
    // Writes one JSON object per line, such as {"across_frames": true, "on_worker": false,
    // "frames": 12, "seconds": 2.500, "longest_frame": 0.210, "steps": 30}. The cast makes the
    // frame count match %llu on each platform.
    std::snprintf(line, sizeof line,
                  "{\"across_frames\": %s, \"on_worker\": %s, \"frames\": %llu, \"seconds\": %.3f, "
                  "\"longest_frame\": %.3f, \"steps\": %u}\n",
                  across_frames ? "true" : "false", on_worker ? "true" : "false",
                  static_cast<unsigned long long>(frames), seconds, longest_frame_s, steps);
    // Appends, so earlier exports' lines stay. If the file can't be opened the line is dropped and
    // the export's result is unaffected.
    if (FILE* f = std::fopen(export_log->c_str(), "a")) {
        std::fputs(line, f);
        std::fclose(f);
    }
}

Result<std::string> AppState::render_loaded_export(const WorkingCopy& copy, const Edit& edit) {
    Result<std::unique_ptr<PhotoGpu>> up = upload_photo(renderer, copy);
    if (!up) return Err{up.error()};
    std::unique_ptr<PhotoGpu> temp = std::move(*up);
    // The clock starts after the upload, so the logged time covers the render alone.
    const auto began = std::chrono::steady_clock::now();
    Result<std::vector<uint8_t>> r = render_for_export(renderer, *temp, copy, edit);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    note_export(false, 0, took, took, 0);
    temp.reset();  // dropped whether or not the render worked
    if (!r) return Err{r.error()};
    return std::string(r->begin(), r->end());
}

void AppState::account_refresh() { account.commands.send(account_cmd::Refresh{}); }
bool AppState::signed_in() { return qm::signed_in(account); }
void AppState::open_browser() {
    if (browser) browser->open();
}
bool AppState::browser_shown() { return browser && browser->shown(); }
void AppState::refresh_folder() {
    if (browser) browser->refresh_folder();
}

namespace {

std::string file_uri(const fs::path& p) { return "file://" + percent_encode(p.string(), "/~"); }

}  // namespace

void AppState::show_in_folder(const fs::path& photo) {
    // The file manager shows the photo selected (over D-Bus); without one that answers, the
    // photo's folder is opened. Failures are not reported.
    fs::path folder = photo.parent_path();
    std::string uri = file_uri(photo);
    // Starting a thread can itself throw, which the outer try catches. The inner one is needed
    // because an exception leaving a thread's function ends the program.
    try {
        // Waiting for the child would stall the window, so it happens on a detached thread. It
        // captures copies, since the caller's path may be gone by then.
        std::thread([folder, uri] {
            try {
                process::Command show;
                show.program = "/usr/bin/gdbus";
                show.args = {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                             "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
                             "['" + uri + "']", ""};
                Result<process::Child> child = process::spawn(show, process::Stdio{});
                std::optional<int> status = child ? process::wait_child(child->pid) : std::nullopt;
                // A child that could not be started, or one that ended with another status, falls
                // through to opening the folder.
                if (status && *status == 0) return;
                (void)spawn_detached({"xdg-open", folder.string()});
            } catch (...) {
            }
        }).detach();
    } catch (...) {
    }
}

// Wall-clock time since the epoch, so it can jump when the system clock is set. A clock before
// 1970 gives 0 and not a huge unsigned number.
uint64_t AppState::now_ms() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

fs::path AppState::data_dir() { return app_data_dir(); }

void make_maps(AppState& app, const std::vector<std::size_t>& indices) {
    make_maps_for_photos(app, app.account.me.tokens, qm::signed_in(app.account), indices, app.cost_fn());
}

}  // namespace qm
