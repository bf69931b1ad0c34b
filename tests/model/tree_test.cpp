// Light tree operations: repair, ids at the limit, grouping, moving, switches, pasting, equality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "model/tree.h"

namespace qm {
namespace {

// Adding 1 to this value wraps to 0, the id that normalize_edit replaces, so it is where a plain
// "highest id plus one" would go wrong.
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// Takes any id unchecked, 0 and repeats included, so tests can build broken edits. Everything but
// id and name comes from default_light.
Light light(uint32_t id, std::string name = "Light") {
    Light l = default_light();
    l.id = id;
    l.name = std::move(name);
    return l;
}

// Builds only the tree node. The lights it refers to have to be put in Edit::lights separately, or
// normalize_edit and add_lights drop the references.
Node group(uint32_t id, std::string name, std::vector<Node> items, bool on = true) {
    Group g;
    g.id = id;
    g.name = std::move(name);
    g.on = on;
    g.items = std::move(items);
    return Node::group(std::move(g));
}

// The tree as short text: ids, groups in brackets: "1 [5: 2 3]".
std::string shape(const std::vector<Node>& nodes) {
    std::string s;
    for (const Node& n : nodes) {
        // The separator depends on this call's own string, which starts empty at each level of the
        // recursion. The space after a group's colon is therefore added apart, and a group without
        // items prints as "[7:]".
        if (!s.empty()) s += ' ';
        if (const Group* g = n.as_group())
            s += "[" + std::to_string(g->id) + ":" + (g->items.empty() ? "" : " " + shape(g->items)) + "]";
        else
            s += std::to_string(n.id());
    }
    return s;
}

// Ids in the order of the light list, not of the tree. Tests check both, since an operation may
// change one and must leave the other alone.
std::string ids(const Edit& e) {
    std::string s;
    for (const Light& l : e.lights) s += (s.empty() ? "" : " ") + std::to_string(l.id);
    return s;
}

TEST(Normalize, EmptyEditAndIds) {
    Edit e;
    // Numbering starts at 1, which keeps 0 free to mean "no id yet".
    EXPECT_EQ(next_id(e), 1u);
    normalize_edit(e);
    EXPECT_TRUE(edit_eq(e, Edit{}));
    EXPECT_EQ(add_group(e), 1u);
    EXPECT_EQ(e.tree[0].as_group()->name, "Group");
}

TEST(Normalize, RepairsIdsAndReferences) {
    // Lights 0, 0, 7 and a group 7: fresh ids 8, 9, 10 in list order; stale references dropped.
    Edit e;
    // The highest id in use is 7, so numbering goes on from 8. The group keeps 7 and the light
    // that clashes with it becomes 10. No reference in the tree fits a light any more: both go,
    // the group is left empty and the three lights are appended at the top level.
    e.lights = {light(0), light(0), light(7)};
    e.tree = {Node::light(0), group(7, "G", {Node::light(7)})};
    normalize_edit(e);
    EXPECT_EQ(ids(e), "8 9 10");
    EXPECT_EQ(shape(e.tree), "[7:] 8 9 10");

    // Two lights share an id: the first keeps it and its place, the second goes to the end.
    Edit d;
    // The second light 3 becomes 4, one above the highest id. In the tree the first reference to 3
    // stays, the repeated one is dropped, and light 4, which nothing refers to, is added at the
    // end: 3 1 4.
    d.lights = {light(3), light(3), light(1)};
    d.tree = {Node::light(3), Node::light(1), Node::light(3)};
    normalize_edit(d);
    EXPECT_EQ(ids(d), "3 4 1");
    EXPECT_EQ(shape(d.tree), "3 1 4");
}

TEST(Normalize, EditWideAirMovesIntoGroupOnce) {
    Edit e;
    e.lights = {light(1), light(2)};
    e.tree = {Node::light(1), group(5, "G", {Node::light(2)})};
    // Three settings of different kinds, a switch, a number and an optional, must all arrive in
    // the new group.
    e.air.mist.on = true;
    e.air.seed = 9;
    e.air.dust.focus = 1.5f;
    normalize_edit(e);
    ASSERT_EQ(e.tree.size(), 1u);
    const Group* g = e.tree[0].as_group();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->name, "Atmosphere");
    // Lights 1 and 2 and group 5 are in use, so the wrapping group gets 6. Groups and lights share
    // one range of ids.
    EXPECT_EQ(g->id, 6u);
    EXPECT_TRUE(g->on);
    EXPECT_TRUE(g->air.mist.on);
    EXPECT_EQ(g->air.seed, 9u);
    EXPECT_EQ(*g->air.dust.focus, 1.5f);
    EXPECT_EQ(shape(g->items), "1 [5: 2]");
    // The edit-wide air must be back at its defaults after the move. Otherwise the next
    // normalize_edit would wrap the tree in a second group.
    EXPECT_TRUE(air_eq(e.air, Air{}));
    // Repairing a repaired edit must change nothing, so it can be run on every load without the
    // tree growing.
    Edit again = e;
    normalize_edit(again);
    EXPECT_TRUE(edit_eq(again, e));
}

TEST(Ids, NeverWrapOrCollideAtTheTop) {
    Edit e;
    e.lights = {light(kMax), light(1), light(0)};
    e.tree = {group(2, "G", {})};
    // The highest id plus one would wrap to 0 here, so the search starts from the bottom: 1 is a
    // light, 2 is the group, 3 is free. The light with id 0 then receives that 3.
    EXPECT_EQ(next_id(e), 3u);  // the smallest free id, never 0
    normalize_edit(e);
    EXPECT_EQ(ids(e), std::to_string(kMax) + " 1 3");

    // Duplicating at the top keeps ids distinct and non-zero.
    auto copy = duplicate_item(e, kMax);
    ASSERT_TRUE(copy);
    EXPECT_NE(*copy, 0u);
    // In use are the lights kMax, 1 and 3 and the group 2, which leaves 4 as the smallest free id.
    EXPECT_EQ(*copy, 4u);
    Group* g = find_group(e.tree, 2);
    g->items = {Node::light(1), Node::light(3)};
    // Copying group 2 with two lights inside needs three new ids in one operation, each of which
    // has to take the earlier ones into account. The assignment replaces the nodes of the tree, so
    // g must not be used after it.
    e.tree = {Node::light(kMax), Node::light(4), group(2, "G", {Node::light(1), Node::light(3)})};
    auto gcopy = duplicate_item(e, 2);
    ASSERT_TRUE(gcopy);
    std::set<uint32_t> seen;
    // insert reports false in second when the id is already in the set, so a repeated light id
    // fails here and is printed.
    for (const Light& l : e.lights) EXPECT_TRUE(seen.insert(l.id).second) << l.id;
    EXPECT_EQ(seen.count(0), 0u);
    EXPECT_EQ(seen.count(*gcopy), 0u);  // the group's id is not a light's

    // Pasting at the top.
    Edit p;
    p.lights = {light(kMax)};
    p.tree = {Node::light(kMax)};
    // Pasted ids are not kept even when free: kMax - 1 is unused in p, yet that light becomes 2.
    // The references in the pasted nodes are changed along with the lights.
    add_lights(p, {light(kMax), light(kMax - 1)}, {Node::light(kMax), Node::light(kMax - 1)});
    EXPECT_EQ(ids(p), std::to_string(kMax) + " 1 2");
    EXPECT_EQ(shape(p.tree), std::to_string(kMax) + " 1 2");
}

TEST(Names, UniqueLightAndGroupNames) {
    std::vector<Light> ls = {light(1, "Candle"), light(2, "Candle 2"), light(3, "candle 3")};
    EXPECT_EQ(unique_light_name({}, "Candle"), "Candle");
    // "Candle" and "Candle 2" are taken. "candle 3" does not block "Candle 3", because names are
    // compared with upper and lower case kept apart.
    EXPECT_EQ(unique_light_name(ls, "Candle"), "Candle 3");
    EXPECT_EQ(unique_light_name(ls, "Lamp"), "Lamp");
    std::vector<Node> tree = {group(1, "Group", {group(2, "Group 2", {})}), group(3, "Group 4", {})};
    // Names inside nested groups count too, so "Group 2" is taken. The first gap is used: 3,
    // although 4 exists.
    EXPECT_EQ(unique_group_name(tree), "Group 3");
}

TEST(Duplicate, LightGetsNextNameAndPlace) {
    Edit e;
    e.lights = {light(1, "Candle"), light(2, "Candle 2"), light(3, "42")};
    // A copy is shifted by 0.04 in x so that it does not cover the original: 0.98 becomes 1.02.
    // For the light at 2.99 that would give 3.03, which is held at the limit of 3.
    e.lights[1].x = 0.98f;
    e.lights[2].x = 2.99f;
    e.tree = {Node::light(1), group(4, "G", {Node::light(2), Node::light(3)})};
    auto c = duplicate_item(e, 2);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, 5u);
    const Light& made = e.lights.back();
    EXPECT_EQ(made.id, 5u);
    // A number at the end of a name is counted on, not added to: "Candle 2" gives "Candle 3" and
    // not "Candle 2 2".
    EXPECT_EQ(made.name, "Candle 3");
    EXPECT_FLOAT_EQ(made.x, 1.02f);
    // The copy stands right behind its original and in the same group, while in the light list it
    // goes to the end.
    EXPECT_EQ(shape(e.tree), "1 [4: 2 5 3]");
    auto d = duplicate_item(e, 3);
    // A name made of digits alone is the name itself, not a number to count on, so the copy is "42
    // 2" and not "43".
    EXPECT_EQ(e.lights.back().name, "42 2");
    EXPECT_EQ(e.lights.back().x, 3.0f);
    EXPECT_EQ(*d, 6u);
    // An id that is nowhere in the edit gives an empty result.
    EXPECT_FALSE(duplicate_item(e, 77));
}

