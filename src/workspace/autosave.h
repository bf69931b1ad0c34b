// Saving: the session autosave writes, the edits and the session written on a timer or at once,
// and what the restore check's answers do to the waiting photos.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "workspace/workspace.h"

namespace qm {

// Nothing when the thread cannot be started (autosave then writes on the calling thread).
std::optional<Saver> start_saver(std::function<void()> repaint);
std::vector<std::string> session_paths(const Workspace& s);
void add_waiting_paths(std::vector<std::string>& photos, const Workspace& s);
// The session autosave would write now.
Session current_session(const Workspace& s);
// Takes the save worker's answers first; a forced pass waits for every write in flight, then
// writes what changed at once, so nothing older lands after it.
void autosave(Workspace& s, double now, bool forced);
// Saves every edit and the session at once, then calls `restart` (which starts the new version);
// its answer, so the caller closes the window only once the new one is on its way.
bool save_then_restart(Workspace& s, double now, const std::function<bool()>& restart);
// `waiting_text`: the status line for waiting photos (waiting_status); `now` for a forced autosave.
void take_restore_update(Workspace& s, const RestoreUpdate& u, const std::string& waiting_text, double now);

}  // namespace qm
