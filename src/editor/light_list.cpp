// The light list's decisions (see editor/light_list.h).
#include "editor/light_list.h"
#include "model/presets.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace qm {

namespace {

// Turns an edit's tree of lights and groups into flat list rows, works out where a dragged row
// would land, and applies list actions to the edit. Rows come from build_list_rows; drop_target
// needs them with their rectangles in the same order, and its result passes through drop_refused
// before apply_drop. Lights are selected by index but tracked by id across edits, since indexes
// shift. The last part swaps wide characters in names for an edit box and works out which rows are
// in view. Counting here goes through nested groups and leaves the groups themselves out.
unsigned count_light_entries(const std::vector<Node>& items) {
    unsigned n = 0;
    for (const Node& node : items) {
        if (node.is_light())
            ++n;
        else
            n += count_light_entries(node.as_group()->items);
    }
    return n;
}

// `index` is written only when the id is found, so callers must check the result before using it.
const Light* light_by_id(const Edit& edit, uint32_t id, std::size_t* index = nullptr) {
    for (std::size_t i = 0; i < edit.lights.size(); ++i)
        if (edit.lights[i].id == id) {
            if (index) *index = i;
            return &edit.lights[i];
        }
    return nullptr;
}

// Walks the tree depth first, so a group's row comes directly before its contents and a collapsed
// group adds just its own row.
void build_rows(const Edit& edit, std::size_t photo, const std::set<GroupKey>& collapsed,
                const std::vector<Node>& list, unsigned level, std::optional<uint32_t> parent,
                bool parent_shining, std::vector<ListRow>& rows) {
    for (std::size_t k = 0; k < list.size(); ++k) {
        const Node& node = list[k];
        bool last = k + 1 == list.size();
        if (const LightRef* ref = node.as_light()) {
            std::size_t index = 0;
            const Light* light = light_by_id(edit, ref->id, &index);
            // An entry whose light is not in the edit gets no row.
            if (!light) continue;
            ListRow row;
            row.light_index = index;
            row.name = light->name;
            row.parent = parent;
            row.level = level;
            row.id = light->id;
            row.last = last;
            row.on = light->on;
            // A light shines only if it, every group around it and the whole edit are on; `on`
            // keeps its own switch apart from that.
            row.shining = parent_shining && light->on;
            auto c = light_screen_color(*light, row.shining);
            row.color = {c[0], c[1], c[2], 255};
            rows.push_back(std::move(row));
        } else {
            const Group& g = *node.as_group();
            ListRow row;
            row.name = g.name;
            row.parent = parent;
            row.level = level;
            row.light_count = count_light_entries(g.items);
            row.id = g.id;
            row.is_group = true;
            row.last = last;
            row.on = g.on;
            row.shining = parent_shining && g.on;
            // The key includes the photo, so groups with equal ids in different photos fold
            // independently.
            row.collapsed = collapsed.count({photo, g.id}) > 0;
            bool open = !row.collapsed;
            bool shining = row.shining;
            rows.push_back(std::move(row));
            if (open) build_rows(edit, photo, collapsed, g.items, level + 1, g.id, shining, rows);
        }
    }
}

bool is_group_id(const Edit& edit, uint32_t id) { return find_group(edit.tree, id) != nullptr; }

// Drops remembered groups that are gone, so a later group with a reused id starts fresh.
void prune_groups(const Edit& edit, std::size_t photo, ListSelection& sel) {
    for (auto it = sel.collapsed.begin(); it != sel.collapsed.end();) {
        // Only this photo's keys can be checked against this edit; those of other photos are kept.
        if (it->first == photo && !is_group_id(edit, it->second))
            it = sel.collapsed.erase(it);
        else
            ++it;
    }
    if (sel.selected_group && sel.selected_group->first == photo && !is_group_id(edit, sel.selected_group->second))
        sel.selected_group.reset();
}

}  // namespace

