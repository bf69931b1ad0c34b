// The engine worker (one job at a time, in order), load threads and preview threads.
#include "engine/worker.h"

#include <turbojpeg.h>

#include <cmath>
#include <thread>

#include "model/noise.h"
#include "platform/os/files.h"

namespace qm {

namespace {

// Runs on its own detached thread and takes jobs one by one: the next recv comes only after
// run_engine_job has returned, so engine runs from this queue never overlap. Each job ends in a
// Done or Failed event, with Progress and Silent events before it, and each event is followed by a
// repaint request. An empty recv ends the loop and the thread.
void engine_worker(Receiver<EngineJob> jobs, Sender<EngineEvent> events, std::shared_ptr<ServiceCredentials> creds,
                   Repaint repaint, RootFinder find_root, std::chrono::milliseconds silent_every) {
    while (std::optional<EngineJob> job = jobs.recv()) {
        try {
            // Taken once per job, so credentials stored while a job runs apply from the next one.
            std::optional<ServicePair> copy = creds->copy();
            fs::path photo = job->photo;
            ProgressSink sink = [&](std::string text) {
                events.send(engine_event::Progress{photo, std::move(text)});
                request_repaint(repaint);
            };
            // The job is never interrupted; the user is only told that the engine is silent.
            QuietWatch quiet{silent_every, [&](std::chrono::milliseconds silent) {
                                 // The cast drops part seconds: 90500 ms is reported as 90.
                                 auto s = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
                                 events.send(engine_event::Silent{photo, static_cast<uint32_t>(s)});
                                 request_repaint(repaint);
                             }};
            // The root is looked up again for each job. Both callbacks capture this iteration's
            // locals by reference, which holds because the call returns before they go out of
            // scope.
            Result<std::string> r = run_engine_job(find_root(), job->photo, job->work, job->kind, copy, sink, quiet);
            uint8_t kind = job_kind_number(job->kind);
            if (r)
                events.send(engine_event::Done{photo, std::move(r.value()), kind});
            else
                events.send(engine_event::Failed{photo, r.error(), kind});
            request_repaint(repaint);
        } catch (...) {
            // A job that throws (out of memory) fails; the worker goes on.
            events.send(engine_event::Failed{job->photo, engine_stopped_text, job_kind_number(job->kind)});
            request_repaint(repaint);
        }
    }
}

// For work whose failure may go unanswered. The inner catch is needed because an exception leaving
// a thread function would terminate the whole program; the outer one covers the thread's creation.
template <class F>
void start_thread(F&& f) {
    try {
        std::thread([f = std::forward<F>(f)]() mutable {
            try {
                f();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // No thread could be started: the request is lost, as if the photo had no answer.
    }
}

}  // namespace

EngineHandle start_engine(Repaint repaint) { return start_engine(std::move(repaint), [] { return find_engine_root(); }); }

EngineHandle start_engine(Repaint repaint, RootFinder find_root, std::chrono::milliseconds silent_every) {
    // By default, writing to a pipe whose reader has gone would end the program with SIGPIPE.
    process::ignore_sigpipe();
    auto [jobs_tx, jobs_rx] = make_channel<EngineJob>();
    auto [events_tx, events_rx] = make_channel<EngineEvent>();
    auto creds = std::make_shared<ServiceCredentials>();
    EngineHandle h;
    h.jobs = std::move(jobs_tx);
    h.events = std::move(events_rx);
    // Copied, not moved: load and preview threads send through this one, while the original goes
    // to the worker below.
    h.events_tx = events_tx;
    h.repaint = repaint;
    // The handle and the worker share this one object, so a store through the handle reaches the
    // next job.
    h.credentials = creds;
    std::thread(engine_worker, std::move(jobs_rx), std::move(events_tx), creds, std::move(repaint), std::move(find_root),
                silent_every)
        .detach();
    return h;
}

void send_engine_job(const EngineHandle& handle, const PhotoPaths& paths, JobKind kind) {
    handle.jobs.send(EngineJob{paths.path, paths.work, std::move(kind)});
}

// Turns exceptions into error results, with lack of memory told apart from other failures, so the
// load thread's body always has something to send.
Result<WorkingCopy> load_or_say_why(const PhotoPaths& paths) {
    try {
        return load_working_copy(paths);
    } catch (const std::bad_alloc&) {
        return Err{std::string(load_memory_text)};
    } catch (...) {
        return Err{std::string(kDamagedText)};
    }
}

void start_load_thread(const EngineHandle& handle, const fs::path& photo) {
    PhotoPaths paths = photo_paths(photo);
    // Every load ends in a Loaded event, so the photo never waits for one that cannot come.
    auto send = [paths, tx = handle.events_tx, repaint = handle.repaint](Result<WorkingCopy> r) {
        tx.send(engine_event::Loaded{paths.path, std::make_unique<Result<WorkingCopy>>(std::move(r))});
        request_repaint(repaint);
    };
    try {
        std::thread([paths, send] { send(load_or_say_why(paths)); }).detach();
    } catch (...) {
        // No thread was started, so the event is sent from the calling thread.
        send(Err{std::string(load_memory_text)});
    }
}

// The smaller ratio wins, so both sides fit: 4000 x 3000 gives 0.055 and 220 x 165; 110 x 55 gives
// 2 and 220 x 110.
picture::Size preview_size(uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return {1, 1};
    double scale = std::min(220.0 / width, 220.0 / height);
    auto side = [&](uint32_t v) {
        double r = std::round(v * scale);
        // A very thin picture keeps at least one pixel: 10000 x 10 scales its height to 0.22,
        // which would round to 0.
        return r < 1 ? 1u : static_cast<uint32_t>(r);
    };
    return {side(width), side(height)};
}

picture::Image box_resample_rgba(const picture::Image& src, uint32_t width, uint32_t height) {
    picture::Image out;
    out.width = width;
    out.height = height;
    out.channels = 4;
    // Filling with 255 leaves alpha opaque when the source has only three channels.
    out.pixels.assign(static_cast<std::size_t>(width) * height * 4, 255);
    const uint32_t ch = src.channels;
    for (uint32_t y = 0; y < height; ++y) {
        uint64_t y0 = uint64_t(y) * src.height / height;
        uint64_t y1 = std::max<uint64_t>(y0 + 1, uint64_t(y + 1) * src.height / height);
        for (uint32_t x = 0; x < width; ++x) {
            uint64_t x0 = uint64_t(x) * src.width / width;
            // Each output pixel averages source columns x0 up to but excluding x1. From 10 columns
            // to 4 the spans are 0-2, 2-5, 5-7 and 7-10, without gaps or overlap. When enlarging,
            // a span could be empty, so the max keeps one column and count never becomes 0.
            uint64_t x1 = std::max<uint64_t>(x0 + 1, uint64_t(x + 1) * src.width / width);
            uint64_t sum[4] = {0, 0, 0, 0};
            for (uint64_t sy = y0; sy < y1; ++sy) {
                const uint8_t* row = src.pixels.data() + (sy * src.width) * ch;
                for (uint64_t sx = x0; sx < x1; ++sx)
                    for (uint32_t c = 0; c < ch; ++c) sum[c] += row[sx * ch + c];
            }
            uint64_t count = (y1 - y0) * (x1 - x0);
            uint8_t* d = out.pixels.data() + (std::size_t(y) * width + x) * 4;
            // Adding half the count rounds to nearest: a sum of 7 over 4 pixels gives 2, not 1.
            for (uint32_t c = 0; c < ch && c < 4; ++c) d[c] = static_cast<uint8_t>((sum[c] + count / 2) / count);
        }
    }
    return out;
}

std::optional<picture::Image> decode_jpeg_file(const fs::path& path, uint32_t channels) {
    Result<std::string> bytes = files::read_all_limited(path, 512u << 20);
    if (!bytes) return std::nullopt;
    tjhandle tj = tjInitDecompress();
    if (!tj) return std::nullopt;
    std::optional<picture::Image> img;
    int w = 0, h = 0, sub = 0, space = 0;
    auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    auto size = static_cast<unsigned long>(bytes->size());
    // The header is read first so that the size is checked before memory for the pixels is
    // allocated.
    if (tjDecompressHeader3(tj, data, size, &w, &h, &sub, &space) == 0 && w > 0 && h > 0 &&
        uint64_t(w) * uint64_t(h) <= picture::max_pixels) {
        picture::Image out;
        out.width = static_cast<uint32_t>(w);
        out.height = static_cast<uint32_t>(h);
        out.channels = channels;
        out.pixels.resize(std::size_t(w) * h * channels);
        int format = channels == 4 ? TJPF_RGBA : TJPF_RGB;
        // The pitch of 0 means rows without padding, which matches the buffer's size. On a nonzero
        // return img stays empty, so a partly decoded picture is not handed out.
        if (tjDecompress2(tj, data, size, out.pixels.data(), w, 0, h, format, TJFLAG_ACCURATEDCT) == 0)
            img = std::move(out);
    }
    tjDestroy(tj);
    return img;
}

void start_preview_thread(const EngineHandle& handle, const PhotoPaths& paths) {
    start_thread([photo = paths.path, jpg = paths.work / "photo.jpg", tx = handle.events_tx, repaint = handle.repaint] {
        std::optional<picture::Image> rgb = decode_jpeg_file(jpg, 3);
        // Without a readable JPEG no event is sent at all, unlike a load, which reports its
        // failure.
        if (!rgb) return;
        // Measured at full size, because the averaging in the resampling would smooth the noise
        // away.
        float noise = estimate_noise(rgb->width, rgb->height, rgb->pixels);
        picture::Size s = preview_size(rgb->width, rgb->height);
        picture::Image small = box_resample_rgba(*rgb, s.width, s.height);
        // Frees the full-size pixels before the event is sent.
        rgb.reset();
        tx.send(engine_event::Preview{photo, std::move(small), noise});
        request_repaint(repaint);
    });
}

}  // namespace qm
