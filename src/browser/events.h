// What the browser screen does with its threads' messages before drawing: the listing merge, the
// details, statuses and images, the focus refresh and the rebuild of the shown list.
#pragma once
#include "browser/browser.h"

namespace qm {

// Applies one message; true when it was a listing of the current request that got merged.
bool apply_event(BrowserState& s, BrowserEvent event);
// Drains the channel without blocking; true when a listing was merged.
bool drain_events(BrowserState& s);
// The window's focus this frame: a regained focus refreshes the folder when nothing is loading.
void focus_step(BrowserState& s, bool has_focus);
// Rebuilds visible when dirty (at once after a merge or when no details are missing, else at most
// every 0.5 s). Returns the delay after which a repaint is wanted, when the rebuild was put off.
std::optional<double> rebuild_visible(BrowserState& s, double now, bool merged);

}  // namespace qm