std::vector<ListRow> build_list_rows(const Edit& edit, std::size_t photo, const std::set<GroupKey>& collapsed) {
    std::vector<ListRow> rows;
    build_rows(edit, photo, collapsed, edit.tree, 0, std::nullopt, !edit.off, rows);
    return rows;
}

std::optional<DropTarget> drop_target(float x, float y, const std::vector<ListRow>& rows, const std::vector<Area>& rects) {
    // Rows and rectangles are matched by position, so differing counts mean they do not belong
    // together.
    if (rects.empty() || rows.size() != rects.size()) return std::nullopt;
    const Area& F = rects.front();
    const Area& L = rects.back();
    // Drops are accepted a little outside the list: 60 to the sides and above, 80 below.
    if (x < L.x1 - 60 || x > L.x2 + 60 || y < F.y1 - 60 || y > L.y2 + 80) return std::nullopt;
    if (y >= L.y2 + 4) return DropTarget{DropPlace::End, 0, Area{L.x1, L.y2, L.x2, L.y2}, 0};
    // The last row is the fallback for the strip just under it: with its bottom at 200, y = 202
    // matches no row in the loop but is not yet the End zone from 204 on.
    std::size_t i = rects.size() - 1;
    for (std::size_t k = 0; k < rects.size(); ++k)
        if (rects[k].y2 + 1 > y) {
            i = k;
            break;
        }
    const Area& r = rects[i];
    float h = r.y2 - r.y1;
    // For a row from 100 to 120, y = 105 gives 0.25 and means before, 110 means into, and 116
    // gives 0.8 and means after. In the gap above a row the value is negative and also means
    // before.
    float f = h > 0 ? (y - r.y1) / h : 0.5f;
    if (f < 0.28f) return DropTarget{DropPlace::Before, rows[i].id, Area{r.x1, r.y1, r.x2, r.y1}, rows[i].level};
    if (f <= 0.72f) return DropTarget{DropPlace::Into, rows[i].id, r, rows[i].level};
    Area line{r.x1, r.y2, r.x2, r.y2};
    // The line under an open group's header lies above its first child, so the drop goes before
    // that child rather than after the whole group.
    if (rows[i].is_group && i + 1 < rows.size() && rows[i + 1].parent == rows[i].id)
        return DropTarget{DropPlace::Before, rows[i + 1].id, line, rows[i + 1].level};
    std::size_t q = i;
    // Left of a last entry's indentation climbs out of its group, one level per 16 points.
    for (std::size_t guard = 0; guard <= rows.size(); ++guard) {
        const ListRow& row = rows[q];
        // Only a last entry may climb: after any other, a drop behind the group would land below
        // the siblings that follow, not at the drawn line. A last row at level 2 with x between
        // the indents of levels 1 and 2 gives a drop after its group, at level 1.
        if (!(row.parent && row.last && level_x(F.x1, row.level) > x)) break;
        auto up = std::find_if(rows.begin(), rows.end(), [&](const ListRow& p) { return p.id == *row.parent && p.is_group; });
        if (up == rows.end()) return std::nullopt;
        q = static_cast<std::size_t>(up - rows.begin());
    }
    return DropTarget{DropPlace::After, rows[q].id, line, rows[q].level};
}

bool drop_refused(const Edit& edit, uint32_t dragged, const DropTarget& target) {
    if (target.place == DropPlace::End) return false;
    const Node* node = find_node(edit.tree, dragged);
    if (!node) return true;
    if (dragged == target.target) return true;
    // A group cannot go inside itself or its own contents, which would cut that branch off the
    // tree.
    return node->is_group() && node_contains(*node, target.target);
}

