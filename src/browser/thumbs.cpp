// Thumbnail, metadata and large-view jobs of the eight browser workers, and the "thumbs" cache.
#include "browser/thumbs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "model/paths.h"
#include "platform/os/files.h"
#include "platform/os/text.h"

namespace qm {

namespace {

// The extension is compared in lower case, so ".CR3" matches too. run_info_job reads details from
// these files as well as from ordinary pictures.
bool is_cr3(const fs::path& p) { return text::ascii_lower(p.extension().string()) == ".cr3"; }

// The file still has the size and time the job was made for; a result read from another version
// must not be stored under this version's key.
bool unchanged(const PhotoFile& f) {
    struct stat st;
    if (::stat(f.path.c_str(), &st) != 0) return false;
    // The time goes through filetime so that both sides are in the same unit. A file that can no
    // longer be found counts as changed.
    return static_cast<uint64_t>(st.st_size) == f.size && filetime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) == f.modified;
}

// A missing, unreadable or oversized cache file gives nothing, which the jobs treat as not cached.
std::optional<std::string> read_small(const fs::path& p) {
    auto r = files::read_all_limited(p, max_cache_file);
    if (!r) return std::nullopt;
    return std::move(*r);
}

// The engine is tried only for picture files and only when the context has such a function;
// otherwise there is simply no image.
std::optional<picture::Image> engine_fallback(const WorkerContext& ctx, const fs::path& p, uint32_t size) {
    if (!ctx.engine_thumbnail || !is_picture_file(p)) return std::nullopt;
    return ctx.engine_thumbnail(p, size);
}

}  // namespace

// Hashes the lowered path together with size and time, so an edited photo gets a new key and its
// old entries are no longer looked up. Names that differ only in case share a key.
std::string thumb_cache_key(const fs::path& photo, uint64_t size, uint64_t modified) {
    // Every byte of the name counts, so two names that are not UTF-8 never share a thumbnail.
    std::string bytes = text::lower(path_spelling(photo.native()));
    // The byte 0xFF does not occur in valid UTF-8, so it marks off the name from the numbers.
    bytes.push_back(static_cast<char>(0xFF));
    // The low byte goes first, and always eight of them: a size of 0x0102 adds 02, 01 and six
    // zeros. The fixed width keeps size and time from running into each other.
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(size >> (8 * i)));
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(modified >> (8 * i)));
    return text::hex16(text::siphash13(bytes));
}

// Photos on the network and ordinary picture files are cached. Any other local file gives no path,
// and the jobs then read it anew each time.
std::optional<fs::path> thumb_path(const fs::path& data_dir, const fs::path& photo, uint64_t size,
                                   uint64_t modified) {
    if (!is_network_path(photo) && !is_picture_file(photo)) return std::nullopt;
    return data_dir / "thumbs" / thumb_cache_key(photo, size, modified);
}

Status write_cache_file(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) (void)files::make_dirs(path.parent_path());
    // A lost cache file is only made again, so it is not worth a flush to the disk.
    return files::replace_via_part(path, bytes, files::Durable::no);
}

// Takes the details from the cache or the photo, then lays the sidecar over them. A failed read
// returns its error and stores nothing, so a later job tries again.
ev::Info run_info_job(const WorkerContext& ctx, const PhotoFile& f) {
    auto cache = thumb_path(ctx.data_dir, f.path, f.size, f.modified);
    std::optional<PhotoInfo> rec;
    if (cache) {
        fs::path j = *cache;
        // Appends to the key instead of replacing an extension. The details and the thumbnail of
        // one photo thus lie side by side under one key.
        j += ".json";
        if (auto text = read_small(j))
            if (auto r = photo_info_from_json(*text)) rec = *r;
    }
    // Also reached when the cached text could not be parsed; the photo is then read and the entry
    // written again.
    if (!rec) {
        if (is_picture_file(f.path) || is_cr3(f.path)) {
            auto r = read_info(f.path);
            if (!r) return ev::Info{f, r.error()};
            rec = *r;
            // The check comes after the read, so a change to the file during the read is noticed
            // before storing.
            if (cache && unchanged(f)) {
                fs::path j = *cache;
                j += ".json";
                (void)write_cache_file(j, photo_info_json(*rec));
            }
        } else {
            // Other file types get empty details and no error, and nothing is cached for them.
            rec = PhotoInfo{};
        }
    }
    // The sidecar is applied after the cache was written, so the cache holds only the photo's own
    // details. An edited sidecar therefore takes effect although the photo and its key are
    // unchanged.
    if (f.sidecar)
        if (auto x = files::read_all_limited(f.sidecar->path, max_cache_file)) info::apply_xmp(info::lossy_utf8(*x), *rec);
    return ev::Info{f, *rec};
}

