// Light tree operations: ids, names, grouping, moving, switches, pasting, repair and equality.
#include "model/tree.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "platform/os/text.h"

namespace qm {

namespace {

using NodeList = std::vector<Node>;

// Parents come out before the groups nested in them, and light references are skipped. The
// pointers lead into the tree itself, so they hold only while the tree is left unchanged.
void collect_groups(const Node& n, std::vector<const Group*>& out) {
    if (const Group* g = n.as_group()) {
        out.push_back(g);
        for (const Node& c : g->items) collect_groups(c, out);
    }
}

std::vector<const Group*> all_groups(const NodeList& tree) {
    std::vector<const Group*> out;
    for (const Node& n : tree) collect_groups(n, out);
    return out;
}

// Hands out fresh ids: counting up from next_id, never 0 and never an id in use, so that an
// edit at the top of the id space still gets distinct ids.
class Ids {
public:
    explicit Ids(const Edit& e) : next_(next_id(e)) {
        for (const Light& l : e.lights) taken_.insert(l.id);
        for (const Group* g : all_groups(e.tree)) taken_.insert(g->id);
    }
    // The counter alone is not enough once an id at the u32 maximum is in use. With ids 1, 3 and
    // 4294967295 taken, next_id starts it at 2: the first call gives 2, the second skips 3 and
    // gives 4. Each id handed out is marked as taken, so the edit need not hold it yet.
    uint32_t take() {
        while (next_ == 0 || taken_.count(next_)) ++next_;
        taken_.insert(next_);
        return next_++;
    }

private:
    uint32_t next_;
    std::unordered_set<uint32_t> taken_;
};

// The holding-list walk: the list that directly holds the entry with the id, and its index.
struct Place {
    // Null when the id was not found; index means nothing then. Inserting into or erasing from the
    // tree makes a Place stale, so look it up again after a change.
    NodeList* list = nullptr;
    std::size_t index = 0;
};

// Checks the whole level before going into its groups, so the shallowest entry wins if an id
// occurs twice. find_node goes depth first instead and may then pick another one.
Place holding_list(NodeList& list, uint32_t id) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id() == id) return {&list, i};
    for (Node& n : list)
        if (Group* g = n.as_group()) {
            Place p = holding_list(g->items, id);
            if (p.list) return p;
        }
    return {};
}

// Renumbers a copied entry depth first through one map from old to new ids.
void renumber(Node& n, std::unordered_map<uint32_t, uint32_t>& map, Ids& ids) {
    uint32_t old = n.id();
    auto it = map.find(old);
    // An id already in the map keeps its new number. That lets add_lights fill the map from the
    // pasted lights first: if light 5 became 12, a reference to 5 becomes 12 here too.
    uint32_t fresh = it != map.end() ? it->second : (map[old] = ids.take());
    if (Group* g = n.as_group()) {
        g->id = fresh;
        for (Node& c : g->items) renumber(c, map, ids);
    } else {
        n.v = LightRef{fresh};
    }
}

// Group ids are left out; the result holds light ids alone.
void collect_light_refs(const Node& n, std::unordered_set<uint32_t>& out) {
    if (const Group* g = n.as_group()) {
        for (const Node& c : g->items) collect_light_refs(c, out);
    } else {
        out.insert(n.id());
    }
}

// Keeps a light reference only the first time a pending light is met.
void keep_pending(NodeList& list, std::unordered_set<uint32_t>& pending) {
    // erase returns 1 on the first meeting and 0 afterwards, so with lights 1 and 2 pending the
    // list 1, 3, 1, 2 becomes 1, 2. Groups stay even when nothing is left in them. What remains in
    // `pending` at the end are the lights the tree does not name, which normalize_edit then
    // appends.
    NodeList kept;
    kept.reserve(list.size());
    for (Node& n : list) {
        if (Group* g = n.as_group()) {
            keep_pending(g->items, pending);
            kept.push_back(std::move(n));
        } else if (pending.erase(n.id())) {
            kept.push_back(std::move(n));
        }
    }
    list = std::move(kept);
}