void apply_list_action(Edit& edit, std::size_t photo, const ListAction& a, ListSelection sel) {
    const uint32_t id = a.id;
    switch (a.code) {
        case ListCode::SetOn:
            // Groups are looked up first; only an id that is no group is searched among the
            // lights.
            if (Group* g = find_group(edit.tree, id)) {
                g->on = a.value;
            } else {
                for (Light& l : edit.lights)
                    if (l.id == id) {
                        l.on = a.value;
                        break;
                    }
            }
            break;
        case ListCode::SelectLight:
            sel.selected_light = a.light_index;
            sel.selected_group.reset();
            sel.drawing.reset();
            break;
        // The selected light stays as it is, so it is still there to fall back on when the group
        // goes.
        case ListCode::SelectGroup: sel.selected_group = GroupKey{photo, id}; break;
        case ListCode::ToggleOpen:
            // erase returns 0 when the group was not collapsed, and only then is it added.
            if (!sel.collapsed.erase({photo, id})) sel.collapsed.insert({photo, id});
            break;
        case ListCode::StartRename: sel.renaming = Renaming{photo, id, RenameState::Starting}; break;
        case ListCode::DuplicateItem: {
            auto copy = duplicate_item(edit, id);
            std::size_t index = 0;
            // The selection moves only when the copy is a single light; after duplicating a group
            // it stays put.
            if (copy && light_by_id(edit, *copy, &index)) sel.selected_light = index;
            break;
        }
        case ListCode::RemoveItem: {
            std::optional<uint32_t> kept;
            // The id is noted before removal because indexes shift: with light 2 selected,
            // removing light 0 leaves the same light at index 1.
            if (sel.selected_light < edit.lights.size()) kept = edit.lights[sel.selected_light].id;
            remove_item(edit, id);
            std::size_t index = 0;
            if (kept && light_by_id(edit, *kept, &index))
                sel.selected_light = index;
            else
                sel.selected_light = edit.lights.empty() ? 0 : std::min(sel.selected_light, edit.lights.size() - 1);
            prune_groups(edit, photo, sel);
            break;
        }
        case ListCode::UngroupItem:
            ungroup(edit.tree, id);
            prune_groups(edit, photo, sel);
            break;
        case ListCode::MoveOut:
            // Moves the item out by one level, to just behind its group; an item outside any group
            // stays where it is.
            if (auto g = group_of(edit.tree, id)) move_item(edit, id, DropPlace::After, *g);
            break;
        case ListCode::PutInNewGroup: {
            uint32_t g = add_group(edit);
            // The new group must take its place next to the item first. Moving the item in
            // beforehand would lose the position the group should have.
            move_item(edit, g, DropPlace::Before, id);
            move_item(edit, id, DropPlace::Into, g);
            sel.renaming = Renaming{photo, g, RenameState::Starting};
            sel.selected_group = GroupKey{photo, g};
            break;
        }
        case ListCode::None: break;
    }
}

void apply_drop(Edit& edit, std::size_t photo, uint32_t dragged, const DropTarget& t, ListSelection sel) {
    std::optional<uint32_t> kept;
    // Remembered by id so that the selection follows the same light if the move changes its index.
    if (sel.selected_light < edit.lights.size()) kept = edit.lights[sel.selected_light].id;
    // When the move reports a new id, that entry starts in rename mode.
    if (auto made = move_item(edit, dragged, t.place, t.target)) sel.renaming = Renaming{photo, *made, RenameState::Starting};
    // Opens the group dropped into, so the moved item can be seen.
    if (t.place == DropPlace::Into) sel.collapsed.erase({photo, t.target});
    std::size_t index = 0;
    if (kept && light_by_id(edit, *kept, &index)) sel.selected_light = index;
}

std::optional<uint32_t> shown_group(const Edit& edit, std::size_t photo, std::size_t selected_light,
                                    const std::optional<GroupKey>& selected_group) {
    // A selected group counts only for this photo and while it still exists; otherwise the group
    // around the selected light is used, if it has one.
    if (selected_group && selected_group->first == photo && find_group(edit.tree, selected_group->second))
        return selected_group->second;
    if (selected_light < edit.lights.size()) return group_of(edit.tree, edit.lights[selected_light].id);
    return std::nullopt;
}

