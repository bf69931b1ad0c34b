// Keeping a window off the taskbar with the EWMH skip-taskbar state. Apart from the rest of the
// window code because Xlib defines Status, None and Bool as macros.
#include "platform/window/x11_taskbar.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qm::native {

void skip_taskbar(GLFWwindow* w) {
    Display* dpy = glfwGetX11Display();
    const Window xw = glfwGetX11Window(w);
    if (!dpy || !xw) return;
    Atom state = XInternAtom(dpy, "_NET_WM_STATE", False);
    Atom skip = XInternAtom(dpy, "_NET_WM_STATE_SKIP_TASKBAR", False);
    XChangeProperty(dpy, xw, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<unsigned char*>(&skip), 1);
    XFlush(dpy);
}

}  // namespace qm::native