TEST(Duplicate, GroupCopiesEverythingInside) {
    Edit e;
    e.lights = {light(1, "Lamp"), light(9, "Other")};
    e.tree = {group(2, "Group 2", {Node::light(1), group(3, "Group 3", {})}), Node::light(9)};
    auto c = duplicate_item(e, 2);
    ASSERT_TRUE(c);
    // The highest id is 9. New ids follow the order of the walk, a group before its items: group
    // 10, light 11, inner group 12.
    EXPECT_EQ(*c, 10u);
    EXPECT_EQ(shape(e.tree), "[2: 1 [3:]] [10: 11 [12:]] 9");
    const Group* g = find_group(e.tree, 10);
    // Only the group that was duplicated gets " copy". Groups inside keep their names, whereas
    // copied lights get the next free name, since each is a new entry in the light list.
    EXPECT_EQ(g->name, "Group 2 copy");
    EXPECT_EQ(find_group(e.tree, 12)->name, "Group 3");
    ASSERT_EQ(e.lights.size(), 3u);
    EXPECT_EQ(e.lights[2].id, 11u);
    EXPECT_EQ(e.lights[2].name, "Lamp 2");
}

TEST(Remove, GroupTakesItsLights) {
    Edit e;
    e.lights = {light(1), light(2), light(3), light(4)};
    e.tree = {Node::light(1), group(5, "G", {Node::light(2), group(6, "H", {Node::light(3)})}), Node::light(4)};
    Edit one = e;
    // Removing the last light of a group leaves the group in place, empty.
    remove_item(one, 3);
    EXPECT_EQ(ids(one), "1 2 4");
    EXPECT_EQ(shape(one.tree), "1 [5: 2 [6:]] 4");
    // Light 3 sits two levels down, in group 6 inside group 5, and must leave the light list as
    // well. If it stayed, normalize_edit would put it back at the top level.
    remove_item(e, 5);
    EXPECT_EQ(ids(e), "1 4");
    EXPECT_EQ(shape(e.tree), "1 4");
    Edit before = e;
    remove_item(e, 99);
    EXPECT_TRUE(edit_eq(e, before));
}

