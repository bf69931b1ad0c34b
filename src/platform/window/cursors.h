// The pointer shapes the window shows for ImGui's cursors and ours (crosshair, open and closed
// hand). For the frame loop only.
#pragma once
#include <imgui.h>

struct GLFWcursor;

namespace qm::native {

// The GLFW cursor for one of ImGui's shapes or ours; null means the arrow.
GLFWcursor* make_cursor(ImGuiMouseCursor shape);

}  // namespace qm::native