// "Candle 2" -> "Candle"; a name of digits only stays whole.
std::string base_name(const std::string& name) {
    // Strips one trailing number only: "Lamp 2 3" gives "Lamp 2".
    std::size_t end = name.size();
    while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
    std::string base = text::trim_end_space(std::string_view(name).substr(0, end));
    return base.empty() ? name : base;
}

bool f_eq(float a, float b) { return a == b; }

template <class T>
bool opt_eq(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    // Both have a value or both lack one here, so reading *b is allowed whenever a has a value.
    // Two empty ones are equal.
    return !a || *a == *b;
}

}  // namespace

uint32_t next_id(const Edit& edit) {
    uint32_t top = 0;
    bool any = false;
    for (const Light& l : edit.lights) top = std::max(top, l.id), any = true;
    auto groups = all_groups(edit.tree);
    for (const Group* g : groups) top = std::max(top, g->id), any = true;
    if (!any) return 1;
    if (top < std::numeric_limits<uint32_t>::max()) return top + 1;
    // The top id is taken: the smallest free one instead of wrapping to 0.
    std::vector<uint32_t> used;
    for (const Light& l : edit.lights) used.push_back(l.id);
    for (const Group* g : groups) used.push_back(g->id);
    // Sorted order lets one pass find the first gap. For 1, 2, 2, 4 and the maximum, `want` goes
    // to 2, then 3, skips the second 2, and stops at 4 with 3 as the answer. Zeros are passed over
    // because `want` starts at 1.
    std::sort(used.begin(), used.end());
    uint32_t want = 1;
    for (uint32_t u : used) {
        if (u < want) continue;
        if (u > want) break;
        ++want;
    }
    return want;
}

std::string unique_light_name(const std::vector<Light>& lights, std::string_view base) {
    auto taken = [&](const std::string& n) {
        return std::any_of(lights.begin(), lights.end(), [&](const Light& l) { return l.name == n; });
    };
    std::string name(base);
    // The plain base is tried first, then numbers from 2, and gaps are filled: with "Lamp" and
    // "Lamp 3" present the result is "Lamp 2".
    for (uint64_t k = 2; taken(name); ++k) name = std::string(base) + " " + std::to_string(k);
    return name;
}

std::string unique_group_name(const std::vector<Node>& tree) {
    std::unordered_set<std::string> names;
    // Names of nested groups count too, so the new name is unique in the whole tree and not just
    // at the top level.
    for (const Group* g : all_groups(tree)) names.insert(g->name);
    std::string name = "Group";
    for (uint64_t k = 2; names.count(name); ++k) name = "Group " + std::to_string(k);
    return name;
}

void normalize_edit(Edit& edit) {
    Ids ids(edit);
    std::unordered_set<uint32_t> used;
    // Group ids go in first, so when a light and a group share an id, the light is the one
    // renumbered.
    for (const Group* g : all_groups(edit.tree)) used.insert(g->id);
    for (Light& l : edit.lights) {
        // The first light with an id keeps it, and so keeps its place in the tree. With lights 5
        // and 5 and a tree naming 5, the second light becomes 6, which the tree does not name, and
        // is appended at the top level below.
        if (l.id == 0 || used.count(l.id)) l.id = ids.take();
        used.insert(l.id);
    }
    // Must come after the renumbering, since the tree is matched against the final light ids.
    std::unordered_set<uint32_t> pending;
    for (const Light& l : edit.lights) pending.insert(l.id);
    keep_pending(edit.tree, pending);
    for (const Light& l : edit.lights)
        if (pending.erase(l.id)) edit.tree.push_back(Node::light(l.id));
    if (edit.air.any_on()) {
        Group g;
        // Taken while the tree is still in place; once the items are moved out, next_id would no
        // longer see the ids of their groups.
        g.id = next_id(edit);
        g.name = "Atmosphere";
        g.on = true;
        g.air = edit.air;
        g.items = std::move(edit.tree);
        edit.tree.clear();
        edit.tree.push_back(Node::group(std::move(g)));
        // The group holds the air now. Left set, it would make the next call wrap the tree in
        // another group.
        edit.air = Air{};
    }
}

