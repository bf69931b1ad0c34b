// The browser screen's frame: threads' messages, focus refresh, the shown list, keys, the panels,
// saving the settings and handing the chosen photos over.
#include <algorithm>

#include <imgui.h>
#include <imgui_internal.h>

#include "browser/events.h"
#include "browser/screen.h"
#include "browser/sort.h"
#include "browser/screen_ui.h"
#include "browser/draw_helpers.h"
#include "model/paths.h"

namespace qm {

namespace bui {

// Searches by halves for a cut whose text still fits together with the dots. lo is a length that
// was accepted and hi the largest still possible. If not even one character fits, the result is
// the dots alone.
std::string ellipsize(ImFont* font, float size, const std::string& text, float max_w) {
    if (text_size(font, size, text).x <= max_w) return text;
    const std::string dots = "\xE2\x80\xA6";
    // Cut at character starts only, longest prefix that fits with the dots.
    size_t lo = 0, hi = text.size();
    auto fits = [&](size_t n) { return text_size(font, size, text.substr(0, n) + dots).x <= max_w; };
    while (lo < hi) {
        size_t mid = (lo + hi + 1) / 2;
        while (mid > 0 && mid < text.size() && (static_cast<unsigned char>(text[mid]) & 0xC0) == 0x80) --mid;
        // Stepping back to a character start can bring mid down to lo. Without leaving here, the
        // next round would test the same cut again and the loop would not end.
        if (mid <= lo) break;
        if (fits(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    while (lo > 0 && lo < text.size() && (static_cast<unsigned char>(text[lo]) & 0xC0) == 0x80) --lo;
    return text.substr(0, lo) + dots;
}

// Draws an arc of 4.2 radians, about two thirds of a circle, whose start moves by 6 radians a
// second, so a turn takes about one second.
void spinner(const BrowserFrame& f) {
    const float h = ImGui::GetTextLineHeight();
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // Drawing through the draw list takes no room in the layout, so this reserves a square one
    // text line high.
    ImGui::Dummy(ImVec2(h, h));
    const float r = h * 0.38f;
    const ImVec2 c(p.x + h / 2, p.y + h / 2);
    const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, r, t, t + 4.2f, 16);
    dl->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2.0f);
    // Nothing else here asks for another frame, so the arc would stand still between inputs
    // without this.
    if (f.repaint_after) f.repaint_after(1.0 / 30);
}

// The result of ImGui::Button is dropped; the click is decided by item_clicked from the frame's
// input. It has to follow the widget directly, before another item is added.
bool button(const BrowserFrame& f, const char* label, ImVec2 size) {
    ImGui::Button(label, size);
    return item_clicked(f.in);
}

bool toggle(const BrowserFrame& f, const char* label, bool selected, ImVec2 size) {
    // A Selectable of zero width would stretch over the remaining row, so the label's own width is
    // used. The true leaves out the part behind ## that ImGui does not show.
    if (size.x <= 0) size.x = ImGui::CalcTextSize(label, nullptr, true).x;
    ImGui::Selectable(label, selected, 0, size);
    return item_clicked(f.in);
}

}  // namespace bui

// Takes key presses in the order they came and skips releases, so several keys in one frame reach
// handle_keys one after another. Only A looks at its modifiers; shift is handed to handle_keys
// separately for the whole frame.
std::vector<BrowserKey> browser_keys(const FrameInput& in) {
    std::vector<BrowserKey> keys;
    for (const InputEvent& e : in.events) {
        const KeyPress* k = std::get_if<KeyPress>(&e);
        if (!k || !k->pressed) continue;
        switch (k->key) {
            case Key::ArrowLeft: keys.push_back(BrowserKey::Left); break;
            case Key::ArrowRight: keys.push_back(BrowserKey::Right); break;
            case Key::ArrowUp: keys.push_back(BrowserKey::Up); break;
            case Key::ArrowDown: keys.push_back(BrowserKey::Down); break;
            case Key::Home: keys.push_back(BrowserKey::Home); break;
            case Key::End: keys.push_back(BrowserKey::End); break;
            case Key::Escape: keys.push_back(BrowserKey::Escape); break;
            case Key::Backspace: keys.push_back(BrowserKey::Backspace); break;
            case Key::Enter: keys.push_back(BrowserKey::Enter); break;
            case Key::Space: keys.push_back(BrowserKey::Space); break;
            case Key::F5: keys.push_back(BrowserKey::Refresh); break;
            case Key::A:
                if (k->modifiers.command || k->modifiers.ctrl) keys.push_back(BrowserKey::SelectAll);
                break;
            default: break;
        }
    }
    return keys;
}

namespace {

// The top bar's tools: one row when the panel is wide, else two.
void tools_rows(BrowserState& s, BrowserFrame& f, double now) {
    if (ImGui::GetContentRegionAvail().x >= 1200) {
        sort_menu(s, f);
        ImGui::SameLine();
        ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
        ImGui::SameLine();
        filters_panel(s, f, now);
        ImGui::SameLine();
        size_control(s, f);
    } else {
        sort_menu(s, f);
        ImGui::SameLine();
        size_control(s, f);
        ImGui::Dummy(ImVec2(0, 4));
        filters_panel(s, f, now);
    }
}

void scroll_panel(const char* id, const std::function<void()>& draw) {
    // A size of 0, 0 fills the panel's remaining room. EndChild has to be called whatever
    // BeginChild returns.
    ImGui::BeginChild(id, ImVec2(0, 0), false);
    draw();
    ImGui::EndChild();
}

}  // namespace

std::optional<std::vector<fs::path>> browser_ui(BrowserState& s, BrowserView& view, BrowserFrame& f,
                                                bool photos_open) {
    const double now = f.in.time;
    // 1-3: messages, a regained focus, the shown list.
    bool merged = drain_events(s);
    // Messages are merged and the focus is handled before the shown list is rebuilt, so keys and
    // panels work on this frame's list.
    focus_step(s, f.in.focused);
    if (std::optional<double> later = rebuild_visible(s, now, merged))
        if (f.repaint_after) f.repaint_after(*later);

    // 4, 5: settings snapshot and keys (none while a text field has the keyboard).
    Settings before = s.settings;
    // Set by the Enter key, and handed on to the bottom bar and the browse area, which are drawn
    // before it is read at the end.
    bool open_request = false;
    // While a text field has the keyboard, Backspace, Space and the arrows belong to the text and
    // must not move or select anything.
    if (!ImGui::GetIO().WantTextInput) {
        std::vector<BrowserKey> keys = browser_keys(f.in);
        if (!keys.empty())
            open_request = handle_keys(s, keys, f.in.modifiers.shift, photos_open, view.photo_columns,
                                       view.folder_columns);
    }

    // 6: the panels.
    if (!view.this_computer) view.this_computer = this_computer_places();
    // The three folders are read once and kept in the view, so the user-dirs file is not opened in
    // every frame. The edge panels are laid out before the central area, which comes last.
    f.layout.top_panel("browse top", 20.0f, [&] {
        ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
        browser_top_bar(s, f, photos_open);
        ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
        tools_rows(s, f, now);
        ImGui::Dummy(ImVec2(0, 4 - ImGui::GetStyle().ItemSpacing.y));
    });
    f.layout.bottom_panel("browse bottom", 20.0f, [&] {
        ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
        browser_bottom_bar(open_request, s, f);
        ImGui::Dummy(ImVec2(0, 6 - ImGui::GetStyle().ItemSpacing.y));
    });
    f.layout.side_panel("browse places", Side::Left, SidePanelOptions{230, 96, true},
                        [&] { scroll_panel("places scroll", [&] { places_panel(s, f, *view.this_computer); }); });
    f.layout.side_panel("browse details", Side::Right, SidePanelOptions{360, 96, true},
                        [&] { scroll_panel("details scroll", [&] { details_panel(s, f); }); });
    f.layout.central([&] { browse_area(open_request, s, view, f); });

    // 7: saving what changed (not while a button is held, as while dragging the size slider).
    if (s.settings.sort != before.sort || s.settings.down != before.down) {
        s.dirty = true;
        // rebuild_visible has already run in this frame, so a new sort order is marked here for a
        // later call.
        s.last_refilter = 0;
    }
    if (s.deps.save && ((settings_changed(before, s.settings) && !f.in.any_button_down()) || !s.shown))
        save_settings_to(s.deps.data_dir.empty() ? app_data_dir() : s.deps.data_dir, s.settings);

    // 8: the chosen photos.
    if (!open_request) return std::nullopt;
    // With no shown photo selected this returns nothing and leaves the browser open, even though
    // opening was asked for.
    return choose_photos(s);
}

}  // namespace qm
