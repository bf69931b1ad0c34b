// The photo browser drawn with ImGui: the full-window screen, its bars, places panel, grid, large
// view and details pane, over the browser's state and its pure decisions.
#pragma once
#include <functional>
#include <optional>
#include <vector>

#include "browser/browser.h"
#include "platform/window/frame_input.h"
#include "platform/window/ui_layout.h"

namespace qm {

enum class BrowserKey;  // browser/screen.h

// What the grid keeps for the next frame's keys: the column counts it laid out.
struct BrowserView {
    size_t photo_columns = 1;
    size_t folder_columns = 1;
    // This computer's Pictures, Desktop and Downloads, read once.
    std::optional<std::vector<Place>> this_computer;
};

// The frame as the browser draws it.
struct BrowserFrame {
    const FrameInput& in;
    PanelLayout& layout;
    const Fonts* fonts = nullptr;                 // none: the default font at every size
    std::function<void(double)> repaint_after;    // may be empty
};

// One frame of the browser: events, focus, the shown list, keys, drawing and saving. The chosen
// photos when the user opened some this frame (the browser is then hidden).
std::optional<std::vector<fs::path>> browser_ui(BrowserState& s, BrowserView& view, BrowserFrame& f,
                                                bool photos_open);

// The browser's keys among the frame's key presses (repeats included), in order.
std::vector<BrowserKey> browser_keys(const FrameInput& in);

// The parts, each drawn into the current ImGui window.
void browser_top_bar(BrowserState& s, BrowserFrame& f, bool photos_open);
void size_control(BrowserState& s, BrowserFrame& f);
void sort_menu(BrowserState& s, BrowserFrame& f);
void filters_panel(BrowserState& s, BrowserFrame& f, double now);
void browser_bottom_bar(bool& open_request, BrowserState& s, BrowserFrame& f);
void places_panel(BrowserState& s, BrowserFrame& f, const std::vector<Place>& this_computer);
void details_panel(BrowserState& s, BrowserFrame& f);
void browse_area(bool& open_request, BrowserState& s, BrowserView& view, BrowserFrame& f);
void message_block(const std::string& text, BrowserState& s, BrowserFrame& f);

}  // namespace qm
