// The top bar and the photo strip: their drawing, and the strip's tiles and context menu.
#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "shell/browser_screen.h"
#include "workspace/photos.h"
#include "account/account_windows.h"
#include "shell/app.h"
#include "workspace/charges.h"
#include "workspace/autosave.h"
#include "workspace/export_queue.h"
#include "workspace/session_defaults.h"
#include "setup/update_list.h"
#include "editor/side_panel_ui.h"

namespace qm {

namespace {

ImU32 rgb(const std::array<uint8_t, 3>& c, uint8_t a = 255) { return IM_COL32(c[0], c[1], c[2], a); }

// Belongs to the item drawn last, so call it directly after that item. Disabled items count as
// hovered too, so a greyed button can still explain itself. The "%s" keeps a percent sign in the
// text from being read as a format.
void tooltip(const char* text) {
    if (text && *text && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", text);
}

// Pass the same value here and to end_disabled; ImGui needs each begin matched by an end.
void begin_disabled(bool disabled) {
    if (disabled) ImGui::BeginDisabled();
}
void end_disabled(bool disabled) {
    if (disabled) ImGui::EndDisabled();
}

// pressed is a copy taken before the click, so the colour is popped exactly when it was pushed,
// even though the caller changes its state afterwards.
bool toggle_button(const char* label, bool pressed) {
    if (pressed) ImGui::PushStyleColor(ImGuiCol_Button, IM_COL32(120, 86, 34, 255));
    bool clicked = ImGui::Button(label);
    if (pressed) ImGui::PopStyleColor();
    return clicked;
}

// A line on the draw list takes up no room, so a one-pixel dummy reserves it. Ends with SameLine:
// the next item continues the row.
void vertical_separator() {
    ImGui::SameLine();
    ImVec2 p = ImGui::GetCursorScreenPos();
    float h = ImGui::GetFrameHeight();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(p.x, p.y), ImVec2(p.x, p.y + h), ImGui::GetColorU32(ImGuiCol_Separator));
    ImGui::Dummy(ImVec2(1, h));
    ImGui::SameLine();
}

void top_bar_left(AppState& app) {
    if (ImGui::Button("Open photos\xE2\x80\xA6")) {
        // Saves before the browser opens, since it takes over the whole window.
        autosave(app, app.now, true);
        app.open_browser();
    }
    tooltip("Ctrl+O");
    vertical_separator();
    // Runs before the buttons are built, so that they show the settled mode.
    settle_view_mode(app);
    bool first = true;
    for (const ViewModeButton& b : view_mode_buttons(app)) {
        if (!first) ImGui::SameLine();
        first = false;
        begin_disabled(!b.enabled);
        if (toggle_button(b.label, app.view_mode == b.mode)) app.view_mode = b.mode;
        end_disabled(!b.enabled);
    }
}

void view_toggles(AppState& app) {
    bool handles = app.browser ? app.browser->settings().handles : true;
    // The button comes first in the condition so that it is drawn even without a browser; a click
    // then changes nothing, as there are no settings to change.
    if (toggle_button("Light handles", handles) && app.browser) {
        Settings& s = app.browser->settings();
        s.handles = !s.handles;
        save_settings(s);
    }
    tooltip(kHandlesTip);
    ImGui::SameLine();
    if (toggle_button("Clipping", app.clipping)) app.clipping = !app.clipping;
    tooltip(kClippingTip);
}

// Right-aligned group: drawn right to left by measuring each item first.
void top_bar_right(AppState& app) {
    ImGuiStyle& style = ImGui::GetStyle();
    const char* export_text = export_label(app);
    // A button is as wide as its text plus padding on both sides: text of 60 with padding 8 gives
    // 76. These widths must follow what is drawn below, or the group misses the right edge.
    float export_w = ImGui::CalcTextSize(export_text).x + style.FramePadding.x * 2;
    std::string badge = qm::signed_in(app.account) ? tokens_text(app.account.me.tokens) : std::string("Sign in");
    float badge_w = ImGui::CalcTextSize(badge.c_str()).x + style.FramePadding.x * 2;
    std::optional<BannerView> banner = update_banner_view(app.update_notice);
    float banner_w = banner ? ImGui::CalcTextSize(banner->label.c_str()).x + style.FramePadding.x * 2 : 0;
    float status_w = ImGui::CalcTextSize(app.status.c_str()).x;
    float gap = style.ItemSpacing.x;
    // Absent parts add neither width nor gap. With export 80, badge 70 and gap 8 the total is 158;
    // a status text of 100 makes it 266.
    float total = export_w + gap + badge_w + (banner ? gap + banner_w : 0) + (app.status.empty() ? 0 : gap + status_w);
    float right = ImGui::GetWindowContentRegionMax().x;
    ImGui::SameLine();
    // With the right edge at 1000 and a total of 158 the group starts at 842. If the left part
    // already reaches 900 it starts there, running past the edge rather than over the other
    // buttons.
    float x = std::max(ImGui::GetCursorPosX(), right - total);
    ImGui::SetCursorPosX(x);
    if (!app.status.empty()) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(app.status.c_str());
        ImGui::SameLine();
    }
    if (banner) {
        update_banner(app);
        ImGui::SameLine();
    }
    // Opened from the badge, the purchase isn't for a particular shortfall, so a figure left from
    // an earlier one is cleared.
    if (account_badge(app.account)) {
        app.buy_open = true;
        app.tokens_short = 0;
    }
    ImGui::SameLine();
    // Kept in a local because export_current can change the answer before end_disabled needs it.
    bool enabled = export_enabled(app);
    begin_disabled(!enabled);
    if (ImGui::Button(export_text)) export_current(app);
    end_disabled(!enabled);
    tooltip(kExportTip);
}

}  // namespace

