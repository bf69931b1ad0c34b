// Xlib queries for the window tests, on a connection of their own.
#include "support/x_window_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <memory>

namespace qm::test {

namespace {

// Each query opens its own connection to $DISPLAY, searches the window tree from the root for an
// exact title, and lets DisplayPtr close the connection on whichever return is taken. Nothing is
// kept between calls. When no connection can be opened, the answer is the same as for a missing
// window.
struct DisplayCloser {
    void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Depth-first through the window tree for the first window named `title`.
Window find_named(Display* d, Window w, const std::string& title) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        // Xlib hands the name over to the caller, so it is compared first and then freed, match or
        // not.
        bool same = title == name;
        XFree(name);
        if (same) return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find_named(d, children[i], title);
    if (children) XFree(children);
    return found;
}

}  // namespace

bool x_window_exists(const std::string& title) {
    DisplayPtr d(XOpenDisplay(nullptr));
    return d && find_named(d.get(), DefaultRootWindow(d.get()), title) != 0;
}

std::optional<WindowSizeHints> x_window_size_hints(const std::string& title) {
    DisplayPtr d(XOpenDisplay(nullptr));
    if (!d) return std::nullopt;
    Window w = find_named(d.get(), DefaultRootWindow(d.get()), title);
    if (!w) return std::nullopt;
    XSizeHints h;
    std::memset(&h, 0, sizeof h);
    long supplied = 0;
    WindowSizeHints out;
    // Without the property, out keeps its defaults and is still returned as a value, which sets it
    // apart from a missing window.
    if (XGetWMNormalHints(d.get(), w, &h, &supplied)) {
        out.has_min = (h.flags & PMinSize) != 0;
        out.has_max = (h.flags & PMaxSize) != 0;
        out.min_w = h.min_width;
        out.min_h = h.min_height;
        out.max_w = h.max_width;
        out.max_h = h.max_height;
    }
    return out;
}

bool x_request_close(const std::string& title) {
    DisplayPtr d(XOpenDisplay(nullptr));
    if (!d) return false;
    Window w = find_named(d.get(), DefaultRootWindow(d.get()), title);
    if (!w) return false;
    XEvent e;
    std::memset(&e, 0, sizeof e);
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    // Format 32 makes the server read the data as longs, which is why l[] is filled below.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d.get(), w, False, NoEventMask, &e);
    // Waits until the server has handled the event, as the connection closes on return. True means
    // the request was sent, not that the window has gone.
    XSync(d.get(), False);
    return true;
}

}  // namespace qm::test
