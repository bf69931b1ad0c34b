// The state behind WindowHandle, shared by the handles (any thread) and the frame loop that
// sleeps until the earliest requested frame.
#pragma once
#include <atomic>
#include <mutex>
#include <optional>

#include "platform/window/window.h"

namespace qm {

struct WindowHandle::State {
    std::mutex m;
    std::optional<double> deadline;  // earliest requested frame, on glfwGetTime's clock
    bool alive = true;               // false once GLFW is gone
    std::atomic<bool> close{false};
};

}  // namespace qm
