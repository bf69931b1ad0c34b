// Undo and redo: recording a step of every photo whose edit changed, and going back and forth
// through the steps within their count and size bounds.
#pragma once
#include <cstddef>
#include <vector>

#include "workspace/workspace.h"

namespace qm {

std::vector<EditSnapshot> changed_photos(std::vector<PhotoEntry>& photos);
// `busy`: a pointer button is held or a widget has the keyboard focus; `double_click_release`: the
// primary button was released this frame completing a double click.
void record_undo_step(Workspace& s, double now, bool busy, bool double_click_release);
enum class UndoDirection { Undo, Redo };
void undo_or_redo(Workspace& s, UndoDirection d);
inline constexpr std::size_t kMaxUndoSteps = 500;
// What the undo steps may hold together, as whole edits: 256 MB.
inline constexpr std::size_t kMaxUndoBytes = std::size_t(256) << 20;
// The bytes an undo step holds, roughly (its edits' lights, names and tree).
std::size_t undo_step_bytes(const UndoStep& step);
// z = round(z * 100) / 100 in f32, halves away from zero.
float round_distance(float z);

}  // namespace qm
