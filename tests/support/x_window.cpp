// The window manager's part for scripts that test windows: "x_window close TITLE" sends the
// window the close request of its frame's close button; "x_window exists TITLE" says whether it
// is there (exit status 0) or not (1).
#include <cstdio>
#include <string>

#include "support/x_window_probe.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: x_window close|exists TITLE\n");
        return 2;
    }
    const std::string verb = argv[1], title = argv[2];
    if (verb == "close") return qm::test::x_request_close(title) ? 0 : 1;
    if (verb == "exists") return qm::test::x_window_exists(title) ? 0 : 1;
    std::fprintf(stderr, "x_window: no verb %s\n", verb.c_str());
    return 2;
}
