// Undo and redo, found by comparing each photo's edit and closed flag with its baseline once a frame.
#include <algorithm>
#include <cmath>

#include "workspace/undo.h"
#include "workspace/photos.h"
#include "workspace/clipboard.h"
#include "model/tree.h"

namespace qm {

// Rounds to hundredths: 1.234 becomes 1.23. For a huge value the multiplication overflows to
// infinity, and NaN stays NaN; the input is then returned unchanged.
float round_distance(float z) {
    float r = std::round(z * 100.0f) / 100.0f;
    return std::isfinite(r) ? r : z;
}

// Detects changes and accepts them in one go: the old baseline moves into the snapshot and the
// present state becomes the new baseline. A second call right after finds nothing, so the result
// must not be dropped unless its steps are meant to merge.
std::vector<EditSnapshot> changed_photos(std::vector<PhotoEntry>& photos) {
    std::vector<EditSnapshot> out;
    for (std::size_t i = 0; i < photos.size(); ++i) {
        PhotoEntry& p = photos[i];
        if (edit_eq(p.edit, p.baseline) && p.closed == p.closed_baseline) continue;
        out.push_back({std::move(p.baseline), i, p.closed_baseline});
        p.baseline = p.edit;
        p.closed_baseline = p.closed;
    }
    return out;
}

namespace {

void round_lights(Edit& e) {
    for (Light& l : e.lights) l.z = round_distance(l.z);
}

// Goes down through nested groups. Capacities are counted rather than sizes, because reserved
// memory is held too.
std::size_t nodes_bytes(const std::vector<Node>& nodes) {
    std::size_t n = nodes.capacity() * sizeof(Node);
    for (const Node& node : nodes)
        if (const Group* g = node.as_group()) n += g->name.capacity() + nodes_bytes(g->items);
    return n;
}

}  // namespace

std::size_t undo_step_bytes(const UndoStep& step) {
    std::size_t n = sizeof(UndoStep) + step.capacity() * sizeof(EditSnapshot);
    for (const EditSnapshot& snap : step) {
        n += snap.edit.lights.capacity() * sizeof(Light) + nodes_bytes(snap.edit.tree);
        for (const Light& l : snap.edit.lights)
            n += l.name.capacity() + l.kind.capacity() + l.path.capacity() * sizeof(l.path[0]);
    }
    return n;
}

namespace {

// Comparing position by position is enough, as changed_photos lists photos in ascending order.
bool same_photos(const UndoStep& a, const std::vector<EditSnapshot>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].photo != b[i].photo) return false;
    return true;
}

}  // namespace

void record_undo_step(Workspace& s, double now, bool busy, bool double_click_release) {
    // While busy, the baselines stay put, so a whole drag is later recorded as one step from its
    // start to its end.
    if (busy) return;
    for (PhotoEntry& p : s.photos) {
        round_lights(p.edit);
        // The baseline is rounded as well, otherwise rounding the edit alone would look like a
        // change and add a step.
        round_lights(p.baseline);
    }
    std::vector<EditSnapshot> changed = changed_photos(s.photos);
    if (changed.empty()) return;
    // When merging, the new snapshots are dropped: the step on top already holds the state before
    // the first click, so one undo goes back past both changes.
    bool merge = double_click_release && now - s.last_record < 0.6 && !s.undo.empty() &&
                 same_photos(s.undo.back(), changed);
    if (!merge) s.undo.push_back(std::move(changed));
    s.last_record = now;
    s.redo.clear();
    // Each step holds whole edits: an edit of many lights keeps fewer steps, so that the steps
    // together stay within kMaxUndoBytes.
    const std::size_t newest = std::max<std::size_t>(1, undo_step_bytes(s.undo.back()));
    // The newest step's size stands for the others: if a tenth of kMaxUndoBytes goes into it, at
    // most 10 steps are kept. The lower bound of 1 keeps the newest step even when it alone
    // exceeds the budget.
    const std::size_t most = std::clamp<std::size_t>(kMaxUndoBytes / newest, 1, kMaxUndoSteps);
    if (s.undo.size() > most) s.undo.erase(s.undo.begin(), s.undo.end() - static_cast<std::ptrdiff_t>(most));
}

void undo_or_redo(Workspace& s, UndoDirection d) {
    std::vector<UndoStep>& from = d == UndoDirection::Undo ? s.undo : s.redo;
    std::vector<UndoStep>& to = d == UndoDirection::Undo ? s.redo : s.undo;
    std::vector<Light> before;
    // Copied before the swap below, to find afterwards which light the step changed.
    if (s.current && *s.current < s.photos.size()) before = s.photos[*s.current].edit.lights;
    if (from.empty()) {
        s.status = d == UndoDirection::Undo ? "Nothing to undo" : "Nothing to redo";
        return;
    }
    UndoStep step = std::move(from.back());
    from.pop_back();
    for (EditSnapshot& snap : step) {
        if (snap.photo >= s.photos.size()) continue;
        PhotoEntry& p = s.photos[snap.photo];
        // Swapping turns the step into its own opposite: it now holds the state just left and can
        // go onto the other stack. Moving the baseline along keeps record_undo_step from seeing
        // the swap as a new edit, which would clear the redo list.
        std::swap(snap.edit, p.edit);
        std::swap(snap.closed, p.closed);
        p.baseline = p.edit;
        p.closed_baseline = p.closed;
    }
    s.last_record = 0;
    s.status = d == UndoDirection::Undo ? "Undone" : "Redone";
    s.placing = false;
    s.drawing.reset();

    for (const EditSnapshot& snap : step) {
        if (snap.photo >= s.photos.size()) continue;
        PhotoEntry& p = s.photos[snap.photo];
        if (s.is_shown(p.paths.path)) resolve_pasted_depths(p, *s.shown->copy);
    }

    bool current_in_step = false;
    if (s.current) {
        for (const EditSnapshot& snap : step)
            if (snap.photo == *s.current) current_in_step = true;
    }
    // If the current photo took part and is open, the first light that differs gets selected, with
    // the index then held within the list. Otherwise the view moves to the first open photo of the
    // step, so the change can be seen.
    if (current_in_step && !s.photos[*s.current].closed) {
        const std::vector<Light>& now = s.photos[*s.current].edit.lights;
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (i >= before.size() || !light_eq(now[i], before[i])) {
                s.selected_light = i;
                break;
            }
        }
        std::size_t last = now.empty() ? 0 : now.size() - 1;
        if (s.selected_light > last) s.selected_light = last;
    } else {
        bool picked = false;
        for (const EditSnapshot& snap : step) {
            if (snap.photo < s.photos.size() && !s.photos[snap.photo].closed) {
                select_photo(s, snap.photo);
                picked = true;
                break;
            }
        }
        // Reached when the step left its photos closed, as when redoing a close; the current photo
        // may be one of them.
        if (!picked) ensure_current(s);
    }
    to.push_back(std::move(step));
}

}  // namespace qm
