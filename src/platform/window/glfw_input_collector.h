// Collects GLFW's callbacks into a window's pending raw input.
#pragma once
#include <imgui.h>

#include "platform/window/keys.h"
#include "platform/window/raw_input.h"

struct GLFWwindow;

namespace qm {

// Collects GLFW callbacks into the pending RawInput of a window.
class GlfwInputCollector {
public:
    // Sets the window's user pointer to this collector and installs every callback.
    void install(GLFWwindow* window);
    // Hands over what was collected and starts a new list.
    RawInput take(double time);
    bool has_pending() const { return !pending_.events.empty() || !pending_.dropped_files.empty(); }

    bool framebuffer_resized = false;
    bool refresh_requested = false;

    // Callbacks (public so the C trampolines can reach them).
    void on_cursor(double x, double y);
    void on_enter(bool entered);
    void on_button(int button, int action, int mods);
    void on_scroll(double dx, double dy);
    void on_key(int key, int scancode, int action, int mods);
    void on_char(unsigned int codepoint);
    void on_focus(bool focused);
    void on_drop(int count, const char** paths);

private:
    GLFWwindow* window_ = nullptr;
    RawInput pending_;
    ImVec2 pointer_{0, 0};
    Modifiers modifiers_;
    bool focused_ = false;
};

// Key set mapping used by the GLFW collector (exposed for tests).
Key key_from_glfw(int glfw_key);
Modifiers modifiers_from_glfw(int mods);

}  // namespace qm
