// Looks at a window of this display from the outside, as a window manager would: its size hints,
// whether it is there, and the close request its close button sends. Kept apart from the tests
// because Xlib's macros clash with the program's names.
#pragma once
#include <optional>
#include <string>

namespace qm::test {

struct WindowSizeHints {
    bool has_min = false, has_max = false;
    int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
};

// The top-level window with this title on $DISPLAY exists.
bool x_window_exists(const std::string& title);
// Its WM_NORMAL_HINTS, or none when there is no such window.
std::optional<WindowSizeHints> x_window_size_hints(const std::string& title);
// Sends it WM_DELETE_WINDOW, as the close button of its frame does; false when there is none.
bool x_request_close(const std::string& title);

}  // namespace qm::test
