// The browser's places panel on the left, the details pane on the right, and the message block
// of the central area.
#include <algorithm>
#include <cmath>

#include <imgui.h>
#include <imgui_internal.h>

#include "browser/screen.h"
#include "browser/texts.h"
#include "browser/screen_ui.h"
#include "browser/draw_helpers.h"
#include "platform/os/text.h"

namespace qm {

using namespace bui;

namespace {

// One place: a selectable as wide as the panel, 20 high, the full path as hover text.
bool place_row(const BrowserFrame& f, const PlaceRow& row, int index) {
    // ImGui takes the widget's ID from "###" onwards, so two places with the same label stay
    // separate rows as long as their index differs.
    std::string label = row.label + "###place" + std::to_string(index);
    ImGui::Selectable(label.c_str(), row.current, 0, ImVec2(std::max(ImGui::GetContentRegionAvail().x, 1.0f), 20));
    bool clicked = item_clicked(f.in);
    hover(text::path_text(row.path));
    return clicked;
}

void section_header(const std::string& header) {
    ImGui::Dummy(ImVec2(0, 10));
    weak_text(header);
}

// One name and value row of the details: the value starts 76 points after the row's start.
void detail_row(const std::string& name, const std::string& value) {
    if (value.empty()) return;
    const float name_w = ImGui::CalcTextSize(name.c_str(), name.c_str() + name.size()).x;
    weak_text(name);
    // SameLine counts this gap from the end of the name, so a name 40 wide gets about 36 and a
    // name wider than 76 gets none.
    ImGui::SameLine(0.0f, std::max(0.0f, snap32(76.0f - name_w)));
    ImGui::TextUnformatted(value.c_str(), value.c_str() + value.size());
}

}  // namespace

void places_panel(BrowserState& s, BrowserFrame& f, const std::vector<Place>& this_computer) {
    // The tighter row spacing holds for the whole panel and must be popped once on the way out.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 1));
    std::optional<fs::path> go;
    int index = 0;
    for (const PlaceSection& sec : place_sections(s, this_computer)) {
        section_header(sec.header);
        // place_row stands before the test of go, so the rows after a clicked one are still drawn.
        // The index runs on across sections, which keeps the row IDs distinct.
        for (const PlaceRow& row : sec.rows)
            if (place_row(f, row, index++) && !go) go = row.path;
    }
    if (std::optional<std::string> note = network_note(s)) {
        if (s.discovering) {
            spinner(f);
            ImGui::SameLine();
            weak_text(*note);
        } else {
            // TextWrapped takes its colour from the style, so the disabled colour is pushed around
            // it. The note goes in as an argument, so a percent sign in it is not read as a
            // format.
            ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
            ImGui::TextWrapped("%s", note->c_str());
            ImGui::PopStyleColor();
        }
    }
    ImGui::PopStyleVar();
    // Browsing waits until the rows are drawn and the style is popped, because it takes the state
    // this panel was still reading. The path was copied into go for that.
    if (go) browse_to(s, *go);
}

void message_block(const std::string& text, BrowserState& s, BrowserFrame& f) {
    // Puts the text 40 percent down the free height: with 500 left, about 200 stay empty above it.
    ImGui::Dummy(ImVec2(0, snap32(ImGui::GetContentRegionAvail().y * 0.4f)));
    ImGui::PushFont(font_at(f, 16));
    colored_text(IM_COL32(150, 150, 150, 255), text);
    ImGui::PopFont();
    if (s.error && s.error->network) {
        ImGui::Dummy(ImVec2(0, 10));
        if (button(f, "Open in file manager")) open_in_file_manager(fs::path(s.settings.folder));
    }
}

// Finds the focused photo through by_path, which gives its index in items, then draws image, name
// and details from that one item. The pointer is good only while items is not changed.
void details_panel(BrowserState& s, BrowserFrame& f) {
    const BrowserItem* item = nullptr;
    if (s.focused) {
        // The focused path may not be in the list; item then stays null and the hint is drawn
        // instead.
        auto it = s.by_path.find(path_key(*s.focused));
        if (it != s.by_path.end()) item = &s.items[it->second];
    }
    if (!item) {
        ImGui::Dummy(ImVec2(0, 10));
        weak_text("Click a photo to see its details.");
        return;
    }
    ImGui::Dummy(ImVec2(0, 6));
    // The large image when it has come, else the thumbnail.
    std::optional<BrowserTexture> tex;
    // Two levels can be empty: no large image at all, or an entry that holds no texture. Either
    // way the thumbnail is used if it is ready.
    if (s.large_image && s.large_image->second) tex = s.large_image->second;
    else if (const thumb::Ready* r = std::get_if<thumb::Ready>(&item->texture)) tex = r->texture;
    // Both sides are divided by below, so a texture without area is not drawn.
    if (tex && tex->width > 0 && tex->height > 0) {
        const float avail = ImGui::GetContentRegionAvail().x;
        const float w = static_cast<float>(tex->width), h = static_cast<float>(tex->height);
        float scale = avail / w;
        // The image fills the pane's width unless that makes it taller than 420. With 300
        // available, a 4000 by 6000 image would be 450 high, so the scale drops from 0.075 to 0.07
        // and it is drawn 280 by 420. Small images are enlarged by the same rule.
        const float by_h = 420.0f / h;
        if (!std::isnan(by_h)) scale = std::min(scale, by_h);
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const float box_h = h * scale;
        // Drawing through the window's draw list does not move the layout cursor, so this Dummy
        // reserves the space. In the example above the image then starts 10 from the left edge.
        ImGui::Dummy(ImVec2(avail, box_h));
        const float x0 = p.x + (avail - w * scale) / 2, y0 = p.y + (box_h - h * scale) / 2;
        ImGui::GetWindowDrawList()->AddImage(tex_id(*tex), ImVec2(x0, y0), ImVec2(x0 + w * scale, y0 + h * scale));
    }
    ImGui::Dummy(ImVec2(0, 6));
    bool cut_hovered = false;
    ImGui::PushFont(font_at(f, 26, true));
    {
        // Cut at the pane's content edge with an ellipsis; the whole name shows on hover.
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
        const char* b = item->name.c_str();
        const char* e = b + item->name.size();
        const ImVec2 ts = ImGui::CalcTextSize(b, e);
        // Reserves the line for the name and is also the item that the hover test below asks
        // about.
        ImGui::Dummy(ImVec2(w, ts.y));
        ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(255, 255, 255, 255));
        ImGui::RenderTextEllipsis(ImGui::GetWindowDrawList(), p, ImVec2(p.x + w, p.y + ts.y), p.x + w, p.x + w, b, e, &ts);
        ImGui::PopStyleColor();
        // IsItemHovered refers to the last item, so no other item may come between it and the
        // Dummy. The tooltip itself waits until the large font is popped.
        cut_hovered = ts.x > w && ImGui::IsItemHovered();
    }
    ImGui::PopFont();
    if (cut_hovered) ImGui::SetTooltip("%s", item->name.c_str());
    // The details are in one of three states: failed shows the error, read shows the rows, and
    // anything else still waits and shows the spinner.
    if (const infostate::Failed* fail = std::get_if<infostate::Failed>(&item->info)) {
        ImGui::PushStyleColor(ImGuiCol_Text, kError);
        ImGui::TextWrapped("Could not be read: %s", fail->error.c_str());
        ImGui::PopStyleColor();
    } else if (const infostate::Read* read = std::get_if<infostate::Read>(&item->info)) {
        DetailRows d = detail_rows(*item, read->info);
        if (d.unsupported) colored_text(kError, "This camera's files are not supported yet.");
        for (const auto& [name, value] : d.rows) detail_row(name, value);
    } else {
        spinner(f);
    }
}

}  // namespace qm
