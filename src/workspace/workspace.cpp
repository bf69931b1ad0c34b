// The workspace record's own few functions: what is shown, a photo's working files and denoising,
// and the work that keeps a test screenshot waiting.
#include <algorithm>

#include "workspace/workspace.h"
#include "workspace/photos.h"

namespace qm {

bool denoise_on(const PhotoEntry& p) {
    switch (p.denoise) {
        case DenoiseMode::Off: return false;
        case DenoiseMode::On: return true;
        case DenoiseMode::Auto: break;
    }
    return p.noise >= 2.0f;
}

bool Workspace::is_shown(const fs::path& p) const { return shown && shown->gpu && same_path(shown->path, p); }

bool Workspace::current_shown() const { return current && *current < photos.size() && is_shown(photos[*current].paths.path); }

bool Workspace::shown_has_maps() const { return shown && shown->gpu && !shown->copy->maps.empty(); }

WorkFiles work_files(const PhotoPaths& paths) {
    return WorkFiles{is_prepared(paths), has_maps(paths), has_glow(paths)};
}

bool shot_busy(const Workspace& s) {
    if (!s.export_queue.empty() || s.loading_for_display || s.loading_for_export || s.exporting ||
        !s.script.steps.empty())
        return true;
    return std::any_of(s.photos.begin(), s.photos.end(), [](const PhotoEntry& p) { return p.jobs > 0; });
}

}  // namespace qm
