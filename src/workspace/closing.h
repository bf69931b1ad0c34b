// Closing the main window while an export or a paid maps job is on its way: what it waits for,
// what it says meanwhile, and when it closes.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/workspace.h"

namespace qm {

// The work a close waits for, each entry the photo it belongs to.
struct FinishingWork {
    // Exports not written yet, in the order they end: the engine's jobs, the render in hand, the
    // photo loading for one, then the queue.
    std::vector<fs::path> exports;
    // Photos whose paid maps job runs or waits.
    std::vector<fs::path> maps;
    bool empty() const { return exports.empty() && maps.empty(); }
};
FinishingWork finishing_work(const Workspace& s);

// Set by the user's first close while work was on its way, with how much there was.
struct Closing {
    std::size_t exports = 0;
    std::size_t maps = 0;
};

// The user asks to close the window: true when it closes now (nothing to finish, or this is the
// second close); otherwise the close is noted in `closing` and the window waits.
bool close_now(const Workspace& s, std::optional<Closing>& closing);
// Once a frame: a close is waiting and its work has ended.
bool closing_done(const Workspace& s, const std::optional<Closing>& closing);
// What the window says while it waits, one line each: the export, the maps, then how to quit.
std::vector<std::string> finishing_lines(const Workspace& s, const Closing& closing);

}  // namespace qm