// Ids 1 to 6 and the names "Group" and "Group 2" are taken, so a group made by a move has to be 7,
// "Group 3". The tree reads "1 [5: 2 [6: 3]] 4".
Edit move_fixture() {
    Edit e;
    e.lights = {light(1), light(2), light(3), light(4)};
    e.tree = {Node::light(1), group(5, "Group", {Node::light(2), group(6, "Group 2", {Node::light(3)})}), Node::light(4)};
    return e;
}

TEST(Move, Places) {
    struct Case {
        uint32_t dragged;
        DropPlace place;
        uint32_t target;
        const char* shape;
        // Id of the group that the move had to create; empty when the item went into a place that
        // already existed.
        std::optional<uint32_t> made;
    };
    // End ignores the target, hence the 0. In the row 4 into 2, light 2 is replaced where it
    // stands by group 7 holding 2 and then 4, inside group 5. In the last row group 6 takes its
    // light 3 along.
    const Case cases[] = {
        {1, DropPlace::After, 4, "[5: 2 [6: 3]] 4 1", std::nullopt},
        {4, DropPlace::Before, 3, "1 [5: 2 [6: 4 3]]", std::nullopt},
        {3, DropPlace::End, 0, "1 [5: 2 [6:]] 4 3", std::nullopt},
        {1, DropPlace::Into, 6, "[5: 2 [6: 3 1]] 4", std::nullopt},
        // Into a light: a new group at the target's place, target first.
        {1, DropPlace::Into, 4, "[5: 2 [6: 3]] [7: 4 1]", 7u},
        {4, DropPlace::Into, 2, "1 [5: [7: 2 4] [6: 3]]", 7u},
        {6, DropPlace::Before, 1, "[6: 3] 1 [5: 2] 4", std::nullopt},
    };
    for (const Case& c : cases) {
        Edit e = move_fixture();
        auto r = move_item(e, c.dragged, c.place, c.target);
        EXPECT_EQ(shape(e.tree), c.shape) << c.dragged << " -> " << c.target;
        EXPECT_EQ(r, c.made);
        if (r) {
            EXPECT_EQ(find_group(e.tree, *r)->name, "Group 3");
        }
        // A move rearranges references only; the light list keeps its order.
        EXPECT_EQ(ids(e), "1 2 3 4");
    }
}

