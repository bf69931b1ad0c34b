// The browser's top bar (navigation row, sort menu, filters, size slider) and bottom bar (counts,
// progress, the open and select buttons).
#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_stdlib.h>

#include "browser/screen.h"
#include "browser/sort.h"
#include "browser/texts.h"
#include "browser/screen_ui.h"
#include "browser/draw_helpers.h"

namespace qm {

using namespace bui;

namespace {

// Draws the controls above and below the photo grid with ImGui and writes the user's choices
// straight into the BrowserState it is given. Each call lays out its widgets and handles their
// clicks in the same pass, so order matters: a value read before a widget still shows the state
// from before its click. The filter row compares its fields at the start and end to decide whether
// the grid needs filtering again. The bottom bar does not open photos itself but raises a flag for
// its caller. Groups at the right edge are measured first and then placed by a shared helper.
constexpr const char* kTypeTitles[] = {"All types", "RAW only", "JPEG, PNG\xE2\x80\xA6"};
// The sort menu casts 0 to 11 to SortColumn, so this count has to stay in step with that enum's
// values.
constexpr int kSortColumns = 12;

// Moves the cursor so that a group `width` wide ends at the right end of the row.
void right_align(float width) {
    // Both values are relative to the window, as SetCursorPosX expects. With the right end at 800
    // and a width of 200 the group starts at 600, but if the cursor is already at 700 it stays
    // there, so the group never moves back over what was drawn before it.
    const float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), right - width));
}

// The `true` leaves out any text after ##, which ImGui does not draw, so a label with an id suffix
// is measured by its visible part only.
float button_width(const char* label) {
    return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2;
}

}  // namespace

void browser_top_bar(BrowserState& s, BrowserFrame& f, bool photos_open) {
    if (photos_open) {
        if (button(f, "Back")) s.shown = false;
        hover("Back to lighting (Esc)");
        ImGui::SameLine();
    }
    if (button(f, "Up")) go_up(s);
    hover("The folder above (Backspace)");
    ImGui::SameLine();
    if (button(f, "Refresh")) {
        refresh_folder(s);
        start_network_discovery(s);
    }
    hover("F5. This also happens by itself when you come back from another program.");
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    if (toggle(f, "Pin", current_is_pinned(s))) toggle_pin(s);
    hover("Keep this folder in the list on the left");
    ImGui::SameLine();
    // A negative width stretches the box to the right edge, so nothing can follow it on this row.
    ImGui::SetNextItemWidth(-FLT_MIN);
    ImGui::InputTextWithHint("##address", "A folder, or a NAS address like \\\\NAS\\Photos", &s.address);
    // Both conditions are needed: leaving the box by a click elsewhere also deactivates it, and
    // only Enter may change the folder. An empty address gives no target and is ignored.
    if (ImGui::IsItemDeactivated() && f.in.key_pressed(Key::Enter))
        if (std::optional<fs::path> target = address_target(s.address)) browse_to(s, *target);
}

void size_control(BrowserState& s, BrowserFrame& f) {
    const float label_w = ImGui::CalcTextSize("Size").x;
    // The 120 is the slider's width set below; the two must change together or the group no longer
    // ends at the edge.
    right_align(label_w + ImGui::GetStyle().ItemSpacing.x + 120);
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Size");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(120);
    ImGui::SliderFloat("##size", &s.settings.size, 120.0f, 420.0f, "%.0f",
                       ImGuiSliderFlags_AlwaysClamp | ImGuiSliderFlags_NoInput);
    // A double-click on the slider puts the size back to 210. It runs after the slider, so it
    // overrides whatever value the clicks themselves set.
    if (double_clicked_in(f.in, ImGui::GetItemRectMin(), ImGui::GetItemRectMax())) s.settings.size = 210.0f;
}

