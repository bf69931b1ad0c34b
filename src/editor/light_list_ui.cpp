// The light list drawn with ImGui: header, add-light menu, rows with switches, dots, names and
// buttons, context menus, renaming in place, and drag and drop.
#include "editor/panels_ui.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include "editor/light_list.h"
#include "model/presets.h"
#include "model/tree.h"
#include "editor/sliders_ui.h"
#include "platform/window/cursors.h"
#include "platform/window/ui_layout.h"

namespace qm {

namespace {

// Draws one photo's light list every frame and turns what the user does there into changes of that
// photo's Edit. light_list runs it: header and add button first, then a snapshot of rows built
// from the tree, of which the visible ones are drawn. The row widgets leave the tree alone and
// write into one shared ListAction, which is applied after the loop, so the snapshot stays valid
// while rows are drawn. The name box and the header are the exceptions and write to the Edit at
// once. A drag, a rename and the placing of a light last over several frames, so they live in the
// Workspace and EditorMemory.
ImU32 rgba(const std::array<uint8_t, 4>& c) { return IM_COL32(c[0], c[1], c[2], c[3]); }

void lights_header(Workspace& s, Edit& edit, std::size_t photo) {
    ImGui::AlignTextToFramePadding();
    bool all_on = !edit.off;
    ImGui::BeginDisabled(edit.lights.empty());
    // The box shows the opposite of edit.off and writes only that flag, so the lights' own
    // switches come back unchanged.
    if (checkbox("##all", &all_on)) edit.off = !all_on;
    hover_text("All lights on or off. Each light and group remembers its own switch.");
    ImGui::EndDisabled();
    ImGui::SameLine();
    strong_text("Lights");
    if (edit.off) {
        ImGui::SameLine();
        ImGui::PushStyleColor(ImGuiCol_Text, kOrange);
        ImGui::TextUnformatted("all off");
        ImGui::PopStyleColor();
    }
    ImGui::SameLine();
    float w = ImGui::CalcTextSize("New group").x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SetCursorPosX(right_aligned_x(w));
    if (ImGui::Button("New group")) {
        // This runs before light_list builds its rows, so the new group can have its row, with the
        // name box open, in this same frame.
        uint32_t g = add_group(edit);
        s.renaming = Renaming{photo, g, RenameState::Starting};
    }
    hover_text("Or drag one light onto another");
}

void add_light_menu(Workspace& s) {
    const auto& list = presets();
    // The names start at the left, after the room the spaces leave for the dot.
    ImGui::PushStyleVar(ImGuiStyleVar_ButtonTextAlign, ImVec2(0.0f, 0.5f));
    for (std::size_t i = 0; i < list.size(); ++i) {
        const Preset& p = list[i];
        // The index serves as the id, so two presets with the same name remain separate buttons.
        ImGui::PushID(static_cast<int>(i));
        // Taken before the button moves the cursor on. The dot is painted after the button, 14
        // points in and 12 down, which is the middle of its 24-point height.
        ImVec2 at = ImGui::GetCursorScreenPos();
        float width = std::max(ImGui::GetContentRegionAvail().x, 160.0f);
        bool clicked = ImGui::Button(("       " + p.light.name).c_str(), ImVec2(width, 24));
        hover_text(p.description);
        if (ImGui::IsItemVisible()) {
            auto c = light_screen_color(p.light, p.light.on);
            ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 14, at.y + 12), 6, IM_COL32(c[0], c[1], c[2], 255));
        }
        // Choosing a preset adds no light yet. It records which one and turns on placing, which
        // also changes add_light_button to its cancel form.
        if (clicked) {
            s.preset_index = i;
            s.placing = true;
            s.view_mode = 0;
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
}

void add_light_button(Workspace& s) {
    const auto& list = presets();
    float width = ImGui::GetContentRegionAvail().x;
    if (!s.placing) {
        if (ImGui::Button("+ Add light", ImVec2(width, 28))) ImGui::OpenPopup("add light");
        // The menu drops down under the button, as wide as it.
        ImGui::SetNextWindowPos(ImVec2(ImGui::GetItemRectMin().x, ImGui::GetItemRectMax().y));
        // The button's width is the lower limit only, so the menu may still grow wider or taller.
        ImGui::SetNextWindowSizeConstraints(ImVec2(width, 0), ImVec2(FLT_MAX, FLT_MAX));
    } else {
        // A stored index past the end falls back to the last preset. This counts on the preset
        // table having at least one entry.
        std::size_t i = std::min(s.preset_index, list.size() - 1);
        ImGui::PushStyleColor(ImGuiCol_Button, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
        std::string label = with_id(add_light_label(true, list[i].light.name), "add light button");
        if (ImGui::Button(label.c_str(), ImVec2(width, 28))) s.placing = false;
        ImGui::PopStyleColor();
        hover_text("Click here again, or press Esc, to cancel");
    }
    // Called in both branches and at the same id level as OpenPopup, or the popup would not be
    // found. While the menu is closed, BeginPopup also uses up the position and size limits set
    // above, so they do not reach another window.
    if (ImGui::BeginPopup("add light")) {
        add_light_menu(s);
        ImGui::EndPopup();
    }
}

void menu_item(ListAction& action, const ListRow& row, const char* label, ListCode code) {
    if (ImGui::Button(label, ImVec2(std::max(ImGui::GetContentRegionAvail().x, 160.0f), 0))) {
        // A group has no light index, so 0 stands in for it and the id tells which entry is meant.
        action = ListAction{code, false, row.light_index.value_or(0), row.id};
        ImGui::CloseCurrentPopup();
    }
}

void row_menu(ListAction& action, const ListRow& row) {
    menu_item(action, row, "Duplicate", ListCode::DuplicateItem);
    menu_item(action, row, "Rename", ListCode::StartRename);
    menu_item(action, row, "Put in a new group", ListCode::PutInNewGroup);
    if (row.parent) menu_item(action, row, "Move out of the group", ListCode::MoveOut);
    if (row.is_group) menu_item(action, row, "Ungroup", ListCode::UngroupItem);
    ImGui::Separator();
    menu_item(action, row, row.is_group ? "Remove the group and its lights" : "Remove", ListCode::RemoveItem);
}

// The name box; every keystroke changes the light's or group's name itself.
void name_box(Workspace& s, EditorMemory& mem, const FrameInput& in, Edit& edit, const ListRow& row, float width) {
    // Lights and groups are looked up by the same id, lights first. The pointer goes into the
    // Edit's own storage, so it must not be kept beyond this call. When neither holds the id,
    // nothing is drawn and the renaming state stays as it is.
    std::string* name = nullptr;
    for (Light& l : edit.lights)
        if (l.id == row.id) {
            name = &l.name;
            break;
        }
    if (!name)
        if (Group* g = find_group(edit.tree, row.id)) name = &g->name;
    if (!name) return;
    ImGui::SetNextItemWidth(std::max(width, 30.0f));
    ImGuiID seen_id = ImGui::GetID("name seen");
    ImGuiStorage* store = ImGui::GetStateStorage();
    ImGuiIO& io = ImGui::GetIO();
    EditorMemory::NameBox& nb = mem.name_box;
    // Runs once per rename. The focus request applies to the next widget, so no other widget may
    // come between it and the InputText. The original name is kept for Esc, since typing
    // overwrites the stored one.
    if (s.renaming.state == RenameState::Starting) {
        ImGui::SetKeyboardFocusHere();
        store->SetInt(seen_id, 0);
        s.renaming.state = RenameState::Editing;
        nb = EditorMemory::NameBox{};
        nb.original = *name;
    }
    // ImGui reads no input until the box has been active for a frame. What was typed while it
    // took the focus is handed to it in the first frame it reads, and an Enter, Esc or click
    // elsewhere meanwhile closes it right after.
    const ImGuiID box_id = ImGui::GetID("##name");
    const bool box_reads = ImGui::GetActiveID() == box_id && !ImGui::GetCurrentContext()->ActiveIdIsJustActivated;
    ImVector<ImWchar>& queue = io.InputQueueCharacters;
    if (!box_reads) {
        nb.typed.insert(nb.typed.end(), queue.begin(), queue.end());
        ImVec2 p = ImGui::GetCursorScreenPos();
        ImVec2 q(p.x + std::max(width, 30.0f), p.y + ImGui::GetFrameHeight());
        const ButtonState& b = in.button(MouseButton::Primary);
        bool outside = b.pressed && !(b.press_pos.x >= p.x && b.press_pos.x < q.x && b.press_pos.y >= p.y && b.press_pos.y < q.y);
        if (in.key_pressed(Key::Enter) || outside) nb.close = NameBoxClose::Keep;
        // Tested last, so Esc wins over an Enter or an outside click in the same frame.
        if (in.key_pressed(Key::Escape)) nb.close = NameBoxClose::Revert;
    } else if (!nb.typed.empty()) {
        std::vector<ImWchar> all = std::move(nb.typed);
        // A moved-from vector has no promised content. Clearing it makes sure the same characters
        // are not handed over again in the next frame.
        nb.typed.clear();
        all.insert(all.end(), queue.begin(), queue.end());
        // The queue is rebuilt to keep the typing order: with "a" and "b" held back and "c"
        // arriving now, the box reads a, b, c.
        queue.resize(0);
        for (ImWchar c : all) queue.push_back(c);
    }
    const std::string given = to_box(*name, nb.marks);
    std::string box = given;
    ImGui::InputText("##name", &box, ImGuiInputTextFlags_AutoSelectAll);
    bool active = ImGui::IsItemActive();
    // Unchanged, the name keeps its bytes (characters the box cannot hold included).
    if (box != given) *name = from_box(box, nb.marks);
    // Comes after the InputText, so characters typed before an early Enter are already in the
    // name. Reverting comes after the write above for the same reason: it has to have the last
    // word.
    if (box_reads && nb.close != NameBoxClose::None) {
        if (nb.close == NameBoxClose::Revert) *name = nb.original;
        ImGui::ClearActiveID();
        active = false;
    }
    // 1000 marks a box that has been active, and losing the focus after that ends the rename at
    // once. Before that, a few frames without focus are allowed while ImGui hands it over: the
    // count goes 1, 2, 3, and the fourth such frame gives up.
    int seen = store->GetInt(seen_id, 0);
    if (active) {
        store->SetInt(seen_id, 1000);
    } else if (seen >= 1000 || ++seen > 3) {
        // Enter, Esc or a click elsewhere took the focus away.
        s.renaming.state = RenameState::Idle;
        nb = EditorMemory::NameBox{};
    } else {
        store->SetInt(seen_id, seen);
    }
}

void row_buttons(ListAction& action, const ListRow& row, bool narrow) {
    const ImGuiStyle& st = ImGui::GetStyle();
    auto bw = [&](const char* t) { return ImGui::CalcTextSize(t).x + st.FramePadding.x * 2; };
    bool ungroup = row.is_group && !narrow;
    // Measured before drawing so that the buttons end at the right edge: three buttons have two
    // gaps between them, two buttons have one.
    float total = bw("\xC3\x97") + bw("Duplicate") + st.ItemSpacing.x * (ungroup ? 2 : 1) + (ungroup ? bw("Ungroup") : 0);
    ImGui::SetCursorPosX(right_aligned_x(total));
    // light_index stays 0 here even on a light's row, while the context menu passes the real
    // index. Duplicate and Remove therefore have to be carried out by id.
    if (ImGui::SmallButton("Duplicate")) action = ListAction{ListCode::DuplicateItem, false, 0, row.id};
    if (ungroup) {
        ImGui::SameLine();
        if (ImGui::SmallButton("Ungroup")) action = ListAction{ListCode::UngroupItem, false, 0, row.id};
        hover_text("Remove the group but keep its lights");
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("\xC3\x97")) action = ListAction{ListCode::RemoveItem, false, 0, row.id};
    hover_text(row.is_group ? "Remove the group and its lights. Ungroup keeps the lights." : "Remove");
}

void list_row(Workspace& s, EditorMemory& mem, const FrameInput& in, Edit& edit, std::size_t photo, const ListRow& row,
              ListAction& action) {
    ImGuiStyle& st = ImGui::GetStyle();
    // Popped at both exits, the early return for renaming and the end of the function. A new
    // return needs its own pop.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(5, st.ItemSpacing.y));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (row.is_group) {
        ImVec2 p = ImGui::GetCursorScreenPos();
        if (ImGui::InvisibleButton("open", ImVec2(12, 18))) action = ListAction{ListCode::ToggleOpen, false, 0, row.id};
        ImVec2 c(p.x + 6, p.y + 9);
        ImU32 grey = IM_COL32(170, 170, 170, 255);
        if (row.collapsed)
            dl->AddTriangleFilled(ImVec2(c.x - 3, c.y - 5), ImVec2(c.x + 4, c.y), ImVec2(c.x - 3, c.y + 5), grey);
        else
            dl->AddTriangleFilled(ImVec2(c.x - 5, c.y - 3), ImVec2(c.x + 5, c.y - 3), ImVec2(c.x, c.y + 4), grey);
        ImGui::SameLine();
    }
    // A copy, because the checkbox must not change the row. The new value travels in the action.
    bool on = row.on;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 2));
    if (checkbox("##on", &on)) action = ListAction{ListCode::SetOn, on, row.light_index.value_or(0), row.id};
    ImGui::PopStyleVar();
    hover_text(row.is_group ? "The whole group on or off" : "On / off");
    ImGui::SameLine();
    if (!row.is_group) {
        ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(12, 12));
        if (ImGui::IsItemVisible()) dl->AddCircleFilled(ImVec2(p.x + 6, p.y + 6), 6, rgba(row.color));
        ImGui::SameLine();
    }
    float avail = ImGui::GetContentRegionAvail().x;
    bool narrow = row.is_group && avail < 240;
    // Leaves room for the buttons: 152 points with Ungroup, 88 without. A group with 300 points
    // gets a 148-point name; with 200 it is narrow, loses the Ungroup button (its context menu
    // still has it) and gets 112. The name never goes below 30.
    float name_w = std::max(avail - (row.is_group && !narrow ? 152.0f : 88.0f), 30.0f);
    if (s.renaming.state != RenameState::Idle && s.renaming.photo == photo && s.renaming.id == row.id) {
        name_box(s, mem, in, edit, row, avail);
        ImGui::PopStyleVar();
        return;
    }
    std::string label = row_label(row);
    ImVec2 p = ImGui::GetCursorScreenPos();
    // Reserves the name's space and takes the hover, since the text below is only painted and is
    // no widget itself.
    ImGui::Dummy(ImVec2(name_w, 18));
    bool hovered = ImGui::IsItemHovered();
    ImGui::PushStyleColor(ImGuiCol_Text, row.shining ? IM_COL32(225, 225, 225, 255) : IM_COL32(130, 130, 130, 255));
    ImVec2 text_size = ImGui::CalcTextSize(label.c_str());
    float ty = p.y + (18 - text_size.y) / 2;
    // The end is given: without it ImGui hides whatever follows "##" in the name.
    ImGui::RenderTextEllipsis(dl, ImVec2(p.x, ty), ImVec2(p.x + name_w, ty + text_size.y), p.x + name_w, p.x + name_w,
                              label.c_str(), label.c_str() + label.size(), &text_size);
    ImGui::PopStyleColor();
    // Shown only when the name was cut short. The "%s" keeps a percent sign in a name from being
    // read as a format.
    if (hovered && text_size.x > name_w) ImGui::SetTooltip("%s", label.c_str());
    ImGui::SameLine();
    row_buttons(action, row, narrow);
    ImGui::PopStyleVar();
}

