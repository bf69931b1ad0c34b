// The workspace's reaction to the engine worker's progress, done and failed events, and to a working
// copy loaded for display, apart from the GPU upload.
#include "workspace/engine_events.h"
#include "workspace/photos.h"
#include "workspace/charges.h"
#include "workspace/clipboard.h"
#include "workspace/export_queue.h"

#include <algorithm>

namespace qm {

namespace {

// Run for each done or failed event of a listed photo, whatever the kind, to balance the count
// raised when the job was sent. The count stops at zero because it is unsigned.
void job_ended(PhotoEntry& p) {
    if (p.jobs > 0) p.jobs -= 1;
    p.status.clear();
    p.files = work_files(p.paths);  // a job may have written or removed working files
}

}  // namespace

void engine_progress(Workspace& s, const fs::path& photo, std::string text) {
    std::optional<std::size_t> at = find_photo(s.photos, photo);
    if (!at) return;
    PhotoEntry& p = s.photos[*at];
    // The line is tested before it is moved into the status. Without a charge it is only shown,
    // and no balance is asked for.
    if (is_map_done_line(text) && p.charge) {
        p.charge->second += 1;
        s.ports->account_refresh();
    }
    p.status = std::move(text);
}

std::string engine_silent_text(uint32_t seconds) {
    // Whole minutes, rounded down: 150 seconds say 2, and 45 seconds give 0, which is raised to 1.
    return "The map engine has not answered for " + counted_phrase(std::max<uint32_t>(1, seconds / 60), "minute") + ".";
}

void engine_silent(Workspace& s, const fs::path& photo, uint32_t seconds) {
    std::optional<std::size_t> at = find_photo(s.photos, photo);
    if (!at) return;
    PhotoEntry& p = s.photos[*at];
    // A report that comes after the last job ended is dropped, as no job end would follow to clear
    // it.
    if (p.jobs > 0) p.status = engine_silent_text(seconds);
}

// Ends the job's bookkeeping first, then acts by kind. Kinds that break out of the switch go on to
// reload the photo if it is the current one; those that return leave the display as it is.
void engine_done(Workspace& s, const fs::path& photo, std::string text, uint8_t kind) {
    std::optional<std::size_t> at = find_photo(s.photos, photo);
    if (!at) return;
    // The charge must go on success and on failure alike: finishing_work counts a photo with a
    // charge as unfinished, so one left behind would hold up a close.
    if (kind == job_kind_of<job::Maps> && settle_maps_tokens(s, *at)) s.ports->account_refresh();
    PhotoEntry& p = s.photos[*at];
    job_ended(p);
    p.message.clear();
    switch (kind) {
        case job_kind_of<job::Prepare>:
            // An engine that says done without leaving the working copy would leave the photo
            // waiting for a load that never starts.
            if (!p.files.prepared) {
                p.message = kIncompleteText;
                return;
            }
            s.ports->start_preview(p.paths);
            break;
        case job_kind_of<job::Color>:
            // The copy on screen was loaded without this value, so it is filled in there rather
            // than by loading the photo again.
            if (s.is_shown(p.paths.path)) s.shown->copy->meta.neutral = read_neutral(p.paths);
            return;
        case job_kind_of<job::Maps>:
            p.note.clear();
            // Flips are reset only once the requested normals have arrived; a failed job drops the
            // request and leaves the flips as they were.
            if (p.normals_asked) {
                p.edit.flip = {false, false};
                p.normals_asked = false;
            }
            p.remake = {};
            if (s.ports->browser_shown()) s.ports->refresh_folder();
            if (!p.preview) s.ports->start_preview(p.paths);
            break;
        case job_kind_of<job::Export>:
            release_export_name(s, p.paths.path);
            s.status = std::move(text);
            return;
        default:
            return;
    }
    if (s.current == at) load_current(s);
}

void engine_failed(Workspace& s, const fs::path& photo, std::string text, uint8_t kind) {
    std::optional<std::size_t> at = find_photo(s.photos, photo);
    if (!at) return;
    if (kind == job_kind_of<job::Maps> && settle_maps_tokens(s, *at)) s.ports->account_refresh();
    PhotoEntry& p = s.photos[*at];
    // Frees the name for another export, and lets a waiting close stop counting this one.
    if (kind == job_kind_of<job::Export>) release_export_name(s, p.paths.path);
    job_ended(p);
    p.normals_asked = false;
    p.message = std::move(text);
}

// Display is tested first. If both loads are for one photo, the first result goes to display,
// which clears that mark, and the second then matches the export.
LoadUse load_use(const Workspace& s, const fs::path& photo) {
    if (s.loading_for_display && same_path(*s.loading_for_display, photo)) return LoadUse::Display;
    if (s.loading_for_export && same_path(*s.loading_for_export, photo)) return LoadUse::Export;
    return LoadUse::Stale;
}

std::optional<std::size_t> take_display_load(Workspace& s, const fs::path& photo, Result<WorkingCopy>& result) {
    // Cleared before any return, so a failed load or a photo no longer listed does not leave the
    // display waiting.
    s.loading_for_display.reset();
    std::optional<std::size_t> at = find_photo(s.photos, photo);
    if (!at) return std::nullopt;
    PhotoEntry& p = s.photos[*at];
    if (!result) {
        p.message = result.error();
        return std::nullopt;
    }
    const WorkingCopy& copy = *result;
    resolve_pasted_depths(p, copy);
    if (!copy.meta.finished && !copy.meta.neutral) {
        // Counted here and taken back by job_ended when the colour job ends.
        p.jobs += 1;
        s.ports->send_color(p.paths);
    }
    return at;
}

}  // namespace qm