uint32_t add_group(Edit& edit) {
    Group g;
    g.id = next_id(edit);
    g.name = unique_group_name(edit.tree);
    g.on = true;
    uint32_t id = g.id;
    edit.tree.push_back(Node::group(std::move(g)));
    return id;
}

std::optional<uint32_t> duplicate_item(Edit& edit, uint32_t id) {
    const Node* found = find_node(edit.tree, id);
    if (!found) return std::nullopt;
    // The copy is renumbered on its own, so the original entry keeps its ids and can still be
    // found by `id` below.
    Node copy = *found;
    Ids ids(edit);
    std::unordered_map<uint32_t, uint32_t> map;
    renumber(copy, map, ids);
    // The loop appends to the list it reads, so the count is fixed beforehand. For the same reason
    // each light is copied out by value: push_back may reallocate and leave a reference dangling.
    std::size_t before = edit.lights.size();
    for (std::size_t i = 0; i < before; ++i) {
        auto it = map.find(edit.lights[i].id);
        if (it == map.end()) continue;
        Light l = edit.lights[i];
        l.id = it->second;
        // Copies already appended count as taken. Duplicating a group with "Candle" and "Candle 2"
        // gives "Candle 3" and "Candle 4".
        l.name = unique_light_name(edit.lights, base_name(l.name));
        // Moves the copy by 0.04 but never past 3: 2.98 becomes 3, and so does anything larger.
        // fmin also turns a NaN into 3.
        l.x = std::fmin(l.x + 0.04f, 3.0f);
        edit.lights.push_back(std::move(l));
    }
    // Only the outermost group is renamed; groups inside it keep their names.
    if (Group* g = copy.as_group()) g->name += " copy";
    uint32_t copy_id = copy.id();
    Place p = holding_list(edit.tree, id);
    if (p.list) p.list->insert(p.list->begin() + static_cast<std::ptrdiff_t>(p.index) + 1, std::move(copy));
    return copy_id;
}

void remove_item(Edit& edit, uint32_t id) {
    Place p = holding_list(edit.tree, id);
    if (!p.list) return;
    // Moved out before the erase, because its light references are still needed to find the lights
    // to delete. For a group that means the lights at every depth.
    Node taken = std::move((*p.list)[p.index]);
    p.list->erase(p.list->begin() + static_cast<std::ptrdiff_t>(p.index));
    std::unordered_set<uint32_t> gone;
    collect_light_refs(taken, gone);
    std::erase_if(edit.lights, [&](const Light& l) { return gone.count(l.id) > 0; });
}