// Drag and drop after the rows.
void drag_and_drop(Workspace& s, Edit& edit, std::size_t photo, const FrameInput& in, const std::vector<ListRow>& rows,
                   const std::vector<Area>& rects) {
    if (!s.list_drag) return;
    // The drag remembers its photo, and an id means nothing in another photo's tree, so changing
    // photos cancels it.
    if (s.list_drag->first != photo) {
        s.list_drag.reset();
        return;
    }
    if (in.key_pressed(Key::Escape)) {
        s.list_drag.reset();
        return;
    }
    // Without a pointer position the drag is neither drawn nor finished; it waits for a later
    // frame.
    if (!in.pointer) return;
    uint32_t dragged = s.list_drag->second;
    auto target = drop_target(in.pointer->x, in.pointer->y, rows, rects);
    // Dropped before both the drawing and the release, so a refused place shows no indicator and
    // receives nothing.
    if (target && drop_refused(edit, dragged, *target)) target.reset();
    if (in.any_button_down()) {
        ImGui::SetMouseCursor(kCursorGrabbing);
        ImDrawList* fg = ImGui::GetForegroundDrawList();
        if (target) {
            // Into outlines the target row. The other places draw a line starting at the target's
            // level: with the first row's left edge at 100, level 2 starts at 100 + 4 + 32 = 136.
            // Reading rects.front() needs at least one row, which light_list ensures.
            const Area& r = target->indicator;
            if (target->place == DropPlace::Into)
                fg->AddRect(ImVec2(r.x1, r.y1), ImVec2(r.x2, r.y2), kOrange, 4, 0, 2);
            else
                fg->AddLine(ImVec2(level_x(rects.front().x1, target->level), r.y1), ImVec2(r.x2, r.y1), kOrange, 2.5f);
        }
        for (const ListRow& row : rows)
            if (row.id == dragged) {
                ImVec2 ptr = *in.pointer;
                FontScope small(13.0f);
                ImVec2 ts = ImGui::CalcTextSize(row.name.c_str());
                // The text starts 6 points right of and 3 below the box's corner, hence the 12 and
                // 6 added to its size.
                fg->AddRectFilled(ImVec2(ptr.x + 14, ptr.y + 6), ImVec2(ptr.x + 14 + ts.x + 12, ptr.y + 6 + ts.y + 6),
                                  IM_COL32(0, 0, 0, 210), 4);
                fg->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(ptr.x + 20, ptr.y + 9),
                            IM_COL32(255, 255, 255, 255), row.name.c_str());
                break;
            }
        return;
    }
    // No button is down any more, so this is the release. The drag ends here whether or not there
    // is a target.
    s.list_drag.reset();
    if (target) apply_drop(edit, photo, dragged, *target, ListSelection{s.selected_light, s.selected_group, s.collapsed, s.renaming, s.drawing});
}

}  // namespace

