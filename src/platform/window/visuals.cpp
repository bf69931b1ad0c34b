// The dark visuals: our colours and sizes applied to ImGui's style.
#include "platform/window/ui_layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace qm {

// Turns the application's few colours into a whole ImGui style and offers the colour helpers that
// go with it. apply_visuals starts from ImGui's dark colours and overwrites them from the given
// visuals and from fixed greys, with small helpers converting bytes to ImGui's 0 to 1 floats.
// checkbox works on top of the current style by changing it for a single widget, while
// contrast_ratio only computes and touches no style.
ImU32 to_u32(Rgb c, unsigned char alpha) {
    return IM_COL32(c.r, c.g, c.b, alpha);
}

namespace {

ImVec4 col(Rgb c, float a = 1.0f) {
    return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, a);
}

ImVec4 grey(int v, float a = 1.0f) {
    return ImVec4(v / 255.0f, v / 255.0f, v / 255.0f, a);
}

// Adds the same step to each channel in int and stops at 255, so a bright channel can't wrap round
// to dark: 250 plus 20 gives 255, not 14.
Rgb lighter(Rgb c, int by) {
    auto up = [&](unsigned char x) { return static_cast<unsigned char>(std::min(255, x + by)); };
    return Rgb{up(c.r), up(c.g), up(c.b)};
}

}  // namespace

// The border is pushed for this one widget only, so text boxes and other frames keep the style's
// own border size. The result is true in the frame where the user toggles the box.
bool checkbox(const char* label, bool* value) {
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_Border, col(kCheckboxFrame));
    const bool changed = ImGui::Checkbox(label, value);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return changed;
}

// Turns both colours into relative luminance and divides the lighter by the darker, so the order
// of the arguments doesn't matter. White on black gives (1 + 0.05) / (0 + 0.05) = 21.
double contrast_ratio(Rgb a, Rgb b) {
    auto luminance = [](Rgb c) {
        auto lin = [](unsigned char v) {
            const double x = v / 255.0;
            // Undoes the sRGB curve, which is a straight line near black: 10 / 255 is about 0.039
            // and is divided by 12.92, while 11 / 255 is about 0.043 and takes the power.
            return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        // The weights add up to 1, so white has luminance 1.
        return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void apply_visuals(ImGuiStyle& style, const Visuals& v) {
    // Has to come first, as it writes the whole colour table; entries not set below keep its
    // values. It leaves the sizes alone.
    ImGui::StyleColorsDark(&style);
    style.WindowRounding = 6.0f;
    style.ChildRounding = 2.0f;
    style.FrameRounding = 2.0f;
    style.PopupRounding = 2.0f;
    style.GrabRounding = 2.0f;
    style.ScrollbarRounding = 4.0f;
    style.WindowBorderSize = 1.0f;
    style.PopupBorderSize = 1.0f;
    style.FramePadding = ImVec2(4, 3);
    style.ItemSpacing = ImVec2(8, 3);
    style.ItemInnerSpacing = ImVec2(4, 4);
    style.WindowPadding = ImVec2(8, 8);
    style.ScrollbarSize = 10.0f;
    style.AntiAliasedLines = true;
    style.AntiAliasedFill = true;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = col(v.text);
    c[ImGuiCol_TextDisabled] = grey(120);
    c[ImGuiCol_WindowBg] = col(v.window_fill);
    // Fully transparent, so child areas show the fill of the window they lie in.
    c[ImGuiCol_ChildBg] = grey(0, 0.0f);
    c[ImGuiCol_PopupBg] = col(v.window_fill);
    c[ImGuiCol_Border] = grey(60);
    c[ImGuiCol_BorderShadow] = grey(0, 0.0f);
    c[ImGuiCol_FrameBg] = col(v.extreme_bg);
    c[ImGuiCol_FrameBgHovered] = grey(48);
    c[ImGuiCol_FrameBgActive] = grey(58);
    c[ImGuiCol_TitleBg] = col(v.window_fill);
    c[ImGuiCol_TitleBgActive] = col(v.window_fill);
    c[ImGuiCol_TitleBgCollapsed] = col(v.window_fill);
    c[ImGuiCol_MenuBarBg] = col(v.panel_fill);
    c[ImGuiCol_ScrollbarBg] = col(v.extreme_bg);
    c[ImGuiCol_ScrollbarGrab] = grey(70);
    c[ImGuiCol_ScrollbarGrabHovered] = grey(90);
    c[ImGuiCol_ScrollbarGrabActive] = grey(110);
    c[ImGuiCol_CheckMark] = grey(230);
    c[ImGuiCol_SliderGrab] = grey(120);
    c[ImGuiCol_SliderGrabActive] = grey(160);
    c[ImGuiCol_Button] = grey(60);
    c[ImGuiCol_ButtonHovered] = grey(72);
    c[ImGuiCol_ButtonActive] = grey(55);
    c[ImGuiCol_Header] = col(v.selection_bg);
    // Hover and press are steps up from the selection colour: the default 0, 92, 128 becomes 20,
    // 112, 148 and then 30, 122, 158.
    c[ImGuiCol_HeaderHovered] = col(lighter(v.selection_bg, 20));
    c[ImGuiCol_HeaderActive] = col(lighter(v.selection_bg, 30));
    c[ImGuiCol_Separator] = grey(60);
    c[ImGuiCol_SeparatorHovered] = col(v.selection_stroke);
    c[ImGuiCol_SeparatorActive] = col(v.selection_stroke);
    c[ImGuiCol_ResizeGrip] = grey(0, 0.0f);
    c[ImGuiCol_ResizeGripHovered] = grey(0, 0.0f);
    c[ImGuiCol_ResizeGripActive] = grey(0, 0.0f);
    c[ImGuiCol_Tab] = grey(45);
    c[ImGuiCol_TabHovered] = grey(70);
    c[ImGuiCol_TabActive] = col(v.selection_bg);
    c[ImGuiCol_TextSelectedBg] = col(v.selection_bg);
    c[ImGuiCol_DragDropTarget] = col(v.selection_stroke);
    // ImGui has no stroke around selections; the nearest thing is the navigation highlight.
    c[ImGuiCol_NavHighlight] = col(v.selection_stroke);
    // Dims behind ImGui's own modal popups; the Modals class paints its backdrop with the colour
    // from its options instead.
    c[ImGuiCol_ModalWindowDimBg] = grey(0, 0.6f);
}

}  // namespace qm