TEST(Move, RefusalsChangeNothing) {
    struct Case {
        uint32_t dragged;
        DropPlace place;
        uint32_t target;
    };
    const Case cases[] = {
        {5, DropPlace::Into, 3},    // a group onto a light inside it
        {5, DropPlace::Before, 6},  // a group before a group inside it
        {2, DropPlace::Into, 2},    // onto itself
        {99, DropPlace::After, 1},  // dragged not in the tree
        {1, DropPlace::Before, 99}, // target not in the tree: nothing is taken out
        {1, DropPlace::Into, 99},
        {99, DropPlace::End, 0},
    };
    for (const Case& c : cases) {
        Edit e = move_fixture();
        // An empty result is no proof of a refusal, as most successful moves return one too. The
        // comparison with a new fixture is what shows that nothing was moved.
        EXPECT_FALSE(move_item(e, c.dragged, c.place, c.target));
        EXPECT_TRUE(edit_eq(e, move_fixture())) << c.dragged << " -> " << c.target << ": " << shape(e.tree);
    }
}

TEST(Ungroup, ItemsTakeTheGroupsPlace) {
    std::vector<Node> tree = {Node::light(1), Node::light(2), group(9, "G", {Node::light(3), Node::light(4), Node::light(5)}), Node::light(6)};
    // The items go in at the group's own position and in their order, so 3 4 5 land between 2 and
    // 6, not at the end.
    ungroup(tree, 9);
    EXPECT_EQ(shape(tree), "1 2 3 4 5 6");
    std::vector<Node> nested = {group(1, "A", {group(2, "B", {Node::light(3)})})};
    ungroup(nested, 2);
    EXPECT_EQ(shape(nested), "[1: 3]");
    ungroup(nested, 3);  // a light reference is left alone
    EXPECT_EQ(shape(nested), "[1: 3]");
}

