// Copying the selected lights and pasting them onto other photos, with the depths of the photo
// they land on.
#pragma once
#include <cstddef>
#include <vector>

#include "workspace/workspace.h"

namespace qm {

Light clipboard_light(const Light& light, const WorkingCopy& copy, const Edit& edit);
void copy_lights(Workspace& s);
std::vector<std::size_t> paste_targets(const Workspace& s);
void paste_lights(Workspace& s);
void resolve_pasted_depths(PhotoEntry& entry, const WorkingCopy& copy);

}  // namespace qm