void sort_menu(BrowserState& s, BrowserFrame& f) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Sort by");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(120);
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(FLT_MAX, 400));
    if (ImGui::BeginCombo("##sort", sort_column_title(s.settings.sort))) {
        for (int i = 0; i < kSortColumns; ++i) {
            SortColumn c = static_cast<SortColumn>(i);
            ImGui::Selectable(sort_column_title(c), c == s.settings.sort);
            if (item_clicked(f.in)) {
                s.settings.sort = c;
                // Picking a column also resets the direction to that column's own start, even when
                // it was already the chosen one.
                s.settings.down = column_starts_down(c);
            }
        }
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    // ImGui takes the id from the ### part alone, so the button keeps its identity when its text
    // changes with the column or direction.
    std::string dir = std::string(sort_button_text(s.settings.sort, s.settings.down)) + "###sort direction";
    if (button(f, dir.c_str())) s.settings.down = !s.settings.down;
    hover("Click to turn the order around");
}

void filters_panel(BrowserState& s, BrowserFrame& f, double now) {
    // Copies from before any widget runs; the comparison at the end finds a change whichever
    // control made it. A new filter needs a copy here and a test there, or changing it will not
    // refresh the grid.
    const int8_t min_stars = s.min_stars;
    const std::array<bool, 5> labels = s.label_filter;
    const std::string name = s.name_filter;
    const FileTypes types = s.settings.types;
    const bool only_maps = s.only_maps, only_lights = s.only_lights;

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("Show");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(100);
    // The titles are indexed by the enum's value, so their order must follow FileTypes.
    if (ImGui::BeginCombo("##types", kTypeTitles[static_cast<int>(s.settings.types)])) {
        for (int i = 0; i < 3; ++i) {
            ImGui::Selectable(kTypeTitles[i], static_cast<int>(s.settings.types) == i);
            if (item_clicked(f.in)) s.settings.types = static_cast<FileTypes>(i);
        }
        ImGui::EndCombo();
    }
    ImGui::SameLine();
    if (toggle(f, "Has maps", s.only_maps)) s.only_maps = !s.only_maps;
    hover("Only show photos that have their maps");
    ImGui::SameLine();
    if (toggle(f, "Has lights", s.only_lights)) s.only_lights = !s.only_lights;
    hover("Only show photos you have placed lights on");

    // The star strip.
    ImGui::SameLine();
    // Five cells of 20 pixels, with star centres at 10, 30, 50, 70 and 90 from the left.
    ImGui::InvisibleButton("##stars", ImVec2(100, 20));
    const ImVec2 a = ImGui::GetItemRectMin();
    const bool hovered = ImGui::IsItemHovered();
    std::optional<int> count;
    // Stays empty unless the pointer is over the strip; then it drives both the preview colours
    // and the click below.
    if (hovered && f.in.pointer) count = star_hover_count(f.in.pointer->x, a.x);
    if (count && item_clicked(f.in)) s.min_stars = stars_after_click(s.min_stars, *count);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < 5; ++i) {
        ImU32 col = star_gold(i, count, s.min_stars) ? IM_COL32(255, 190, 92, 255) : IM_COL32(75, 75, 75, 255);
        for (const auto& shape : star_shapes(a.x + 10 + 20.0f * i, a.y + 10, 8)) {
            ImVec2 pts[4];
            for (int k = 0; k < 4; ++k) pts[k] = ImVec2(shape[k].first, shape[k].second);
            dl->AddConvexPolyFilled(pts, 4, col);
        }
    }
    hover("Only show photos with at least this many stars. Click the same star again to show everything.");

    // The label chips.
    const bool none_on = std::none_of(s.label_filter.begin(), s.label_filter.end(), [](bool b) { return b; });
    for (size_t i = 0; i < label_colors.size(); ++i) {
        ImGui::SameLine();
        // The chips share one label, so the pushed index is what gives each its own id.
        ImGui::PushID(static_cast<int>(i));
        ImGui::InvisibleButton("##label", ImVec2(18, 18));
        ImGui::PopID();
        const bool on = s.label_filter[i];
        if (item_clicked(f.in)) s.label_filter[i] = !on;
        const ImVec2 c((ImGui::GetItemRectMin().x + ImGui::GetItemRectMax().x) / 2,
                       (ImGui::GetItemRectMin().y + ImGui::GetItemRectMax().y) / 2);
        std::array<uint8_t, 4> rgba = label_colors[i].rgba;
        // Chips that are off fade only when some other label is on. All four channels are scaled,
        // alpha included: 200 becomes 60.
        if (!on && !none_on)
            for (uint8_t& ch : rgba) ch = static_cast<uint8_t>(std::lround(ch * 0.3));
        dl->AddCircleFilled(c, 7, IM_COL32(rgba[0], rgba[1], rgba[2], rgba[3]), 24);
        if (on) dl->AddCircle(c, 8.5f, IM_COL32(255, 255, 255, 255), 24, 1.5f);
        hover(std::string("Only show ") + label_colors[i].first + " labels (\"" + label_colors[i].second +
              "\" in Bridge)");
    }

    ImGui::SameLine();
    ImGui::SetNextItemWidth(150);
    ImGui::InputTextWithHint("##name filter", "Name contains\xE2\x80\xA6", &s.name_filter);
    if (any_filter_on(s)) {
        ImGui::SameLine();
        if (button(f, "Show all")) show_all(s);
    }

    if (s.min_stars != min_stars || s.label_filter != labels || s.name_filter != name || s.settings.types != types ||
        s.only_maps != only_maps || s.only_lights != only_lights) {
        // The anchor is reset along with the filtering, since the shown photos may no longer be
        // the ones it was set among.
        refilter(s, now);
        s.anchor = 0;
    }
}

