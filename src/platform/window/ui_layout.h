// Window layout on ImGui: top panel, side panels with drag splitters, the central area, modal
// windows over a dimmed backdrop, the fonts and the dark visuals.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "platform/window/frame_input.h"
#include "base/result.h"

namespace qm {

// ---- visuals

struct Rgb {
    unsigned char r = 0, g = 0, b = 0;
};

// The handful of colours the application tunes on top of the dark base.
struct Visuals {
    Rgb selection_bg{0, 92, 128};
    float selection_stroke_width = 1.0f;
    Rgb selection_stroke{192, 222, 255};
    Rgb extreme_bg{10, 10, 10};  // darkest fill: text boxes, scroll tracks
    Rgb window_fill{27, 27, 27};
    Rgb panel_fill{27, 27, 27};
    Rgb text{210, 210, 210};
};

// The toolkit-wide options besides the colours.
struct ToolkitOptions {
    bool prefer_dark = true;
    double max_click_duration = kMaxClickDuration;
};

// Writes the dark base style and then the given visuals into style.
void apply_visuals(ImGuiStyle& style, const Visuals& v);
ImU32 to_u32(Rgb c, unsigned char alpha = 255);

// The frame drawn round a checkbox: the dark base draws the box as a dark square on a dark fill,
// which unticked is all but invisible.
inline constexpr Rgb kCheckboxFrame{140, 140, 140};
// A checkbox with that frame, ticked or not.
bool checkbox(const char* label, bool* value);
// The contrast ratio of two colours as WCAG reckons it, from 1 (the same) to 21.
double contrast_ratio(Rgb a, Rgb b);

// ---- fonts

// Point sizes loaded for both faces; other sizes pick the nearest one.
inline constexpr float kFontSizes[] = {10.5f, 11.0f, 11.5f, 12.0f, 12.5f, 13.0f, 13.5f, 14.0f, 15.0f, 16.0f, 18.0f, 26.0f};
// The size of ordinary text.
inline constexpr float kBodyFontSize = 12.5f;

struct Fonts {
    std::vector<std::pair<float, ImFont*>> regular;
    std::vector<std::pair<float, ImFont*>> bold;

    // The loaded font nearest to size (null before loading).
    ImFont* get(float size, bool strong = false) const;
};

// Finds DejaVu Sans and DejaVu Sans Bold through fontconfig, with the fallback font for Chinese
// and Japanese when one is installed.
struct FontFiles {
    std::string regular;
    std::string bold;
    std::optional<std::string> cjk;
};
Result<FontFiles> find_font_files();

// Adds every size of both faces to io.Fonts (Latin-1, Greek, Cyrillic, Hebrew and Arabic, "…", "–"
// and the other punctuation the texts use; Chinese and Japanese from fontconfig's fallback where
// one is installed) and makes the body size the default font. The atlas still has to be built.
Result<Fonts> load_fonts(ImGuiIO& io, const FontFiles& files);

// The font of the current ImGui context that load_fonts made nearest to size; null when it made
// none (ImGui's built-in font is then all there is).
ImFont* ui_font(float size, bool strong = false);

// Draws what follows in ui_font(size, strong) until it goes out of scope; with no such font it
// changes nothing.
class FontScope {
public:
    explicit FontScope(float size, bool strong = false);
    ~FontScope();
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;

private:
    bool pushed_ = false;
};

// ---- panels

enum class Side { Left, Right };

struct SidePanelOptions {
    float default_width = 200;
    float min_width = 96;
    bool resizable = true;
};

// Carves the window into panels in the order they are drawn, like a page layout: each panel takes
// its strip from what is left; the central area takes the rest. Panel widths live here between
// frames. Every draw function runs inside its own ImGui window.
class PanelLayout {
public:
    // Call after ImGui::NewFrame with the window's inner size.
    void begin_frame(ImVec2 display_size);

    // A full-width strip at the top: as tall as its content, at least min_height.
    void top_panel(const char* id, float min_height, const std::function<void()>& draw);
    // A full-width strip at the bottom of what is left, as tall as its content was last frame.
    void bottom_panel(const char* id, float min_height, const std::function<void()>& draw);
    // A full-height strip at a side. A resizable panel has a splitter on its inner edge.
    void side_panel(const char* id, Side side, const SidePanelOptions& opts, const std::function<void()>& draw);
    // Whatever is left.
    void central(const std::function<void()>& draw);

    // What is still free (points).
    ImVec2 free_min() const { return free_min_; }
    ImVec2 free_max() const { return free_max_; }
    // Width of a side panel as it stands (for tests and for the application's own notes).
    std::optional<float> width_of(const std::string& id) const;

    // Fill colour of panels and of the central area.
    ImU32 panel_fill = IM_COL32(34, 34, 34, 255);
    ImU32 central_fill = IM_COL32(27, 27, 27, 255);

private:
    struct SideState {
        float width = 0;
        float drag_start_width = 0;
    };
    std::map<std::string, SideState> sides_;
    std::map<std::string, float> top_heights_;
    ImVec2 free_min_{0, 0};
    ImVec2 free_max_{0, 0};
};

// Width of the strip on a side panel's edge that grabs the splitter.
inline constexpr float kSplitterGrab = 6.0f;

// ---- modal windows

struct ModalOptions {
    float rounding = 6.0f;
    ImU32 backdrop = IM_COL32(0, 0, 0, 150);  // the dimming over everything else
    ImVec2 padding{16, 16};
    std::optional<ImVec2> size;  // fixed inner size, else it fits its contents
};

struct ModalResponse {
    bool backdrop_clicked = false;  // a click (press and release) on the dimmed area
    bool escape = false;            // Escape pressed while this was the topmost modal
    bool should_close() const { return backdrop_clicked || escape; }
};

// Modal windows of one frame; the last one shown is the topmost.
class Modals {
public:
    void begin_frame();
    // Draws the backdrop and a centred window with draw() as contents.
    ModalResponse show(const char* id, const FrameInput& in, const ModalOptions& opts,
                       const std::function<void()>& draw);
    // Whether any modal was shown in the last frame (the application keeps input away from
    // what lies under it).
    bool any_open() const { return !last_frame_.empty(); }

private:
    std::vector<std::string> this_frame_;
    std::vector<std::string> last_frame_;
};

}  // namespace qm