TEST(Search, GroupOfFindAndContains) {
    Edit e = move_fixture();
    // The innermost group is returned: light 3 is also inside group 5, but the answer is 6.
    EXPECT_EQ(group_of(e.tree, 3), 6u);
    EXPECT_EQ(group_of(e.tree, 6), 5u);
    // An item at the top level and an unknown id both give an empty result. A caller who has to
    // tell them apart needs find_node.
    EXPECT_FALSE(group_of(e.tree, 1));
    EXPECT_FALSE(group_of(e.tree, 99));
    EXPECT_TRUE(find_node(e.tree, 3));
    // Id 3 exists but belongs to a light, so the search for groups must not return it.
    EXPECT_FALSE(find_group(e.tree, 3));
    EXPECT_EQ(find_group(e.tree, 6)->name, "Group 2");
    // tree[1] is group 5, and light 3 is found through the group nested in it.
    EXPECT_TRUE(node_contains(e.tree[1], 3));
    EXPECT_FALSE(node_contains(e.tree[1], 4));
}

TEST(Switches, WhichLightsShine) {
    Edit e;
    e.lights = {light(1), light(2), light(3), light(4)};
    // Light 2 is off by its own switch inside a group that is on. Light 3 is on, but its group 6
    // is off. Either one is enough to darken a light.
    e.lights[1].on = false;
    e.tree = {Node::light(1), group(5, "G", {Node::light(2), group(6, "H", {Node::light(3)}, false)})};
    // Light 4 is not in the tree: it follows only `off`.
    EXPECT_EQ(lights_shining(e), (std::vector<bool>{true, false, false, true}));
    e.off = true;
    EXPECT_EQ(lights_shining(e), (std::vector<bool>{false, false, false, false}));
}

TEST(Paste, FreshIdsAndNamesKept) {
    Edit e;
    e.lights = {light(1, "Lamp")};
    e.tree = {Node::light(1)};
    std::vector<Light> pasted = {light(1, "Lamp"), light(2, "Candle")};
    // Reference 77 matches none of the pasted lights, so it must not end up pointing at some light
    // of the edit.
    std::vector<Node> nodes = {group(8, "G", {Node::light(2), Node::light(77)})};
    add_lights(e, pasted, nodes);
    EXPECT_EQ(ids(e), "1 2 3");
    // Pasting leaves names as they are, even when that makes two lights called "Lamp";
    // duplicate_item would have numbered the second.
    EXPECT_EQ(e.lights[1].name, "Lamp");
    // Light 2 became 3, the group took 4, the unknown reference 5 was dropped, and pasted
    // light 1 (now 2), not in any pasted entry, is appended.
    EXPECT_EQ(shape(e.tree), "1 [4: 3] 2");
}

TEST(Paste, ClearDustFocusAtAnyDepth) {
    Group inner;
    inner.id = 2;
    inner.air.dust.focus = 1.0f;
    Group outer;
    outer.id = 1;
    outer.air.dust.focus = 2.0f;
    outer.items = {Node::group(inner)};
    std::vector<Node> nodes = {Node::group(outer)};
    clear_dust_focus(nodes);
    // focus is an optional, so cleared means that it holds no value. A focus of 0 would still
    // count as set.
    EXPECT_FALSE(nodes[0].as_group()->air.dust.focus);
    EXPECT_FALSE(nodes[0].as_group()->items[0].as_group()->air.dust.focus);
}