void update_banner(AppState& app) {
    std::optional<BannerView> view = update_banner_view(app.update_notice);
    if (!view) return;
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(banner_rgb[0], banner_rgb[1], banner_rgb[2], 255));
    bool clicked = ImGui::Button(view->label.c_str());
    // Popped before the tooltip, which would otherwise take the banner's colour.
    ImGui::PopStyleColor();
    tooltip(view->hover.c_str());
    // The window closes only when save_then_restart reports success; otherwise it stays open with
    // the banner.
    if (clicked && save_then_restart(app, app.now, [&] { return banner_restart(*app.update_notice); }))
        app.window.close();
}

void top_bar(AppState& app, Frame& frame) {
    (void)frame;
    ImGui::Dummy(ImVec2(0, 4));
    // A wide window gets everything in one row. In a narrow one the right group follows the view
    // modes, and the toggles, drawn without a SameLine before them, fall to a second row.
    if (top_bar_one_row(ImGui::GetContentRegionAvail().x)) {
        top_bar_left(app);
        vertical_separator();
        view_toggles(app);
        top_bar_right(app);
    } else {
        top_bar_left(app);
        top_bar_right(app);
        view_toggles(app);
    }
    ImGui::Dummy(ImVec2(0, 4));
}

namespace {

// What the user did to the strip this frame. It is carried out after the tiles are drawn, because
// closing a photo in the middle of the loop could upset the indices still to be drawn.
struct StripFrame {
    std::optional<StripAction> action;
    std::optional<std::pair<std::size_t, Modifiers>> click;
    std::optional<std::size_t> close;
};

void strip_menu_popup(AppState& app, std::size_t i, StripFrame& sf) {
    char id[32];
    std::snprintf(id, sizeof id, "strip_menu_%zu", i);
    // Called for each tile in each frame, so the menu's contents are built only for the tile whose
    // popup is open.
    if (!ImGui::IsPopupOpen(id)) return;
    ImGui::SetNextWindowSizeConstraints(ImVec2(190, 0), ImVec2(10000, 10000));
    if (!ImGui::BeginPopup(id)) return;
    StripMenu menu = strip_menu(app, i, app.cost_fn());
    ImGui::TextUnformatted(menu.title.c_str());
    for (const StripMenuItem& item : menu.items) {
        if (item.separator) {
            ImGui::Separator();
            continue;
        }
        begin_disabled(!item.enabled);
        // Only records the choice; photo_strip carries it out after the list.
        if (ImGui::Selectable(item.label.c_str())) sf.action = item.action;
        end_disabled(!item.enabled);
        tooltip(item.tooltip.c_str());
    }
    ImGui::EndPopup();
}

// Draws one tile, 156 high, over an invisible button that takes its clicks, and leaves the outcome
// in sf. The index serves as ImGui id, so the fixed names "tile" and "close" don't clash between
// tiles.
void strip_tile(AppState& app, std::size_t i, StripFrame& sf, Frame& frame) {
    const FrameInput& in = frame.input();
    PhotoEntry& p = app.photos[i];
    ImGui::PushID(static_cast<int>(i));
    float w = ImGui::GetContentRegionAvail().x;
    ImVec2 top_left = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("tile", ImVec2(w, 156), ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
    ImGui::SetItemAllowOverlap();  // the close button sits on top
    bool hovered = ImGui::IsItemHovered();
    // Asks for both ImGui's release over this tile and the frame input's own click, so a release
    // alone doesn't select.
    bool released_left = hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Left) && in.button(MouseButton::Primary).clicked;
    bool released_right = hovered && ImGui::IsMouseReleased(ImGuiMouseButton_Right);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 a(top_left.x + 2, top_left.y + 2), b(top_left.x + w - 2, top_left.y + 156 - 2);
    ImU32 fill = p.selected ? IM_COL32(84, 66, 40, 255) : hovered ? IM_COL32(48, 48, 48, 255) : IM_COL32(40, 40, 40, 255);
    dl->AddRectFilled(a, b, fill, 5.0f);
    if (app.current == i) dl->AddRect(a, b, rgb(kAccent), 5.0f, 0, 1.5f);
    // A missing preview, or one of another type, gives null and the tile stays without a picture.
    // The size checks also prevent a division by zero.
    if (auto* prev = dynamic_cast<PreviewImage*>(p.preview.get()); prev && prev->width && prev->height) {
        // Fits the picture into the tile's width less 16 and a height of 112, keeping its shape.
        // In a 200 wide tile a 300 by 200 preview gets min(0.613, 0.56), so it is drawn 168 by
        // 112.
        float scale = std::min((w - 16) / prev->width, 112.0f / prev->height);
        float tw = prev->width * scale, th = prev->height * scale;
        ImVec2 c(top_left.x + w / 2, top_left.y + 62);
        dl->AddImage(reinterpret_cast<ImTextureID>(prev->id), ImVec2(c.x - tw / 2, c.y - th / 2), ImVec2(c.x + tw / 2, c.y + th / 2));
    }
    float bottom = top_left.y + 156;
    ImFont* font = frame.fonts().get(12.0f);
    if (!font) font = ImGui::GetFont();
    ImFont* small = frame.fonts().get(11.0f);
    if (!small) small = font;
    dl->AddText(font, 12.0f, ImVec2(top_left.x + 10, bottom - 27 - 6), IM_COL32(225, 225, 225, 255), p.paths.name.c_str());
    TileState st = tile_state(p);
    dl->AddText(small, 11.0f, ImVec2(top_left.x + 10, bottom - 13 - 5.5f), rgb(st.color), st.text.c_str());

    bool close_clicked = false;
    if (hovered) {
        ImVec2 cc(top_left.x + w - 16, top_left.y + 16);
        ImGui::SetCursorScreenPos(ImVec2(cc.x - 11, cc.y - 11));
        ImGui::PushID("close");
        close_clicked = ImGui::InvisibleButton("x", ImVec2(22, 22));
        bool over = ImGui::IsItemHovered();
        ImGui::PopID();
        tooltip("Close. The photo and its lights stay on your disk.");
        dl->AddCircleFilled(cc, 9, over ? rgb(kProblem) : IM_COL32(0, 0, 0, 190));
        dl->AddLine(ImVec2(cc.x - 3.5f, cc.y - 3.5f), ImVec2(cc.x + 3.5f, cc.y + 3.5f), IM_COL32_WHITE, 1.6f);
        dl->AddLine(ImVec2(cc.x - 3.5f, cc.y + 3.5f), ImVec2(cc.x + 3.5f, cc.y - 3.5f), IM_COL32_WHITE, 1.6f);
        // The close button moved the layout cursor up into the tile. Without putting it back, the
        // next tile would begin inside this one.
        ImGui::SetCursorScreenPos(ImVec2(top_left.x, top_left.y + 156));
        ImGui::Dummy(ImVec2(0, 0));
    }
    // The cross lies on the tile, so closing takes precedence and the same click doesn't also
    // select the photo.
    if (close_clicked) {
        sf.close = i;
    } else if (released_left) {
        sf.click = std::make_pair(i, in.modifiers);
    }
    char id[32];
    // Must be spelled as in strip_menu_popup, or the popup opened here is never found there.
    std::snprintf(id, sizeof id, "strip_menu_%zu", i);
    ImGui::PopID();
    // The menu lives outside the tile's id scope, where strip_menu_popup looks for it.
    if (released_right) {
        // A right click outside the selection selects that photo alone; inside it the selection is
        // kept, so the menu can serve several photos.
        if (!p.selected) sf.action = StripAction{StripCode::SelectOnly, {i}};
        ImGui::OpenPopup(id);
    }
    strip_menu_popup(app, i, sf);
}

}  // namespace

