// The editor's small controls on ImGui (see editor/sliders_ui.h).
#include "editor/sliders_ui.h"

#include "model/tree.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <imgui_internal.h>

namespace qm {

// Must directly follow the item it explains, as ImGui tests the last one submitted. Disabled items
// count too, so a greyed control can still explain itself.
void hover_text(const std::string& text) {
    if (!text.empty() && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text.c_str());
}

void dim_text(const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
    // A wrap position of 0 wraps at the right edge of the window's content.
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

void strong_text(const std::string& text) {
    // The strong face is the second font of the atlas when loaded; otherwise plain text.
    ImGuiIO& io = ImGui::GetIO();
    ImFont* bold = nullptr;
    // Takes the first other font with "Bold" in its name and a size within 0.6 of the current one,
    // so the text keeps its height. With no match bold stays null, and both the push and the pop
    // are skipped.
    for (ImFont* f : io.Fonts->Fonts)
        if (f != ImGui::GetFont() && f->ConfigData && std::strstr(f->ConfigData->Name, "Bold") &&
            std::fabs(f->FontSize - ImGui::GetFontSize()) < 0.6f) {
            bold = f;
            break;
        }
    if (bold) ImGui::PushFont(bold);
    ImGui::TextUnformatted(text.c_str());
    if (bold) ImGui::PopFont();
}

void plain_text(const std::string& text) { ImGui::TextUnformatted(text.c_str()); }

std::string with_id(const std::string& label, const std::string& id) {
    // "##" in the shown text would start ImGui's id part; a zero-width break keeps it visible.
    std::string shown;
    shown.reserve(label.size());
    for (std::size_t i = 0; i < label.size(); ++i) {
        shown += label[i];
        if (label[i] == '#' && i + 1 < label.size() && label[i + 1] == '#') shown += "\xE2\x80\x8B";
    }
    // After "###" ImGui builds the id from the last part alone, so a button keeps its identity
    // when its label changes.
    return shown + "###" + id;
}

// Works in the order track, value field, double-click, each acting on the value the one before
// left. The change is judged once at the end against the value at entry.
bool slider_row(const FrameInput& in, const char* id, const char* label, float& value, const SliderRange& range,
                const SliderOptions& opt) {
    // Each row names its items "track" and "##value"; the pushed id keeps the rows apart.
    ImGui::PushID(id);
    if (!opt.enabled) ImGui::BeginDisabled();
    const float start = value;
    const float h = ImGui::GetFrameHeight();
    ImVec2 p0 = ImGui::GetCursorScreenPos();
    // The button holds the mouse from press to release, so a drag goes on when the pointer leaves
    // the track.
    ImGui::InvisibleButton("track", ImVec2(kTrackWidth, h));
    const bool active = ImGui::IsItemActive();
    const bool hovered = ImGui::IsItemHovered();
    hover_text(opt.hover);
    // The knob has a radius of 6.5, so an inset of 7 keeps it inside the button at both ends.
    const float pad = 7.0f;
    const float len = kTrackWidth - 2 * pad;
    if (active && in.pointer) {
        // The usable length is 150 - 14 = 136, so a pointer 75 from the button's left edge gives
        // (75 - 7) / 136 = 0.5.
        float f = (in.pointer->x - p0.x - pad) / len;
        value = slider_value(range, std::clamp(f, 0.0f, 1.0f));
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    float cy = p0.y + h / 2;
    // Read after the drag has been applied, so the knob follows the pointer in the same frame.
    float t = slider_fraction(range, value);
    dl->AddRectFilled(ImVec2(p0.x + pad, cy - 2), ImVec2(p0.x + pad + len, cy + 2), IM_COL32(70, 70, 70, 255), 2);
    dl->AddRectFilled(ImVec2(p0.x + pad, cy - 2), ImVec2(p0.x + pad + len * t, cy + 2), IM_COL32(120, 120, 120, 255), 2);
    dl->AddCircleFilled(ImVec2(p0.x + pad + len * t, cy), 6.5f,
                        active || hovered ? IM_COL32(255, 255, 255, 255) : IM_COL32(200, 200, 200, 255));

    ImGui::SameLine();
    char fmt[16];
    // Builds a printf format: 2 decimals without a suffix give "%.2f", 0 decimals with "%" give
    // "%.0f%%". Another suffix goes in as it is, so it must not contain a percent sign.
    std::snprintf(fmt, sizeof fmt, "%%.%df%s", std::clamp(range.decimals, 0, 6), opt.suffix[0] == '%' ? "%%" : opt.suffix);
    float typed = value;
    // In a narrow column the value field gives up what the label lacks, down to its own text.
    char shown[32];
    std::snprintf(shown, sizeof shown, fmt, static_cast<double>(value));
    const ImGuiStyle& st = ImGui::GetStyle();
    const float own = ImGui::CalcTextSize(shown).x + st.FramePadding.x * 2;
    const float room = ImGui::GetContentRegionAvail().x - st.ItemSpacing.x - ImGui::CalcTextSize(label).x;
    // The field is as wide as its own text needs, and beyond that takes the free room up to
    // kValueWidth.
    ImGui::SetNextItemWidth(std::max(own, std::min(kValueWidth, room)));
    // On a logarithmic scale a pixel moves the value by 1% of itself, with a floor so that 0 can
    // still be dragged away from. A linear range is crossed in 300 pixels: 35 per pixel for 1500
    // to 12000.
    float speed = range.scale == Scale::Log ? std::max(std::fabs(value), 0.01f) * 0.01f : (range.max - range.min) / 300.0f;
    if (ImGui::DragFloat("##value", &typed, speed, range.min, range.max, fmt, ImGuiSliderFlags_AlwaysClamp))
        value = std::clamp(accept_typed(typed, value), range.min, range.max);
    hover_text(opt.hover);
    ImGui::SameLine();
    ImGui::TextUnformatted(label);
    hover_text(opt.hover);
    // Only the track counts for the double-click, never the value field or the label.
    if (opt.enabled && double_clicked_in(in, p0, ImVec2(p0.x + kTrackWidth, p0.y + h))) {
        // Comes after the track has set the value from the press, so the reset wins.
        if (opt.reset) value = *opt.reset;
        if (opt.double_clicked) *opt.double_clicked = true;
    }
    if (!opt.enabled) ImGui::EndDisabled();
    ImGui::PopID();
    // A NaN differs from itself, so without the second test an untouched NaN would count as a
    // change in each frame.
    return !(value == start) && !(std::isnan(value) && std::isnan(start));
}

bool range_slider(const FrameInput& in, Adjust& a) {
    const Adjust start = a;
    ImGui::PushID("range");
    ImVec2 p0 = ImGui::GetCursorScreenPos();
    // Leaves 64 free at the right of the row, but keeps at least 40 for the track.
    float width = std::max(ImGui::GetContentRegionAvail().x - 64.0f, 40.0f);
    ImGui::Dummy(ImVec2(width, 20));
    float left = p0.x + 7, right = p0.x + width - 7, L = right - left;
    float cy = p0.y + 10;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The handles are placed by moving the cursor back over the reserved strip. This position,
    // restored at the end, lets the layout go on as if only the strip had been added.
    ImVec2 after = ImGui::GetCursorScreenPos();
    // Moves one handle and tells whether to light it. The field is clamped just for its place on
    // screen; a stored value outside 0 to 100 is not rewritten by drawing.
    auto handle = [&](int which, float& field, bool is_min) {
        float x = left + L * std::clamp(field, 0.0f, 100.0f) / 100.0f;
        ImVec2 hmin(x - 8, cy - 10), hmax(x + 8, cy + 10);
        ImGui::SetCursorScreenPos(hmin);
        // Both buttons are called "handle", so the number keeps their ids apart.
        ImGui::PushID(which);
        ImGui::InvisibleButton("handle", ImVec2(16, 20));
        bool act = ImGui::IsItemActive(), hov = ImGui::IsItemHovered();
        ImGui::PopID();
        if (act && in.pointer) {
            float pct = range_percent(in.pointer->x, left, L);
            if (is_min)
                drag_range_min(a, pct);
            else
                drag_range_max(a, pct);
        }
        // After the drag, so a double-click ends at 0 or 100 and not at the pointer.
        if (double_clicked_in(in, hmin, hmax)) field = is_min ? 0.0f : 100.0f;
        return act || hov;
    };
    bool lit_min = handle(0, a.min, true);
    bool lit_max = handle(1, a.max, false);
    dl->AddRectFilled(ImVec2(left, cy - 2), ImVec2(right, cy + 2), IM_COL32(70, 70, 70, 255), 2);
    // Computed after both handles have run, so the bar and knobs show this frame's values.
    float xa = left + L * std::clamp(a.min, 0.0f, 100.0f) / 100, xb = left + L * std::clamp(a.max, 0.0f, 100.0f) / 100;
    dl->AddRectFilled(ImVec2(xa, cy - 2), ImVec2(xb, cy + 2), kOrange, 2);
    for (auto [x, lit] : {std::pair{xa, lit_min}, std::pair{xb, lit_max}}) {
        dl->AddCircleFilled(ImVec2(x, cy), 6.5f, lit ? IM_COL32(255, 255, 255, 255) : IM_COL32(215, 215, 215, 255));
        dl->AddCircle(ImVec2(x, cy), 6.5f, IM_COL32(20, 20, 20, 255), 0, 1.0f);
    }
    ImGui::SetCursorScreenPos(after);
    ImGui::PopID();
    return !adjust_eq(start, a);
}

float right_aligned_x(float total_width) {
    float right = ImGui::GetWindowContentRegionMax().x;
    // Not left of the current position, so in a narrow row the buttons follow the heading instead
    // of covering it.
    return std::max(ImGui::GetCursorPosX(), right - total_width);
}

bool header_with_reset(const char* heading, bool show_reset) {
    ImGui::AlignTextToFramePadding();
    strong_text(heading);
    if (!show_reset) return false;
    ImGui::SameLine();
    float w = ImGui::CalcTextSize("Reset").x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SetCursorPosX(right_aligned_x(w));
    return ImGui::SmallButton("Reset");
}

void status_row(const std::string& text) {
    ImVec2 p = ImGui::GetCursorScreenPos();
    float r = ImGui::GetTextLineHeight() * 0.4f;
    ImVec2 c(p.x + r + 1, p.y + ImGui::GetTextLineHeight() / 2);
    // The angle comes from the clock at 6 radians a second, about one turn a second, so no state
    // is kept. The arc spans 4.5 of the circle's 6.28 radians, and the gap makes the turning
    // visible.
    float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, r, t, t + 4.5f, 16);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    // Shapes on the draw list take no room in the layout; this reserves it so the text starts
    // beside the spinner.
    ImGui::Dummy(ImVec2(2 * r + 2, ImGui::GetTextLineHeight()));
    ImGui::SameLine();
    ImGui::TextUnformatted(text.c_str());
}

}  // namespace qm