std::optional<uint32_t> move_item(Edit& edit, uint32_t dragged, DropPlace place, uint32_t target) {
    // End ignores the target, so these checks do not apply; a missing dragged entry is caught by
    // the holding_list lookup below.
    if (place != DropPlace::End) {
        const Node* d = find_node(edit.tree, dragged);
        if (!d || dragged == target) return std::nullopt;
        // A target inside the dragged group would leave the tree together with it.
        if (d->is_group() && node_contains(*d, target)) return std::nullopt;
        // Without the target there is nowhere to put the entry once it is taken out.
        if (!find_node(edit.tree, target)) return std::nullopt;
    }
    // Id and name are chosen while the dragged entry is still in the tree. If it is a group with
    // the highest id, 9, asking after the erase would give 9 again and two groups would share it.
    uint32_t group_id = next_id(edit);
    std::string group_name = unique_group_name(edit.tree);
    Place from = holding_list(edit.tree, dragged);
    if (!from.list) return std::nullopt;
    Node moving = std::move((*from.list)[from.index]);
    from.list->erase(from.list->begin() + static_cast<std::ptrdiff_t>(from.index));

    if (place == DropPlace::End) {
        edit.tree.push_back(std::move(moving));
        return std::nullopt;
    }
    // Looked up only after the erase, which may have shifted the target. Dragging a after c in a,
    // b, c: c is now at index 1, the entry goes in at 2, and the result is b, c, a.
    Place to = holding_list(edit.tree, target);
    if (!to.list) {  // cannot happen after the checks above; keep the entry rather than lose it
        edit.tree.push_back(std::move(moving));
        return std::nullopt;
    }
    auto at = to.list->begin() + static_cast<std::ptrdiff_t>(to.index);
    switch (place) {
        case DropPlace::Before:
            to.list->insert(at, std::move(moving));
            return std::nullopt;
        case DropPlace::After:
            to.list->insert(at + 1, std::move(moving));
            return std::nullopt;
        case DropPlace::Into: {
            if (Group* g = at->as_group()) {
                g->items.push_back(std::move(moving));
                return std::nullopt;
            }
            // Dropped on a light: a new group takes the light's position and holds the light
            // first, then the dragged entry. The slot is overwritten in place, so `at` stays
            // valid.
            Group g;
            g.id = group_id;
            g.name = group_name;
            g.on = true;
            g.items.push_back(std::move(*at));
            g.items.push_back(std::move(moving));
            *at = Node::group(std::move(g));
            return group_id;
        }
        case DropPlace::End:
            break;
    }
    return std::nullopt;
}

