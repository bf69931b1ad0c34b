// Pointer shapes: GLFW's standard cursors, and the two hands GLFW 3.3 lacks, drawn here.
#include "platform/window/cursors.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace qm::native {

namespace {

// GLFW 3.3 has no hand that grabs: these two are drawn here, 16 x 16 with the hot spot in the
// middle ('#' black, '.' white, anything else clear).
constexpr const char* kOpenHand[16] = {
    "       ##       ", "   ## #..###    ", "  #..##..#..#   ", "  #..##..#..# # ",
    "   #..#..#..##.#", "   #..#..#..#..#", " ## #.......#..#", "#..##..........#",
    "#...#.........# ", " #............# ", "  #...........# ", "  #..........#  ",
    "   #.........#  ", "    #.......#   ", "     #......#   ", "     #......#   ",
};
// Each row needs its full 16 characters, since drawn_cursor indexes columns 0 to 15 without
// looking for the string's end.
constexpr const char* kClosedHand[16] = {
    "                ", "                ", "                ", "    ## ## ##    ",
    "   #..#..#..##  ", "   #..#..#..#.# ", "   #.........#.#", "   ##..........#",
    "  #...........# ", "  #...........# ", "   #.........#  ", "   #.........#  ",
    "    #.......#   ", "     #......#   ", "     #......#   ", "                ",
};

// Taking the array by reference to exactly 16 rows lets the compiler reject a table of another
// height.
GLFWcursor* drawn_cursor(const char* const (&rows)[16]) {
    // Zero-filled so that the characters skipped below keep alpha 0 and stay clear.
    unsigned char px[16 * 16 * 4] = {};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // Four bytes a pixel in R, G, B, A order, top row first: x = 3, y = 2 starts at (2 *
            // 16 + 3) * 4 = 140.
            unsigned char* p = px + (y * 16 + x) * 4;
            char c = rows[y][x];
            if (c != '#' && c != '.') continue;
            p[0] = p[1] = p[2] = c == '.' ? 255 : 0;
            p[3] = 255;
        }
    GLFWimage img{16, 16, px};
    // GLFW copies the pixels before returning, so the local px may go out of scope.
    return glfwCreateCursor(&img, 8, 8);
}

}  // namespace

// Builds a new cursor object on each call, so keep the result and reuse it; it lives until
// glfwDestroyCursor or glfwTerminate. GLFW must be initialised first.
GLFWcursor* make_cursor(ImGuiMouseCursor shape) {
    switch (shape) {
        case ImGuiMouseCursor_TextInput: return glfwCreateStandardCursor(GLFW_IBEAM_CURSOR);
        case ImGuiMouseCursor_ResizeEW: return glfwCreateStandardCursor(GLFW_HRESIZE_CURSOR);
        case ImGuiMouseCursor_ResizeNS: return glfwCreateStandardCursor(GLFW_VRESIZE_CURSOR);
        case ImGuiMouseCursor_Hand: return glfwCreateStandardCursor(GLFW_HAND_CURSOR);
        case kCursorCrosshair: return glfwCreateStandardCursor(GLFW_CROSSHAIR_CURSOR);
        case kCursorGrab: return drawn_cursor(kOpenHand);
        case kCursorGrabbing: return drawn_cursor(kClosedHand);
        // Shapes without a case, the plain arrow among them, give null, which glfwSetCursor takes
        // as the default arrow.
        default: return nullptr;
    }
}

}  // namespace qm::native