TEST(Equality, EveryFieldCounts) {
    Edit a;
    a.lights = {light(1)};
    a.tree = {Node::light(1)};
    Edit b = a;
    EXPECT_TRUE(edit_eq(a, b));
    // The comparison is exact; even a thousandth counts as a change.
    b.lights[0].z += 0.001f;
    EXPECT_FALSE(edit_eq(a, b));
    b = a;
    // Floats are compared as values. A comparison of raw bytes would call 0 and -0 different.
    b.lights[0].z = -0.0f;
    a.lights[0].z = 0.0f;
    EXPECT_TRUE(edit_eq(a, b));  // 0 equals -0
    b.lights[0].x = std::nanf("");
    a.lights[0].x = std::nanf("");
    EXPECT_FALSE(edit_eq(a, b));  // NaN equals nothing
    // Even an edit compared with itself is unequal when it holds a NaN, so edit_eq must not take a
    // shortcut for equal addresses.
    EXPECT_FALSE(edit_eq(a, a));
    // Both sides start again from defaults, because the NaN left in a would make each later check
    // pass by itself.
    b = a = Edit{};
    b.air.seed = 2;
    EXPECT_FALSE(edit_eq(a, b));
    b = a;
    b.stops = 0.0f;
    EXPECT_FALSE(edit_eq(a, b));
    b = a;
    b.flip[1] = true;
    EXPECT_FALSE(edit_eq(a, b));
    b = a;
    b.translucency.max = 99;
    EXPECT_FALSE(edit_eq(a, b));
    b = a;
    b.tree = {group(1, "G", {})};
    // Both trees now hold the same group, so its switch is the only difference left.
    a.tree = {group(1, "G", {}, false)};
    EXPECT_FALSE(edit_eq(a, b));
    Light p = light(1), q = light(1);
    p.path = {{0, 0}};
    EXPECT_FALSE(light_eq(p, q));
}

// Changes the field at `target` in visit order (the JSON field list).
struct ChangeField {
    // Position among the single values, counted from 0. A nested record is not counted itself,
    // only the fields in it.
    std::size_t target = 0;
    // Runs on through nested records and is never set back, so each visit needs a new ChangeField.
    std::size_t seen = 0;
    // Stays empty when target lies beyond the last field, which shows that nothing was changed.
    std::string name;

    template <class T>
    void operator()(const char* field, T& value) {
        if constexpr (AirRecord<T>) {
            visit_fields(*this, value);  // the fields of a nested record, one by one
        } else if (seen++ == target) {
            name = field;
            change(value);
        }
    }
    // Required fields count like the others; the visit must reach both kinds for the positions to
    // be complete.
    template <class T>
    void required(const char* field, T& value) {
        (*this)(field, value);
    }

    static void change(float& v) { v += 0.5f; }
    static void change(bool& v) { v = !v; }
    static void change(uint32_t& v) { v += 1; }
    static void change(std::string& v) { v += "x"; }
    template <class T, std::size_t N>
    static void change(std::array<T, N>& v) {
        // The last element is changed, so an equality that compares only the first few is caught.
        change(v[N - 1]);
    }
    template <class T>
    static void change(std::vector<T>& v) {
        v.emplace_back();
    }
    template <class T>
    static void change(std::optional<T>& v) {
        // A value that is present is altered and an absent one is created, so either way the
        // result differs from the original.
        if (v)
            change(*v);
        else
            v.emplace();
    }
};

// Where each field of the visit (the JSON field list) lives.
struct FieldPlaces {
    // Members have different types, so they are told apart by address alone. The addresses are
    // valid only as long as the visited object lives.
    std::set<const void*> places;

    template <class T>
    void operator()(const char*, T& value) {
        // A record is never entered itself: it can share its address with its first member, and
        // the two would then be one entry in the set.
        if constexpr (AirRecord<T>)
            visit_fields(*this, value);
        else
            places.insert(&value);
    }
    template <class T>
    void required(const char* field, T& value) {
        (*this)(field, value);
    }
};