void browser_bottom_bar(bool& open_request, BrowserState& s, BrowserFrame& f) {
    // Counted before the buttons, so a click on "Select all shown" reaches the open button's text
    // and enabled state on the next frame.
    const size_t selected = selected_visible(s).size();
    ImGui::AlignTextToFramePadding();
    std::string counts = counts_label(s);
    ImGui::TextUnformatted(counts.c_str(), counts.c_str() + counts.size());
    if (std::optional<std::string> note = progress_note(s)) {
        ImGui::SameLine();
        spinner(f);
        ImGui::SameLine();
        // While the first listing has nothing to show yet, the note is drawn in normal text;
        // afterwards it steps back to the weak style.
        if (s.loading && s.items.empty())
            ImGui::TextUnformatted(note->c_str(), note->c_str() + note->size());
        else
            weak_text(*note);
    }

    // Right to left: the open button, "Select all shown", the Space hint.
    const std::string open_text = open_button_text(selected) + "###open";
    const char* hint = "Space: large view";
    const ImGuiStyle& st = ImGui::GetStyle();
    const float open_w = std::max(120.0f, button_width(open_text.c_str()));
    // Three items and the two gaps between them. Any item added to this group must be counted here
    // too.
    const float total = ImGui::CalcTextSize(hint).x + button_width("Select all shown") + open_w + 2 * st.ItemSpacing.x;
    ImGui::SameLine();
    right_align(total);
    weak_text(hint);
    ImGui::SameLine();
    // `visible` holds indexes into `items`, so selecting all shown leaves the flags of
    // filtered-out photos as they were.
    ImGui::BeginDisabled(s.visible.empty());
    if (button(f, "Select all shown"))
        for (size_t i : s.visible) s.items[i].selected = true;
    ImGui::EndDisabled();
    hover("Ctrl+A");
    ImGui::SameLine();
    ImGui::BeginDisabled(selected == 0);
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 255));
    ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(255, 190, 92, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, IM_COL32(255, 204, 128, 255));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, IM_COL32(235, 170, 72, 255));
    // The flag is only ever raised here; clearing it is up to the caller.
    if (button(f, open_text.c_str(), ImVec2(open_w, 26))) open_request = true;
    ImGui::PopStyleColor(4);
    ImGui::EndDisabled();
    // Without AllowWhenDisabled the tip would be missing just when nothing is selected and the
    // button is greyed out.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", "Enter, or double-click a photo");
}

}  // namespace qm