void photo_strip(AppState& app, Frame& frame) {
    ImGui::Dummy(ImVec2(0, 6));
    std::vector<std::size_t> need = photos_needing_maps(app.photos);
    if (!need.empty()) {
        // True when the one photo lacking maps is the current one; the denoise menu and the
        // translucency note are then left out here.
        bool only_current = need.size() == 1 && app.current == need.front();
        if (!only_current) {
            (void)denoise_menu(app, need);
            translucency_note();
        }
        // Price, label and click all use the same list, so the button makes maps for the photos it
        // has counted.
        uint32_t price = maps_price(app.photos, need, app.cost_fn());
        std::string label = make_maps_label(need.size(), price);
        if (ImGui::Button(label.c_str(), ImVec2(ImGui::GetContentRegionAvail().x, 42))) make_maps(app, need);
        tooltip(kMakeMapsTip);
    }
    std::string header = strip_header(app.photos);
    if (!header.empty()) ImGui::TextUnformatted(header.c_str());

    StripFrame sf;
    ImGui::BeginChild("strip_list", ImVec2(0, 0), false);
    for (std::size_t i : open_photo_indices(app.photos)) strip_tile(app, i, sf, frame);
    ImGui::EndChild();

    // The tiles are all drawn by now, so the list may change. A close and a click are never both
    // carried out in one frame.
    if (sf.close) {
        close_photos(app, {*sf.close});
    } else if (sf.click) {
        const Modifiers& m = sf.click->second;
        // Command and Ctrl mean the same here.
        apply_tile_click(app, sf.click->first, m.shift, m.command || m.ctrl);
    }
    if (sf.action)
        apply_strip_action(app, *sf.action, [&](const std::vector<std::size_t>& list) { make_maps(app, list); });
}

}  // namespace qm
