// Copying a photo's lights with their distance in front of the surface, and pasting them onto
// other photos, where that distance becomes a distance from the camera again.
#include <algorithm>

#include "workspace/clipboard.h"
#include "model/tree.h"

namespace qm {

namespace {

// Turns a pasted light's distance in front of the surface into z, measured on the photo it landed
// on. With the surface at 5.0 and in_front 1.5, z becomes 3.5; a light that would end up at or
// behind the camera is held at 0.1. Clearing in_front marks the light as settled, so a later call
// leaves it alone.
void settle(Light& l, const WorkingCopy& copy, const Edit& edit) {
    if (!l.in_front) return;
    l.z = std::max(distance_at(copy, l.x, l.y, edit.depth) - *l.in_front, 0.1f);
    l.in_front.reset();
}

}  // namespace

Light clipboard_light(const Light& light, const WorkingCopy& copy, const Edit& edit) {
    Light out = light;
    out.in_front = distance_at(copy, light.x, light.y, edit.depth) - light.z;
    return out;
}

// Needs the current photo on screen, because the surface distance is read from its working copy;
// otherwise the clipboard keeps what it had.
void copy_lights(Workspace& s) {
    if (!s.current_shown()) return;
    const Edit& edit = s.photos[*s.current].edit;
    s.clipboard_tree = edit.tree;
    clear_dust_focus(s.clipboard_tree);
    s.clipboard_lights.clear();
    for (const Light& l : edit.lights) s.clipboard_lights.push_back(clipboard_light(l, *s.shown->copy, edit));
    s.status = "Copied " + counted_phrase(s.clipboard_lights.size(), "light");
}

// Selected open photos win; the current photo is the target only when none is selected.
std::vector<std::size_t> paste_targets(const Workspace& s) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < s.photos.size(); ++i)
        if (!s.photos[i].closed && s.photos[i].selected) out.push_back(i);
    if (out.empty() && s.current) out.push_back(*s.current);
    return out;
}

void paste_lights(Workspace& s) {
    std::vector<std::size_t> targets = paste_targets(s);
    for (std::size_t t : targets) {
        PhotoEntry& p = s.photos[t];
        std::vector<Light> lights = s.clipboard_lights;
        std::vector<Node> tree = s.clipboard_tree;
        // Only the shown photo has a working copy at hand to measure. On the others the lights
        // keep in_front until resolve_pasted_depths runs with their loaded copy.
        if (s.is_shown(p.paths.path) && !s.shown->copy->maps.empty())
            for (Light& l : lights) settle(l, *s.shown->copy, p.edit);
        add_lights(p.edit, lights, tree);
    }
    s.status = "Pasted onto " + counted_phrase(targets.size(), "photo");
}

void resolve_pasted_depths(PhotoEntry& entry, const WorkingCopy& copy) {
    if (copy.maps.empty()) return;
    // Both edits are settled, each with its own depth setting, so a light in both does not stay
    // unsettled in one of them.
    for (Edit* e : {&entry.edit, &entry.baseline})
        for (Light& l : e->lights) settle(l, copy, *e);
}

}  // namespace qm
