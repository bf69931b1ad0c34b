// The browser's central area: the large view, a message, or the folder tiles and photo cells in
// one scroll area, only those on screen built; clicks become selection, focus and navigation.
#include <algorithm>
#include <cmath>

#include <imgui.h>

#include "browser/screen.h"
#include "browser/grid.h"
#include "browser/sort.h"
#include "browser/texts.h"
#include "browser/screen_ui.h"
#include "browser/draw_helpers.h"
#include "model/paths.h"
#include "model/working_copy.h"
#include "platform/os/text.h"

namespace qm {

using namespace bui;

namespace {

// What the scroll area's contents report back for this frame.
struct ClickRecord {
    std::optional<fs::path> open_folder;
    std::optional<fs::path> focus_folder;
    // The number is a position in s.visible, not in s.items.
    std::optional<std::pair<size_t, SelectModifiers>> clicked;
    bool double_click = false;
    CellRange core;
};

// Decides both the text of a cell without a preview and whether a double-click may open the photo.
// The listing also takes files that is_raw_file accepts, so a listed photo can fail this test.
bool opens_as_photo(const fs::path& p) {
    return is_picture_file(p) || text::ascii_lower(p.extension().string()) == ".cr3";
}

// Null when nothing has the focus or the focused photo is no longer listed. The pointer refers
// into s.items and must not outlive a change to it.
const BrowserItem* focused_item(const BrowserState& s) {
    if (!s.focused) return nullptr;
    auto it = s.by_path.find(path_key(*s.focused));
    return it == s.by_path.end() ? nullptr : &s.items[it->second];
}

void draw_image_fit(ImDrawList* dl, const BrowserTexture& t, ImVec2 a, ImVec2 b, ImU32 tint) {
    if (t.width == 0 || t.height == 0) return;
    const float w = static_cast<float>(t.width), h = static_cast<float>(t.height);
    // The smaller ratio fits the whole image without distortion: 300 x 200 in a 150 x 150 box is
    // scaled by 0.5 to 150 x 100 and centred. The size check above prevents a division by zero.
    const float sc = std::min((b.x - a.x) / w, (b.y - a.y) / h);
    const float cx = (a.x + b.x) / 2, cy = (a.y + b.y) / 2;
    dl->AddImage(tex_id(t), ImVec2(cx - w * sc / 2, cy - h * sc / 2), ImVec2(cx + w * sc / 2, cy + h * sc / 2),
                 ImVec2(0, 0), ImVec2(1, 1), tint);
}

void large_view(BrowserState& s, BrowserFrame& f) {
    const ImVec2 size = ImGui::GetContentRegionAvail();
    const ImVec2 a = ImGui::GetCursorScreenPos();
    // ImGui asserts on an invisible button of zero size, hence the minimum of 1.
    ImGui::InvisibleButton("browse large", ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
    const bool clicked = item_clicked(f.in);
    const ImVec2 b(a.x + size.x, a.y + size.y);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, b, IM_COL32(18, 18, 18, 255));
    // The large image is used once its texture exists; until then the focused photo's thumbnail
    // stands in, scaled up to the area. With neither, only the dark background is drawn.
    std::optional<BrowserTexture> tex;
    if (s.large_image && s.large_image->second) tex = s.large_image->second;
    else if (const BrowserItem* it = focused_item(s))
        if (const thumb::Ready* r = std::get_if<thumb::Ready>(&it->texture)) tex = r->texture;
    if (tex) draw_image_fit(dl, *tex, a, b, IM_COL32_WHITE);
    if (clicked) s.large_open = false;
}

void centred_text(ImDrawList* dl, ImFont* font, float size, ImVec2 a, ImVec2 b, ImU32 col, const std::string& t) {
    const ImVec2 ts = text_size(font, size, t);
    draw_text(dl, font, size, ImVec2((a.x + b.x - ts.x) / 2, (a.y + b.y - ts.y) / 2), col, t);
}

// The index k is the tile's place on screen and shown[k] its place in s.folders. Clicks are only
// noted in rec, as copies of the path, so that s.folders isn't changed while this loop walks it.
void folder_tiles(BrowserState& s, BrowserFrame& f, const GridLayout& g, const std::vector<size_t>& shown,
                  ImVec2 o, ClickRecord& rec) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImFont* font = font_at(f, 13.5f);
    for (size_t k = 0; k < shown.size(); ++k) {
        const Place& folder = s.folders[shown[k]];
        Rect r = folder_tile_rect(g, k);
        const ImVec2 a(o.x + r.x0, o.y + r.y0), b(o.x + r.x1, o.y + r.y1);
        if (!ImGui::IsRectVisible(a, b)) continue;
        ImGui::SetCursorScreenPos(a);
        // Every tile uses the same button label, so the path key keeps their ImGui IDs apart and
        // ties a press to the folder rather than to its place.
        ImGui::PushID(path_key(folder.path).c_str());
        ImGui::InvisibleButton("browse folder", ImVec2(b.x - a.x, b.y - a.y));
        ImGui::PopID();
        if (item_clicked(f.in)) {
            if (f.in.button(MouseButton::Primary).double_clicked)
                rec.open_folder = folder.path;
            else
                rec.focus_folder = folder.path;
        }
        const bool focused = s.focused_folder && paths_equal(*s.focused_folder, folder.path);
        // IsItemHovered refers to the last item submitted, so nothing else may be submitted
        // between the button and this line.
        const ImU32 fill = focused ? IM_COL32(84, 66, 40, 255)
                           : ImGui::IsItemHovered() ? IM_COL32(52, 52, 52, 255)
                                                    : IM_COL32(42, 42, 42, 255);
        hover("Double-click to open");
        dl->PushClipRect(a, b, true);
        dl->AddRectFilled(a, b, fill, 5);
        const float mid = (a.y + b.y) / 2;
        dl->AddRectFilled(ImVec2(a.x + 12, mid - 11.5f), ImVec2(a.x + 23, mid - 3.5f), IM_COL32(196, 148, 74, 255), 2);
        dl->AddRectFilled(ImVec2(a.x + 12, mid - 7.5f), ImVec2(a.x + 36, mid + 9.5f), IM_COL32(226, 174, 92, 255), 2);
        // The 54 is the 46 before the text plus 8 kept free at the right edge.
        const std::string label = ellipsize(font, 13.5f, folder.label, b.x - a.x - 54);
        const ImVec2 ts = text_size(font, 13.5f, label);
        draw_text(dl, font, 13.5f, ImVec2(a.x + 46, mid - ts.y / 2), IM_COL32(228, 228, 228, 255), label);
        dl->PopClipRect();
    }
}

// Draws the cell at position i of s.visible and notes its clicks. From the bottom edge up, 46
// units are kept for text: the name is centred at 32, the stars or the rejected mark at 14, and
// the image area ends at 46.
void photo_cell(BrowserState& s, BrowserFrame& f, const GridLayout& g, size_t i, ImVec2 o, ClickRecord& rec) {
    BrowserItem& item = s.items[s.visible[i]];
    Rect r = photo_cell_rect(g, i);
    const ImVec2 a(o.x + r.x0, o.y + r.y0), b(o.x + r.x1, o.y + r.y1);  // the rectangle counts the folder block
    ImGui::SetCursorScreenPos(a);
    ImGui::PushID(path_key(item.path).c_str());
    ImGui::InvisibleButton("browse", ImVec2(std::max(b.x - a.x, 1.0f), std::max(b.y - a.y, 1.0f)));
    ImGui::PopID();
    const Modifiers mods = f.in.modifiers;
    if (item_clicked(f.in)) {
        // A double-click with a modifier held counts as a plain click for selection. One without
        // also sets clicked below, so grid selects the photo before it looks for something to
        // open.
        if (f.in.button(MouseButton::Primary).double_clicked && !mods.any()) rec.double_click = true;
        rec.clicked = std::make_pair(i, SelectModifiers{mods.shift, mods.command});
    }
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRect(a, b, true);
    const ImU32 fill = item.selected ? IM_COL32(84, 66, 40, 255)
                       : hovered     ? IM_COL32(48, 48, 48, 255)
                                     : IM_COL32(40, 40, 40, 255);
    dl->AddRectFilled(a, b, fill, 5);
    if (s.focused && *s.focused == item.path) dl->AddRect(a, b, kAccent, 5, 0, 1.5f);

    // Null until the details have been read, and also when reading failed; the cell then shows no
    // stars, label or rejected mark.
    const infostate::Read* read = std::get_if<infostate::Read>(&item.info);
    const ImVec2 ia(a.x + 6, a.y + 6), ib(b.x - 6, b.y - 46);
    if (const thumb::Ready* t = std::get_if<thumb::Ready>(&item.texture)) {
        // A negative star count marks a rejected photo, whose image is darkened by the tint.
        const bool rejected = read && read->info.stars < 0;
        draw_image_fit(dl, t->texture, ia, ib, rejected ? IM_COL32(90, 90, 90, 255) : IM_COL32_WHITE);
    } else {
        // NoPreview means an attempt ended without a picture. The other states reaching this
        // branch are still waiting and get the placeholder.
        const char* text = std::holds_alternative<thumb::NoPreview>(item.texture)
                               ? (opens_as_photo(item.path) ? "No preview" : "Not supported yet")
                               : "\xE2\x80\xA6";
        centred_text(dl, font_at(f, 12), 12, ia, ib, IM_COL32(150, 150, 150, 255), text);
    }

    ImFont* name_font = font_at(f, 12.5f);
    const float name_h = text_size(name_font, 12.5f, item.name).y;
    draw_text(dl, name_font, 12.5f, ImVec2(a.x + 9, b.y - 32 - name_h / 2), IM_COL32(225, 225, 225, 255), item.name);
    if (item.has_maps) {
        std::string t = item.lights == 0 ? std::string("maps") : counted(item.lights, "light");
        ImFont* mf = font_at(f, 10.5f);
        const ImVec2 ts = text_size(mf, 10.5f, t);
        draw_text(dl, mf, 10.5f, ImVec2(b.x - 9 - ts.x, b.y - 32 - ts.y / 2), kAccent, t);
    }
    if (read) {
        const PhotoInfo& p = read->info;
        if (p.stars < 0) {
            ImFont* rf = font_at(f, 11);
            const ImVec2 ts = text_size(rf, 11, "Rejected");
            draw_text(dl, rf, 11, ImVec2(a.x + 9, b.y - 14 - ts.y / 2), kError, "Rejected");
        } else {
            for (int j = 0; j < p.stars; ++j)
                for (const auto& shape : star_shapes(a.x + 14 + 13.0f * j, b.y - 14, 5.5f)) {
                    ImVec2 pts[4];
                    for (int k = 0; k < 4; ++k) pts[k] = ImVec2(shape[k].first, shape[k].second);
                    dl->AddConvexPolyFilled(pts, 4, kAccent);
                }
        }
        if (!p.label.empty()) {
            ImFont* lf = font_at(f, 10.5f);
            const ImVec2 ts = text_size(lf, 10.5f, p.label);
            ImU32 col = IM_COL32(200, 200, 200, 255);
            // A label that label_index doesn't know keeps the grey set above and still shows its
            // text.
            if (std::optional<size_t> li = label_index(p.label)) {
                const auto& c = label_colors[*li].rgba;
                col = IM_COL32(c[0], c[1], c[2], c[3]);
            }
            // The badge is as wide as its text plus 12 and grows leftwards from a fixed right
            // edge.
            const ImVec2 ca(b.x - 7 - (ts.x + 12), b.y - 22), cb(b.x - 7, b.y - 6);
            dl->AddRectFilled(ca, cb, col, 8);
            centred_text(dl, lf, 10.5f, ca, cb, IM_COL32(0, 0, 0, 255), p.label);
        }
    }
    dl->PopClipRect();
}

// The scroll area's contents.
void photo_grid(BrowserState& s, BrowserFrame& f, const GridLayout& g, const std::vector<size_t>& shown,
                ClickRecord& rec) {
    // Taken before any item moves the cursor. It already includes the scroll offset, so adding a
    // content rectangle to it gives screen coordinates.
    const ImVec2 o = ImGui::GetCursorScreenPos();
    folder_tiles(s, f, g, shown, o, rec);

    const float view_top = ImGui::GetScrollY();
    const float view_h = ImGui::GetWindowHeight();
    const bool scroll = s.scroll_to_focus;
    // Cleared even when no scrolling follows, so a focused photo that is filtered out doesn't pull
    // the view later when it reappears.
    s.scroll_to_focus = false;
    if (scroll && s.focused) {
        auto it = s.by_path.find(path_key(*s.focused));
        if (it != s.by_path.end()) {
            auto pos = std::find(s.visible.begin(), s.visible.end(), it->second);
            if (pos != s.visible.end()) {
                const size_t p = static_cast<size_t>(pos - s.visible.begin());
                const float y0 = g.folder_block + static_cast<float>(p / g.columns) * g.cell_h, y1 = y0 + g.cell_h;
                // Scrolls just far enough to show the whole cell, and not at all if it is already
                // in view. With a view from 0 to 500 and a cell from 400 to 600, the new offset is
                // 100. ImGui applies it in the next frame, so this frame still draws the range at
                // view_top.
                if (y0 < view_top)
                    ImGui::SetScrollY(y0);
                else if (y1 > view_top + view_h)
                    ImGui::SetScrollY(y1 - view_h);
            }
        }
    }

    const size_t n = s.visible.size();
    rec.core = cells_in_view(g, n, view_top, view_top + view_h);
    for (size_t i = rec.core.first; i < rec.core.last; ++i) photo_cell(s, f, g, i, o, rec);

    // The whole grid's height, so the scroll bar covers it.
    ImGui::SetCursorScreenPos(o);
    ImGui::Dummy(ImVec2(std::max(g.inner, 1.0f), std::max(g.content_height(), 1.0f)));
}

// Lays out, draws, then acts. Clicks take effect only after EndChild, because opening a folder or
// selecting may change the lists that the drawing loops index.
void grid(bool& open_request, BrowserState& s, BrowserView& view, BrowserFrame& f) {
    const std::vector<size_t> shown = visible_folders(s);
    const GridLayout g =
        grid_layout(ImGui::GetContentRegionAvail().x, s.settings.size, s.visible.size(), shown.size());
    view.photo_columns = g.columns;
    view.folder_columns = g.folder_columns;

    ClickRecord rec;
    ImGui::BeginChild("browse grid", ImVec2(0, 0), false);
    photo_grid(s, f, g, shown, rec);
    ImGui::EndChild();

    // Opening a folder ends the frame's work here, since the recorded positions and range belong
    // to the folder being left.
    if (rec.open_folder) {
        browse_to(s, *rec.open_folder);
        return;
    }
    if (rec.clicked) select_item(s, rec.clicked->first, rec.clicked->second);
    if (rec.focus_folder) {
        s.focused_folder = rec.focus_folder;
        // Focusing a folder drops the photo selection, so a folder and photos aren't marked
        // together by this click.
        for (BrowserItem& it : s.items) it.selected = false;
    }
    queue_thumbnails(s, rec.core, g.columns);
    // Runs after select_item, as it reads the selection that the double-click has just made. One
    // selected photo that can be opened is enough.
    if (rec.double_click)
        for (size_t i : s.visible)
            if (s.items[i].selected && opens_as_photo(s.items[i].path)) {
                open_request = true;
                break;
            }
}

}  // namespace

// Only the grid can set open_request, and nothing here resets it, so the caller has to clear it.
void browse_area(bool& open_request, BrowserState& s, BrowserView& view, BrowserFrame& f) {
    BrowseContent c = browse_content(s);
    if (std::holds_alternative<BrowseLarge>(c))
        large_view(s, f);
    else if (const BrowseMessage* m = std::get_if<BrowseMessage>(&c))
        message_block(m->text, s, f);
    else
        grid(open_request, s, view, f);
}

}  // namespace qm
