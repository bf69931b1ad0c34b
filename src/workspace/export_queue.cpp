// The export queue: rendering a photo's light totals, writing the layers file and sending the
// Export job, one queued photo at a time.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "workspace/export_queue.h"
#include "workspace/photos.h"
#include "workspace/clipboard.h"
#include "platform/os/files.h"
#include "model/tree.h"
#include "model/white_balance.h"

namespace qm {

// Only a renderer that renders across frames is asked these.
Status WorkspacePorts::begin_shown_export(ShownGpu&, const WorkingCopy&, const Edit&) {
    return Err{"The photo is not on the graphics card."};
}
Status WorkspacePorts::begin_loaded_export(WorkingCopy, const Edit&) { return Err{"The photo is not on the graphics card."}; }
ExportTick WorkspacePorts::continue_export() {
    ExportTick t;
    // A result is set, not just an empty tick, so step_export ends the export instead of asking
    // again each time.
    t.result = Err{"The photo is not on the graphics card."};
    return t;
}

// Keeps the order of `indices` and drops those out of range, without maps, or with no light
// shining, since such an export would have nothing to render.
std::vector<std::size_t> exportable_photos(const std::vector<PhotoEntry>& photos,
                                           const std::vector<std::size_t>& indices) {
    std::vector<std::size_t> out;
    for (std::size_t i : indices) {
        if (i >= photos.size()) continue;
        if (!has_maps(photos[i].paths)) continue;
        std::vector<bool> shining = lights_shining(photos[i].edit);
        if (std::find(shining.begin(), shining.end(), true) != shining.end()) out.push_back(i);
    }
    return out;
}

// The job counted here stands for the wait in the queue. It is taken back when the photo's turn
// comes, and queue_export_job counts the engine's job separately.
void queue_exports(Workspace& s, const std::vector<std::size_t>& indices) {
    for (std::size_t i : indices) {
        if (i >= s.photos.size()) continue;
        PhotoEntry& p = s.photos[i];
        bool queued = std::any_of(s.export_queue.begin(), s.export_queue.end(),
                                  [&](const fs::path& q) { return same_path(q, p.paths.path); });
        // Only waiting entries block a repeat; a photo whose export has already left the queue can
        // be queued again.
        if (queued) continue;
        p.jobs += 1;
        p.status = "Waiting to export";
        s.export_queue.push_back(p.paths.path);
        s.exports_queued += 1;
    }
}

// Takes at most one entry per call. The photo on screen is rendered from what is already loaded;
// another one is loaded first and carries on in export_loaded.
void next_export(Workspace& s) {
    // One export at a time: the next waits for the render that runs across frames as well.
    if (s.loading_for_export || s.exporting) return;
    if (s.export_queue.empty()) {
        // Reached only with no load or render in hand, so the "Photo 2 of 3" count starts over
        // with the next batch.
        s.exports_taken = s.exports_queued = 0;
        return;
    }
    fs::path path = std::move(s.export_queue.front());
    s.export_queue.pop_front();
    std::optional<std::size_t> at = find_photo(s.photos, path);
    if (!at) {
        // The photo is no longer listed, so the total shrinks with it: "of 3" becomes "of 2", and
        // the count can still reach its end.
        if (s.exports_queued > 0) s.exports_queued -= 1;
        return;
    }
    s.exports_taken += 1;
    PhotoEntry& p = s.photos[*at];
    if (s.current == at && s.is_shown(path)) {
        if (p.jobs > 0) p.jobs -= 1;
        export_current(s);
        return;
    }
    s.ports->start_load(p.paths);
    // This mark holds back the next export and lets load_use recognise the result; export_loaded
    // clears it.
    s.loading_for_export = path;
}

float export_exposure(const Edit& edit) { return edit.stops.value_or(0.0f); }

namespace {

// Begins an export render across frames; a failure to begin is the photo's message at once.
void begin_across_frames(Workspace& s, std::size_t index, const Status& begun, const Edit& edit, const Meta& meta) {
    if (!begun) {
        queue_export_job(s, index, Err{begun.error()});
        return;
    }
    // The photo is kept by path because its index may change while the render runs. Exposure and
    // white are taken from the edit the render began with, so a later change to the edit does not
    // reach the values step_export sends with these layers.
    Workspace::ExportInFlight e;
    e.photo = s.photos[index].paths.path;
    e.exposure = export_exposure(edit);
    e.white = photo_gains(edit, meta);
    s.exporting = std::move(e);
}

}  // namespace

// Does nothing unless the current photo is shown with maps and no render is in hand. A renderer
// that works across frames only begins here and step_export finishes; otherwise the totals are
// ready at once and go straight to the engine.
void export_current(Workspace& s) {
    if (!s.current_shown() || s.shown->copy->maps.empty() || s.exporting) return;
    std::size_t index = *s.current;
    const Edit& edit = s.photos[index].edit;
    if (s.ports->exports_across_frames()) {
        Status begun = s.ports->begin_shown_export(*s.shown->gpu, *s.shown->copy, edit);
        begin_across_frames(s, index, begun, edit, s.shown->copy->meta);
        return;
    }
    Result<std::string> totals = s.ports->render_shown_export(*s.shown->gpu, *s.shown->copy, edit);
    if (!totals) {
        queue_export_job(s, index, Err{totals.error()});
        return;
    }
    ExportData d{std::move(*totals), export_exposure(edit), photo_gains(edit, s.shown->copy->meta)};
    queue_export_job(s, index, std::move(d));
}

void export_loaded(Workspace& s, const fs::path& photo, Result<WorkingCopy> loaded) {
    s.loading_for_export.reset();
    std::optional<std::size_t> at = find_photo(s.photos, photo);
    if (!at) return;
    PhotoEntry& p = s.photos[*at];
    // Takes back the job counted while the photo was queued, before a failure or the engine's job
    // sets the next state.
    if (p.jobs > 0) p.jobs -= 1;
    if (!loaded) {
        queue_export_job(s, *at, Err{loaded.error()});
        return;
    }
    const WorkingCopy& copy = *loaded;
    // The photo may have had lights pasted without being shown since, so their depths are settled
    // before rendering.
    resolve_pasted_depths(p, copy);
    if (s.ports->exports_across_frames()) {
        // Copied first, because the working copy is moved into the renderer on the next line and
        // its meta is still needed after that.
        Meta meta = copy.meta;
        Status begun = s.ports->begin_loaded_export(std::move(*loaded), p.edit);
        begin_across_frames(s, *at, begun, p.edit, meta);
        return;
    }
    Result<std::string> totals = s.ports->render_loaded_export(copy, p.edit);
    if (!totals) {
        queue_export_job(s, *at, Err{totals.error()});
        return;
    }
    ExportData d{std::move(*totals), export_exposure(p.edit), photo_gains(p.edit, copy.meta)};
    queue_export_job(s, *at, std::move(d));
}

std::string layers_file_name(uint64_t ms) { return "layers_" + std::to_string(ms) + ".bin"; }

// Tries up to 1000 names, counting up from `ms`: if layers_5000.bin exists, layers_5001.bin is
// next. Only a taken name leads to another try; any other error ends it.
Result<fs::path> write_layers_file(const fs::path& work, uint64_t ms, std::string_view bytes) {
    Result<files::Folder> dir = files::Folder::open(work);
    if (!dir) return Err{dir.error()};
    for (int attempt = 0; attempt < 1000; ++attempt, ++ms) {
        const std::string name = layers_file_name(ms);
        // The empty file reserves the name; the bytes then replace it whole and flushed.
        int fd = ::openat(dir->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Err{files::os_error_text(errno)};
        }
        ::close(fd);
        Status written = files::replace_in(*dir, name, bytes);
        // The empty file that held the name is removed, so a failed write leaves nothing behind
        // under it.
        if (!written) {
            ::unlinkat(dir->fd(), name.c_str(), 0);
            return Err{written.error()};
        }
        // Until its job has run: no copy of the program takes it for a leftover.
        files::hold(*dir, name);
        return dir->path() / name;
    }
    return Err{files::os_error_text(EEXIST)};
}

// Names promised to exports still on their way count as taken, since their files may not exist yet
// and two exports could otherwise get the same one.
fs::path export_path_avoiding(const PhotoPaths& paths, const std::deque<std::pair<fs::path, fs::path>>& reserved) {
    return export_path(paths, [&](const fs::path& candidate) {
        return std::any_of(reserved.begin(), reserved.end(), [&](const auto& r) { return same_path(r.second, candidate); });
    });
}

// Removes one entry only. New ones are added at the back, so a photo with several exports under
// way gives up its oldest name first.
void release_export_name(Workspace& s, const fs::path& photo) {
    for (auto it = s.reserved_outputs.begin(); it != s.reserved_outputs.end(); ++it) {
        if (same_path(it->first, photo)) {
            s.reserved_outputs.erase(it);
            return;
        }
    }
}

// Where both ways of rendering end, with the totals or an error. The layers file is written before
// the job is counted and the name reserved, so a failure up to there leaves only a message and
// nothing for a close to wait on.
void queue_export_job(Workspace& s, std::size_t index, Result<ExportData> result) {
    PhotoEntry& p = s.photos[index];
    if (!result) {
        p.message = result.error();
        return;
    }
    Result<fs::path> layers = write_layers_file(p.paths.work, s.ports->now_ms(), result->layers);
    if (!layers) {
        p.message = "Could not export: " + layers.error();
        return;
    }
    p.jobs += 1;
    p.status = "Exporting";
    s.status.clear();
    fs::path out = export_path_avoiding(p.paths, s.reserved_outputs);
    s.reserved_outputs.emplace_back(p.paths.path, out);
    s.ports->send_export(p.paths, *layers, out, result->exposure, result->white);
}

void step_export(Workspace& s) {
    if (!s.exporting) return;
    ExportTick t = s.ports->continue_export();
    s.exporting->steps = t.steps;
    s.exporting->most = t.most;
    // The first measured step is the starting point for the time estimate, so the time before it
    // does not slow the reckoned pace. Both counts must be above zero, which also keeps the
    // division valid.
    if (!s.exporting->first_step && t.steps > 0 && t.most > 0)
        s.exporting->first_step = std::make_pair(s.ports->now_ms(), double(t.steps) / t.most);
    // An empty result means the render goes on; a filled one holds either the totals or an error.
    if (!t.result) return;
    Workspace::ExportInFlight done = std::move(*s.exporting);
    // Cleared before the photo is looked up, so a render whose photo is gone does not block the
    // queue.
    s.exporting.reset();
    std::optional<std::size_t> at = find_photo(s.photos, done.photo);
    if (!at) return;
    if (!*t.result) {
        queue_export_job(s, *at, Err{t.result->error()});
        return;
    }
    queue_export_job(s, *at, ExportData{std::move(**t.result), done.exposure, done.white});
}

std::optional<double> export_seconds_left(double seconds, double share_then, double share_now) {
    const double gained = share_now - share_then;
    // A second and a twentieth of the work at least, so one slow step does not set the pace.
    if (!(seconds >= 1.0) || !(gained >= 0.05)) return std::nullopt;
    // The work left at the pace so far: from a share of 0.1 to 0.3 in 4 seconds, 0.7 is left at
    // 0.05 a second, which gives 14 seconds.
    return std::max(0.0, (1.0 - share_now) * seconds / gained);
}

// Rounds to 5 seconds, then to minutes, with limits that avoid odd wording: just under 57.5 still
// rounds to 55, so "60 seconds" is never said, and 90 seconds rounds up to 2 minutes, so "1
// minutes" is not either. 14 seconds reads as 15.
std::string time_left_text(double seconds) {
    if (seconds < 10) return "A few seconds left";
    if (seconds < 57.5) return "About " + std::to_string(int(std::lround(seconds / 5)) * 5) + " seconds left";
    if (seconds < 90) return "About a minute left";
    return "About " + std::to_string(std::lround(seconds / 60)) + " minutes left";
}

ExportBox export_box(const Workspace& s, uint64_t now_ms) {
    ExportBox box;
    box.title = "Exporting…";
    if (!s.exporting) return box;
    const Workspace::ExportInFlight& e = *s.exporting;
    box.title = "Exporting " + e.photo.filename().string();
    if (s.exports_queued > 1 && s.exports_taken > 0)
        box.queue = "Photo " + std::to_string(s.exports_taken) + " of " + std::to_string(s.exports_queued);
    if (e.most > 0) box.share = std::clamp(float(e.steps) / float(e.most), 0.0f, 1.0f);
    // A clock set back would make the unsigned difference wrap to a huge time, so the estimate is
    // left out until the clock has caught up.
    if (e.first_step && now_ms >= e.first_step->first) {
        const double since = double(now_ms - e.first_step->first) / 1000.0;
        if (std::optional<double> left = export_seconds_left(since, e.first_step->second, box.share))
            box.left = time_left_text(*left);
    }
    return box;
}

}  // namespace qm