std::string row_label(const ListRow& row) {
    // The count appears only on collapsed groups, whose lights are out of sight: "Window (3
    // lights)".
    if (!(row.is_group && row.collapsed)) return row.name;
    return row.name + " (" + std::to_string(row.light_count) + " light" + (row.light_count == 1 ? "" : "s") + ")";
}

std::string add_light_label(bool placing, const std::string& preset_name) {
    if (!placing) return "+ Add light";
    std::string lower = preset_name;
    // The cast to unsigned char is required, as tolower is undefined for negative values other
    // than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "Click where the " + lower + " goes\xE2\x80\xA6";
}

namespace {

// One UTF-8 sequence at s[i]: its length (1 for a stray byte) and its code point (0 for none).
std::pair<std::size_t, char32_t> utf8_at(const std::string& s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence cut off by the end of the string counts as one stray byte, so nothing past the
    // end is read.
    if (n == 0 || i + n > s.size()) return {1, 0};
    // Keeps the lead byte's payload bits; each following byte adds six. E2 80 A6 starts with 2,
    // becomes 0x80 and ends as 0x2026.
    char32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
        // Returning length 1 lets the caller step a single byte and pick up again at the next
        // valid character.
        if ((b(i + k) & 0xC0) != 0x80) return {1, 0};
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    return {n, cp};
}

std::string utf8_of(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

}  // namespace

// Replaces each character above U+FFFF with a private-use one and records the pair in `marks`,
// which from_box needs to undo it. A repeated character reuses its pair, and stray bytes are
// copied unchanged.
std::string to_box(const std::string& name, WideMarks& marks) {
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        auto [n, cp] = utf8_at(name, i);
        std::string seq = name.substr(i, n);
        i += n;
        if (cp <= 0xFFFF) {
            out += seq;
            continue;
        }
        auto it = std::find_if(marks.begin(), marks.end(), [&](const auto& m) { return m.second == seq; });
        if (it == marks.end()) {
            // The next private-use character that the name does not hold itself.
            char32_t stand_in = marks.empty() ? 0xE000 : marks.back().first + 1;
            while (stand_in <= 0xF8FF && name.find(utf8_of(stand_in)) != std::string::npos) ++stand_in;
            if (stand_in > 0xF8FF) {
                out += seq;  // nothing left to stand in: the box shows it as it can
                continue;
            }
            marks.emplace_back(stand_in, seq);
            // The iterator is taken again because growing the vector can invalidate it.
            it = marks.end() - 1;
        }
        out += utf8_of(it->first);
    }
    return out;
}

std::string from_box(const std::string& box, const WideMarks& marks) {
    std::string out;
    for (std::size_t i = 0; i < box.size();) {
        auto [n, cp] = utf8_at(box, i);
        auto it = std::find_if(marks.begin(), marks.end(), [&](const auto& m) { return m.first == cp; });
        // Text typed in the box has no mark and is copied byte for byte.
        out += it != marks.end() ? it->second : box.substr(i, n);
        i += n;
    }
    return out;
}

RowSpan visible_rows(float top, float height, float pitch, std::size_t count, float clip_top, float clip_bottom) {
    // The negated comparisons also turn away a NaN pitch or clip edge.
    if (count == 0 || !(pitch > 0.0f) || !(clip_bottom >= clip_top)) return {};
    // Row k spans [top + k × pitch, top + k × pitch + height].
    const double first = std::ceil((double(clip_top) - top - height) / pitch);
    // One past the last row in view. With top 0, height 20, pitch 24 and a clip from 50 to 100,
    // first is 2 and last is 5, so rows 2, 3 and 4 are drawn.
    const double last = std::floor((double(clip_bottom) - top) / pitch) + 1.0;
    // Clamped while still a double, since converting a negative or too large value to size_t is
    // undefined.
    auto at = [count](double v) { return static_cast<std::size_t>(std::clamp(v, 0.0, double(count))); };
    RowSpan span{at(first), at(last)};
    if (span.last < span.first) span.last = span.first;
    return span;
}

}  // namespace qm