void ungroup(std::vector<Node>& tree, uint32_t group_id) {
    Place p = holding_list(tree, group_id);
    if (!p.list) return;
    Group* g = (*p.list)[p.index].as_group();
    if (!g) return;
    // The items must leave the group before the erase destroys it. They then take its position in
    // order: a, G(b, c), d becomes a, b, c, d. The group's name, switch and air are lost, so
    // lights under a group that was off follow the switches above it again.
    NodeList items = std::move(g->items);
    auto at = p.list->erase(p.list->begin() + static_cast<std::ptrdiff_t>(p.index));
    p.list->insert(at, std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

std::optional<uint32_t> group_of(const std::vector<Node>& tree, uint32_t id) {
    for (const Group* g : all_groups(tree))
        for (const Node& n : g->items)
            if (n.id() == id) return g->id;
    return std::nullopt;
}

const Node* find_node(const Node& node, uint32_t id) {
    if (node.id() == id) return &node;
    if (const Group* g = node.as_group())
        for (const Node& c : g->items)
            if (const Node* f = find_node(c, id)) return f;
    return nullptr;
}

Node* find_node(Node& node, uint32_t id) {
    // Casting const away is allowed because the caller passed a node that is not const. The other
    // non-const overloads work the same way.
    return const_cast<Node*>(find_node(static_cast<const Node&>(node), id));
}

const Node* find_node(const std::vector<Node>& tree, uint32_t id) {
    for (const Node& n : tree)
        if (const Node* f = find_node(n, id)) return f;
    return nullptr;
}

Node* find_node(std::vector<Node>& tree, uint32_t id) {
    return const_cast<Node*>(find_node(static_cast<const std::vector<Node>&>(tree), id));
}

// Unlike find_node it passes over light references, so a light's id gives null.
const Group* find_group(const Node& node, uint32_t id) {
    const Group* g = node.as_group();
    if (!g) return nullptr;
    if (g->id == id) return g;
    for (const Node& c : g->items)
        if (const Group* f = find_group(c, id)) return f;
    return nullptr;
}

Group* find_group(Node& node, uint32_t id) {
    return const_cast<Group*>(find_group(static_cast<const Node&>(node), id));
}

const Group* find_group(const std::vector<Node>& tree, uint32_t id) {
    for (const Node& n : tree)
        if (const Group* f = find_group(n, id)) return f;
    return nullptr;
}

Group* find_group(std::vector<Node>& tree, uint32_t id) {
    return const_cast<Group*>(find_group(static_cast<const std::vector<Node>&>(tree), id));
}

// True for the node's own id as well.
bool node_contains(const Node& node, uint32_t id) { return find_node(node, id) != nullptr; }

// An off group turns off everything below it, whatever the inner switches say. `out` gets light
// ids only and is not cleared first.
void collect_switches(const std::vector<Node>& nodes, bool on, std::unordered_map<uint32_t, bool>& out) {
    for (const Node& n : nodes) {
        if (const Group* g = n.as_group())
            collect_switches(g->items, on && g->on, out);
        else
            out[n.id()] = on;
    }
}

std::vector<bool> lights_shining(const Edit& edit) {
    std::unordered_map<uint32_t, bool> sw;
    // Starting from !edit.off makes every entry false when all lights are off.
    collect_switches(edit.tree, !edit.off, sw);
    std::vector<bool> out;
    out.reserve(edit.lights.size());
    for (const Light& l : edit.lights) {
        if (!l.on) {
            out.push_back(false);
            continue;
        }
        auto it = sw.find(l.id);
        // A light the tree does not name counts as lying at the top level.
        out.push_back(it != sw.end() ? it->second : !edit.off);
    }
    return out;
}

void add_lights(Edit& edit, const std::vector<Light>& lights, const std::vector<Node>& nodes) {
    Ids ids(edit);
    std::unordered_map<uint32_t, uint32_t> map;
    // Lights come before nodes so that the map is ready when the references are renumbered. Lights
    // sharing an id get the same fresh one here, and normalize_edit separates them afterwards.
    for (const Light& l : lights) {
        auto it = map.find(l.id);
        uint32_t fresh = it != map.end() ? it->second : (map[l.id] = ids.take());
        Light copy = l;
        copy.id = fresh;
        edit.lights.push_back(std::move(copy));
    }
    for (const Node& n : nodes) {
        Node copy = n;
        renumber(copy, map, ids);
        edit.tree.push_back(std::move(copy));
    }
    // Drops references whose light was not among the pasted ones, and adds pasted lights that no
    // node names to the top level.
    normalize_edit(edit);
}

void clear_dust_focus(std::vector<Node>& nodes) {
    for (Node& n : nodes)
        if (Group* g = n.as_group()) {
            g->air.dust.focus.reset();
            clear_dust_focus(g->items);
        }
}

bool adjust_eq(const Adjust& a, const Adjust& b) {
    return f_eq(a.min, b.min) && f_eq(a.max, b.max) && f_eq(a.contrast, b.contrast);
}

bool air_eq(const Air& a, const Air& b) { return values_agree(a, b, f_eq); }

bool light_eq(const Light& a, const Light& b) { return lights_agree(a, b, f_eq); }

// Order counts: the same lights in another order are not equal.
bool lights_eq(const std::vector<Light>& a, const std::vector<Light>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!light_eq(a[i], b[i])) return false;
    return true;
}

bool node_eq(const Node& a, const Node& b) {
    const Group* ga = a.as_group();
    const Group* gb = b.as_group();
    // Reached when at least one is a light: equal only if both are lights with the same id.
    if (!ga || !gb) return !ga && !gb && a.id() == b.id();
    return ga->name == gb->name && nodes_eq(ga->items, gb->items) && air_eq(ga->air, gb->air) &&
           ga->id == gb->id && ga->on == gb->on;
}

bool nodes_eq(const std::vector<Node>& a, const std::vector<Node>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!node_eq(a[i], b[i])) return false;
    return true;
}

// Fields are listed by hand here and in node_eq and adjust_eq; a field added to those types is not
// noticed as a change until it is compared here.
bool edit_eq(const Edit& a, const Edit& b) {
    return nodes_eq(a.tree, b.tree) && lights_eq(a.lights, b.lights) && opt_eq(a.stops, b.stops) &&
           opt_eq(a.white, b.white) && a.flip == b.flip && a.off == b.off && air_eq(a.air, b.air) &&
           adjust_eq(a.depth, b.depth) && adjust_eq(a.thickness, b.thickness) &&
           adjust_eq(a.translucency, b.translucency);
}

}  // namespace qm
