// The pointer shapes the window shows for ImGui's cursors and ours (crosshair, open and closed
// hand): our shapes' numbers for the panels, their GLFW cursors for the frame loop only.
#pragma once
#include <imgui.h>

struct GLFWcursor;

namespace qm {

// Pointer shapes ImGui 1.86 lacks, asked for with ImGui::SetMouseCursor like its own; the window
// shows them through GLFW.
inline constexpr ImGuiMouseCursor kCursorCrosshair = ImGuiMouseCursor_COUNT;
inline constexpr ImGuiMouseCursor kCursorGrab = ImGuiMouseCursor_COUNT + 1;      // an open hand
inline constexpr ImGuiMouseCursor kCursorGrabbing = ImGuiMouseCursor_COUNT + 2;  // a closed hand

}  // namespace qm

namespace qm::native {

// The GLFW cursor for one of ImGui's shapes or ours; null means the arrow.
GLFWcursor* make_cursor(ImGuiMouseCursor shape);

}  // namespace qm::native
