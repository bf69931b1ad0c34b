// The light list's decisions: its rows, where a dragged entry would drop, and what a row's
// action does to the Edit and to the editor's selection. The drawing sits in editor/light_list_ui.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/edit.h"
#include "model/tree.h"
#include "workspace/editor_state.h"

namespace qm {

struct ListRow {
    std::optional<std::size_t> light_index;
    std::string name;
    std::optional<uint32_t> parent;
    unsigned level = 0;
    unsigned light_count = 0;
    uint32_t id = 0;
    std::array<uint8_t, 4> color{255, 255, 255, 255};
    bool is_group = false;
    bool last = false;
    bool on = true;
    bool shining = true;
    bool collapsed = false;
};

enum class ListCode : uint8_t {
    SetOn = 0,
    SelectLight = 1,
    SelectGroup = 2,
    ToggleOpen = 3,
    StartRename = 4,
    DuplicateItem = 5,
    RemoveItem = 6,
    UngroupItem = 7,
    MoveOut = 8,
    PutInNewGroup = 9,
    None = 255,
};

struct ListAction {
    ListCode code = ListCode::None;
    bool value = false;
    std::size_t light_index = 0;
    uint32_t id = 0;  // the acting row's item id
};

// An area on screen in points, edges included.
struct Area {
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool contains(float x, float y) const { return x >= x1 && x <= x2 && y >= y1 && y <= y2; }
};

struct DropTarget {
    DropPlace place = DropPlace::End;
    uint32_t target = 0;
    Area indicator;  // a line (y1 == y2) or the target row's rectangle for Into
    unsigned level = 0;
};

inline constexpr float kRowHeight = 24.0f;
inline constexpr float kLevelIndent = 16.0f;

// Rows [first, last) of a list: those the list draws.
struct RowSpan {
    std::size_t first = 0, last = 0;
};
// The rows of `count`, each `height` tall and `pitch` apart from `top`, that reach into the
// visible band [clip_top, clip_bottom]; the list draws only those, so a long list costs what
// its visible rows cost.
RowSpan visible_rows(float top, float height, float pitch, std::size_t count, float clip_top, float clip_bottom);
// Row k's area in a list whose first row starts at (left, top).
inline Area row_area(float left, float top, float width, float pitch, std::size_t k) {
    const float y = top + pitch * static_cast<float>(k);
    return Area{left, y, left + width, y + kRowHeight};
}

// The rows of the whole tree, in the order the list shows them.
std::vector<ListRow> build_list_rows(const Edit& edit, std::size_t photo, const std::set<GroupKey>& collapsed);

// The left edge of a row's content at a nesting level.
inline float level_x(float first_row_left, unsigned level) { return first_row_left + 4.0f + kLevelIndent * level; }

// Where a drop at (x, y) goes; none outside the list's zone.
std::optional<DropTarget> drop_target(float x, float y, const std::vector<ListRow>& rows, const std::vector<Area>& rects);

// A target is refused when the dragged entry is not in the tree, is the target, or holds it.
bool drop_refused(const Edit& edit, uint32_t dragged, const DropTarget& target);

// The editor's state the list changes.
struct ListSelection {
    std::size_t& selected_light;
    std::optional<GroupKey>& selected_group;
    std::set<GroupKey>& collapsed;
    Renaming& renaming;
    std::optional<std::vector<std::array<float, 2>>>& drawing;
};

// Performs the one action of this frame on the photo's Edit.
void apply_list_action(Edit& edit, std::size_t photo, const ListAction& action, ListSelection sel);

// Finishes a drop: moves the entry, opens a new group's name box, keeps the selected light.
void apply_drop(Edit& edit, std::size_t photo, uint32_t dragged, const DropTarget& target, ListSelection sel);

// The group whose atmosphere the side panel shows: the selected group when it is a group of this
// photo's tree, else the group that directly holds the selected light.
std::optional<uint32_t> shown_group(const Edit& edit, std::size_t photo, std::size_t selected_light,
                                    const std::optional<GroupKey>& selected_group);

// "Group 2 (3 lights)" for a collapsed group, else the name.
std::string row_label(const ListRow& row);

// The name box edits 16-bit characters only (ImGui's build): characters above U+FFFF stand in it
// for private-use characters, `marks` holding (stand-in, the character's UTF-8) pairs that last as
// long as the box is open. to_box adds a mark for every such character it meets.
using WideMarks = std::vector<std::pair<char32_t, std::string>>;
std::string to_box(const std::string& name, WideMarks& marks);
// The name back from the box's text: each stand-in becomes its character again.
std::string from_box(const std::string& box, const WideMarks& marks);

// "+ Add light", or "Click where the street light goes…" while placing.
std::string add_light_label(bool placing, const std::string& preset_name);

}  // namespace qm
