// The editor's selection and view state: which light or group is selected, dragged, being renamed
// or folded in the list, placing and drawing, and the view's pan, zoom and mode. A plain record the
// workspace holds, so that opening or closing photos can reset it without knowing the editor.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qm {

enum class RenameState : uint8_t { Editing = 0, Starting = 1, Idle = 2 };

struct Renaming {
    std::size_t photo = 0;
    uint32_t id = 0;
    RenameState state = RenameState::Idle;
};

// (photo index, group id)
using GroupKey = std::pair<std::size_t, uint32_t>;

struct EditorState {
    std::size_t selected_light = 0;
    std::optional<GroupKey> selected_group;
    std::optional<GroupKey> list_drag;
    Renaming renaming;
    std::set<GroupKey> collapsed;
    bool placing = false;
    std::size_t preset_index = 0;
    std::optional<std::vector<std::array<float, 2>>> drawing;
    std::array<float, 2> pan{0, 0};
    float zoom = 1.0f;
    uint32_t view_mode = 0;
    bool clipping = false;
};

}  // namespace qm
