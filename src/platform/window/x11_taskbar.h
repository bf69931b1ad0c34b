// Keeping a window off the taskbar, through X11. For the frame loop only.
#pragma once

struct GLFWwindow;

namespace qm::native {

// Marks a window that is not mapped yet so that no taskbar lists it.
void skip_taskbar(GLFWwindow* w);

}  // namespace qm::native
