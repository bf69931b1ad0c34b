// Repaint and close requests from any thread: the earliest deadline wins, and an empty event
// wakes the frame loop so it sleeps for the new time.
#include "platform/window/window_handle.h"

#include <algorithm>
#include <cmath>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace qm {

namespace {

void ask_for(const std::shared_ptr<WindowHandle::State>& s, double delay) {
    if (!s) return;
    std::lock_guard lock(s->m);
    if (!s->alive) return;
    const double at = glfwGetTime() + std::max(delay, 0.0);
    if (!s->deadline || at < *s->deadline) s->deadline = at;
    glfwPostEmptyEvent();  // wakes the loop so it sleeps for the new time
}

}  // namespace

void WindowHandle::request_repaint() const {
    ask_for(s_, 0.0);
}

void WindowHandle::request_repaint_after(double seconds) const {
    if (!std::isfinite(seconds)) return;
    ask_for(s_, seconds);
}

void WindowHandle::close() const {
    if (!s_) return;
    s_->close = true;
    ask_for(s_, 0.0);
}

}  // namespace qm
