// Operations on an Edit's light tree and light list: ids, names, grouping, moving, switches,
// pasting, the repair after loading, and the equality used for change detection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/edit.h"

namespace qm {

// Where a dragged entry goes relative to a target entry.
enum class DropPlace : uint8_t { Before = 0, After = 1, Into = 2, End = 3 };

// Gives every light a unique non-zero id, makes the tree name every light exactly once, and moves
// an edit-wide air with an effect on into a top-level group "Atmosphere".
void normalize_edit(Edit& edit);
// One more than the largest light or group id; 1 when there is none. At the u32 maximum, the
// smallest id that nothing uses (never 0).
uint32_t next_id(const Edit& edit);
std::string unique_light_name(const std::vector<Light>& lights, std::string_view base);
std::string unique_group_name(const std::vector<Node>& tree);
// Appends a new empty group at the top level; its id.
uint32_t add_group(Edit& edit);
// Copies the entry (and its lights) right after itself; the copy's id.
std::optional<uint32_t> duplicate_item(Edit& edit, uint32_t id);
// Takes the entry out of the tree and its lights out of `lights`.
void remove_item(Edit& edit, uint32_t id);
// Moves the dragged entry; the id of a group made by dropping Into a light. A target that is not
// in the tree (for any place but End) is refused and nothing changes.
std::optional<uint32_t> move_item(Edit& edit, uint32_t dragged, DropPlace place, uint32_t target);
// Replaces the group by its items.
void ungroup(std::vector<Node>& tree, uint32_t group_id);
// The group that directly holds the entry; none at the top level or when absent.
std::optional<uint32_t> group_of(const std::vector<Node>& tree, uint32_t id);
const Node* find_node(const Node& node, uint32_t id);
Node* find_node(Node& node, uint32_t id);
// find_node over the top-level entries in order.
const Node* find_node(const std::vector<Node>& tree, uint32_t id);
Node* find_node(std::vector<Node>& tree, uint32_t id);
const Group* find_group(const Node& node, uint32_t id);
Group* find_group(Node& node, uint32_t id);
const Group* find_group(const std::vector<Node>& tree, uint32_t id);
Group* find_group(std::vector<Node>& tree, uint32_t id);
bool node_contains(const Node& node, uint32_t id);
// Effective switches by light id: `on` and every group above.
void collect_switches(const std::vector<Node>& nodes, bool on,
                      std::unordered_map<uint32_t, bool>& out);
// Which lights give light (switched on, as is every group above, and not all lights off), one per
// light in list order.
std::vector<bool> lights_shining(const Edit& edit);
// Pastes lights and tree entries with fresh ids, then normalizes.
void add_lights(Edit& edit, const std::vector<Light>& lights, const std::vector<Node>& nodes);
// Sets every group's dust focus to none, at any depth.
void clear_dust_focus(std::vector<Node>& nodes);

// Field-by-field equality; numbers by value (NaN equals nothing, 0 equals -0).
bool edit_eq(const Edit& a, const Edit& b);
bool light_eq(const Light& a, const Light& b);
bool lights_eq(const std::vector<Light>& a, const std::vector<Light>& b);
bool node_eq(const Node& a, const Node& b);
bool nodes_eq(const std::vector<Node>& a, const std::vector<Node>& b);
bool air_eq(const Air& a, const Air& b);
bool adjust_eq(const Adjust& a, const Adjust& b);

}  // namespace qm