void light_list(Workspace& s, EditorMemory& mem, const FrameInput& in, std::size_t photo) {
    if (photo >= s.photos.size()) return;
    Edit& edit = s.photos[photo].edit;
    ImGui::PushID("light list");
    lights_header(s, edit, photo);
    add_light_button(s);

    std::vector<ListRow> rows = build_list_rows(edit, photo, s.collapsed);
    if (rows.empty()) {
        // With no rows left, the dragged entry cannot exist either.
        s.list_drag.reset();
    } else {
        ListAction action;
        std::vector<Area> rects;
        rects.reserve(rows.size());
        auto shown = shown_group(edit, photo, s.selected_light, s.selected_group);
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 1));
        // Every row's place comes from the layout; only the rows on screen are drawn (and the one
        // being renamed, whose text box must stay alive), so a long list costs its visible rows.
        const float pitch = kRowHeight + ImGui::GetStyle().ItemSpacing.y;
        const ImVec2 top = ImGui::GetCursorScreenPos();
        const float w = ImGui::GetContentRegionAvail().x;
        // Every row gets its area, drawn or not, because the drop logic takes rows and areas as
        // parallel lists. With 24-point rows and the spacing of 1 set above, row 3 starts 75
        // points below the top.
        for (std::size_t k = 0; k < rows.size(); ++k) rects.push_back(row_area(top.x, top.y, w, pitch, k));
        ImDrawList* list_dl = ImGui::GetWindowDrawList();
        const RowSpan span =
            visible_rows(top.y, kRowHeight, pitch, rows.size(), list_dl->GetClipRectMin().y, list_dl->GetClipRectMax().y);
        std::vector<std::size_t> drawn;
        for (std::size_t k = span.first; k < span.last; ++k) drawn.push_back(k);
        // The renamed row is added only when it lies outside the span. Drawn twice, its widgets
        // would share ids.
        if (s.renaming.state != RenameState::Idle && s.renaming.photo == photo)
            for (std::size_t k = 0; k < rows.size(); ++k)
                if (rows[k].id == s.renaming.id && (k < span.first || k >= span.last)) drawn.push_back(k);
        for (std::size_t k : drawn) {
            const ListRow& row = rows[k];
            ImGui::PushID("light row");
            // The entry's id, not its position, so an open menu or name box stays with its entry
            // when rows move.
            ImGui::PushID(static_cast<int>(row.id));
            const Area r = rects[k];
            ImGui::SetCursorScreenPos(ImVec2(r.x1, r.y1));
            ImGui::InvisibleButton("row", ImVec2(w, kRowHeight));
            // Lets the switch and buttons drawn over the row take the mouse. It acts on the last
            // item, as do the hover, drag and click tests below, so no other widget may come
            // between.
            ImGui::SetItemAllowOverlap();
            bool hovered = ImGui::IsItemHovered();
            if (ImGui::IsItemActive() && in.button(MouseButton::Primary).drag_started) s.list_drag = GroupKey{photo, row.id};
            // list_row and the context menu write the same action later in this pass, so their
            // choice replaces the row's own click.
            if (item_clicked(in, MouseButton::Primary)) {
                if (in.button(MouseButton::Primary).double_clicked)
                    action = ListAction{ListCode::StartRename, false, 0, row.id};
                else if (row.light_index)
                    action = ListAction{ListCode::SelectLight, false, *row.light_index, row.id};
                else
                    action = ListAction{ListCode::SelectGroup, false, 0, row.id};
            }
            if (ImGui::IsItemHovered() && in.button(MouseButton::Secondary).clicked) ImGui::OpenPopup("row menu");
            // A light is matched by index, a group by the shown group. That can be the group
            // holding the selected light, in which case both rows are highlighted.
            bool selected = row.light_index ? *row.light_index == s.selected_light : (shown && *shown == row.id);
            ImDrawList* dl = ImGui::GetWindowDrawList();
            if (selected)
                dl->AddRectFilled(ImVec2(r.x1, r.y1), ImVec2(r.x2, r.y2), IM_COL32(96, 70, 32, 255), 4);
            else if (hovered)
                dl->AddRectFilled(ImVec2(r.x1, r.y1), ImVec2(r.x2, r.y2), IM_COL32(46, 46, 46, 255), 4);
            else if (row.is_group)
                dl->AddRectFilled(ImVec2(r.x1, r.y1), ImVec2(r.x2, r.y2), IM_COL32(40, 40, 40, 255), 4);
            // The content sits over the row, indented by its level.
            float left = 4 + kLevelIndent * row.level;
            // Level 2 gives an indent of 4 + 32 = 36 points, the same sum as level_x, so the drop
            // line meets the row's content.
            ImGui::SetCursorScreenPos(ImVec2(r.x1 + left, r.y1 + (kRowHeight - ImGui::GetFrameHeight()) / 2));
            ImGui::PushClipRect(ImVec2(r.x1, r.y1), ImVec2(r.x2 - 4, r.y2), true);
            ImGui::BeginGroup();
            ImGui::PushItemWidth(r.x2 - 4 - (r.x1 + left));
            list_row(s, mem, in, edit, photo, row, action);
            ImGui::PopItemWidth();
            ImGui::EndGroup();
            ImGui::PopClipRect();
            // Stays inside this row's id scope, where OpenPopup was called, so the menu belongs to
            // this entry.
            if (ImGui::BeginPopup("row menu")) {
                row_menu(action, row);
                ImGui::EndPopup();
            }
            ImGui::PopID();
            ImGui::PopID();
        }
        // The list's whole height, so the panel scrolls over every row.
        ImGui::SetCursorScreenPos(top);
        // One spacing is taken off because no gap follows the last row: ten rows need 10 * 25 - 1
        // = 249 points. It must run before the style is popped.
        ImGui::Dummy(ImVec2(w, pitch * static_cast<float>(rows.size()) - ImGui::GetStyle().ItemSpacing.y));
        ImGui::PopStyleVar();
        drag_and_drop(s, edit, photo, in, rows, rects);
        // Last, because it may reshape the tree that rows and rects describe. When no widget was
        // used, the code is still None.
        apply_list_action(edit, photo, action, ListSelection{s.selected_light, s.selected_group, s.collapsed, s.renaming, s.drawing});
    }
    ImGui::PopID();
    // Tested after the actions above, which may have removed lights or changed the selection.
    if (s.selected_light < edit.lights.size()) light_settings(s, mem, in, photo);
}

}  // namespace qm