// A member added to Light breaks the binding below until it is named there; then it must be in
// the field list, and every field in the list must count for light_eq.
TEST(Equality, EveryLightMemberIsListedAndCounts) {
    Light l = light(1);
    // A structured binding needs exactly one name per member and binds in order of declaration. By
    // reference, the names stand for the members of l itself, so their addresses can be compared
    // with those of the visit.
    auto& [id, name, on, kind, x, y, z, size, strength, reach, spread, open, aim, kelvin, tint, saturation, haze,
           shine, shadows, path, in_front] = l;
    const std::set<const void*> members{&id,   &name,   &on,     &kind, &x,     &y,          &z,
                                        &size, &strength, &reach, &spread, &open, &aim, &kelvin,
                                        &tint, &saturation, &haze, &shine, &shadows, &path, &in_front};
    FieldPlaces listed;
    visit_fields(listed, l);
    // Equal sets check both directions: no member is absent from the field list, and the list
    // visits nothing that is not a member.
    EXPECT_EQ(listed.places, members);

    const Light base = light(1);
    // The sets are equal, so their size is also the number of positions to try. Each round changes
    // one field of a new copy.
    for (std::size_t k = 0; k < members.size(); ++k) {
        Light changed = base;
        ChangeField c;
        c.target = k;
        visit_fields(c, changed);
        EXPECT_FALSE(light_eq(base, changed)) << c.name;
        // Both orders are checked, so that a comparison which looks at one side only, say at the
        // length of its path, does not pass.
        EXPECT_FALSE(light_eq(changed, base)) << c.name;
        // The changed light must still equal its own copy. This shows that the difference came
        // from the change and not from a value that equals nothing, such as NaN.
        EXPECT_TRUE(light_eq(changed, Light(changed))) << c.name;
    }
}

// As for lights: a member added to an atmosphere record breaks a binding below until it is named
// there; then it must be in the record's field list and count for air_eq.
TEST(Equality, EveryAirMemberIsListedAndCounts) {
    Air a;
    // With a value present, the loop below turns 2.0 into 2.5 and so tests the value of focus. Its
    // absence is tested at the end.
    a.dust.focus = 2.0f;
    // The four records are bound only to be taken apart below; the set lists their fields and
    // seed, 22 addresses in all.
    auto& [seed, mist, smoke, dust, rays] = a;
    auto& [mist_on, mist_amount, mist_patchy, mist_size, mist_low] = mist;
    auto& [smoke_on, smoke_amount, smoke_patchy, smoke_size, smoke_wisps] = smoke;
    auto& [dust_on, dust_amount, dust_size, dust_bright, dust_blur, dust_warmth, dust_focus] = dust;
    auto& [rays_on, rays_amount, rays_count, rays_contrast] = rays;
    const std::set<const void*> members{
        &seed,        &mist_on,     &mist_amount,  &mist_patchy, &mist_size,   &mist_low,
        &smoke_on,    &smoke_amount, &smoke_patchy, &smoke_size,  &smoke_wisps, &dust_on,
        &dust_amount, &dust_size,   &dust_bright,  &dust_blur,   &dust_warmth, &dust_focus,
        &rays_on,     &rays_amount, &rays_count,   &rays_contrast};
    FieldPlaces listed;
    visit_fields(listed, a);
    EXPECT_EQ(listed.places, members);

    const Air base = a;
    for (std::size_t k = 0; k < members.size(); ++k) {
        Air changed = base;
        ChangeField c;
        c.target = k;
        visit_fields(c, changed);
        // A position past the end of the field list would leave the name empty, and the air
        // unchanged.
        EXPECT_FALSE(c.name.empty()) << k;
        EXPECT_FALSE(air_eq(base, changed)) << c.name;
        EXPECT_FALSE(air_eq(changed, base)) << c.name;
        EXPECT_TRUE(air_eq(changed, Air(changed))) << c.name;
    }
    Air none = base;
    none.dust.focus.reset();
    EXPECT_FALSE(air_eq(base, none));
    // Two absent values are equal, unlike one absent and one present.
    EXPECT_TRUE(air_eq(none, none));
}

}  // namespace
}  // namespace qm