ev::Thumbnail run_thumb_job(const WorkerContext& ctx, const PhotoFile& f) {
    auto cache = thumb_path(ctx.data_dir, f.path, f.size, f.modified);
    if (cache) {
        fs::path j = *cache;
        j += ".jpg";
        // The bytes must be readable, look like JPEG and decode. If one of these fails, the
        // thumbnail is made again below.
        if (auto bytes = read_small(j))
            if (picture::sniff_format(*bytes, "") == picture::Format::Jpeg)
                if (auto img = picture::decode(*bytes, "jpg")) return ev::Thumbnail{f, picture::to_rgba(std::move(*img))};
    }
    auto img = read_preview(f.path, 400);
    if (!img) img = engine_fallback(ctx, f.path, 400);
    if (img && cache && unchanged(f)) {
        // JPEG has no transparency, hence the conversion to RGB. The event carries the image as it
        // was read, not the compressed copy.
        if (auto jpg = picture::encode_jpeg(picture::to_rgb(*img), 85)) {
            fs::path j = *cache;
            j += ".jpg";
            (void)write_cache_file(j, *jpg);
        }
    }
    return ev::Thumbnail{f, std::move(img)};
}

// Works like the thumbnail job with a size of 4096, but stores nothing in the cache.
ev::LargeView run_large_view_job(const WorkerContext& ctx, const fs::path& path) {
    auto img = read_preview(path, 4096);
    if (!img) img = engine_fallback(ctx, path, 4096);
    return ev::LargeView{path, std::move(img)};
}

// Each worker takes one job at a time, runs it and sends one event, until sending fails. The jobs
// are held through a shared pointer, so they live at least as long as the worker.
void thumb_worker(int number, std::shared_ptr<ThumbJobs> jobs, BrowserSender tx, Repaint repaint,
                  WorkerContext ctx) {
    for (;;) {
        std::optional<fs::path> large;
        std::optional<PhotoFile> job;
        bool is_info = false;
        {
            // The lock covers only the choice of a job. The job itself runs after this block, so
            // the other workers can go on taking theirs.
            std::unique_lock<std::mutex> lock(jobs->m);
            for (;;) {
                // The large view goes ahead of both queues.
                if (jobs->large_view) {
                    large = std::move(jobs->large_view);
                    // Moving from an optional leaves it engaged, so without this reset the next
                    // worker would take an empty request.
                    jobs->large_view.reset();
                    break;
                }
                auto take = [&](std::deque<PhotoFile>& q, bool info) {
                    if (q.empty()) return false;
                    job = std::move(q.front());
                    q.pop_front();
                    is_info = info;
                    return true;
                };
                // Even workers look for details first and odd ones for thumbnails, so neither
                // queue holds up the other. A worker whose own queue is empty helps with the other
                // one.
                if (number % 2 == 0 ? (take(jobs->info_queue, true) || take(jobs->thumb_queue, false))
                                    : (take(jobs->thumb_queue, false) || take(jobs->info_queue, true)))
                    break;
                // Waiting releases the lock. After waking, the loop looks at all sources again,
                // since the wake may be spurious or another worker may have taken the job.
                jobs->cv.wait(lock);
            }
        }
        BrowserEvent event;
        // Whatever goes wrong inside a job ends that job only, with no image or an error text.
        try {
            if (large)
                event = run_large_view_job(ctx, *large);
            else if (is_info)
                event = run_info_job(ctx, *job);
            else
                event = run_thumb_job(ctx, *job);
        } catch (...) {
            if (large)
                event = ev::LargeView{*large, std::nullopt};
            else if (is_info)
                event = ev::Info{*job, std::string("The details of this photo could not be read.")};
            else
                event = ev::Thumbnail{*job, std::nullopt};
        }
        // A failed send means nobody receives the events any more, so the worker ends.
        if (!tx.send(std::move(event))) return;
        if (repaint) repaint();
    }
}

void prune_thumb_cache(const fs::path& data_dir, int64_t now_s) {
    std::error_code ec;
    // With the error code, a missing cache folder ends the pruning quietly instead of throwing.
    fs::directory_iterator it(data_dir / "thumbs", ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        struct stat st;
        // lstat looks at a link itself, not at its target, so age and type belong to the entry
        // that would be removed.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        int64_t age = now_s - static_cast<int64_t>(st.st_mtim.tv_sec);
        // A file from 100.5 seconds seen at 110 gives 10 from the whole seconds, but only 9 full
        // seconds have passed.
        if (st.st_mtim.tv_nsec > 0 && age > 0) --age;  // whole seconds elapsed
        // A file dated in the future is kept.
        if (age < 0) continue;
        if (age > cache_max_age_s && !S_ISDIR(st.st_mode)) ::unlink(it->path().c_str());
    }
}

void start_thumb_workers(BrowserState& s) {
    WorkerContext ctx{s.deps.data_dir.empty() ? app_data_dir() : s.deps.data_dir, s.deps.engine_thumbnail};
    for (int n = 0; n < 8; ++n) {
        try {
            // The thread gets its own copies of these arguments, so it can run detached from the
            // state. If a thread cannot be started, the loop goes on and the browser works with
            // fewer workers.
            std::thread(thumb_worker, n, s.jobs, s.events_tx, s.deps.repaint, ctx).detach();
        } catch (...) {
        }
    }
}

void start_cache_pruning(const fs::path& data_dir) {
    try {
        // The folder is captured by value, because the detached thread can outlive the caller's
        // argument. The inner catch is needed because an exception leaving a thread ends the whole
        // program.
        std::thread([data_dir] {
            try {
                auto now = std::chrono::system_clock::now().time_since_epoch();
                prune_thumb_cache(data_dir, std::chrono::duration_cast<std::chrono::seconds>(now).count());
            } catch (...) {
            }
        }).detach();
    } catch (...) {
    }
}

}  // namespace qm
