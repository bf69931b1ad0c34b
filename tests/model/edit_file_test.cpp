// edit.json: the exact text written, the reading rules, load_edit and save_edit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "model/edit.h"
#include "model/edit_file.h"
#include "model/paths.h"
#include "model/presets.h"
#include "model/model_test_util.h"
#include "platform/os/files.h"
#include "model/tree.h"
#include "support/no_file_override.h"

namespace qm {
namespace {

// Checks the edit's JSON in two layers: first text alone, through edit_json and parse_edit, then
// files in a temporary folder, through the read, load, save and keep calls. The exact-text tests
// build their expectation from this constant, default_air and tail, so a changed default or field
// order must be changed in these and in the one full literal. The file tests lean on rich_edit,
// which must stay normalized and within every range, because several of them expect it back
// unchanged. In this constant the first line has no indent, as it follows a key, and the rest
// stands one level deep.
const char* kAdjustDefault = R"({
    "min": 0.0,
    "max": 100.0,
    "contrast": 1.0
  })";

// Gives the text of a default atmosphere as it looks when nested. The literal is laid out for
// depth zero and ind is added after each line break, so the opening brace, which follows a key,
// gets none. With an ind of two spaces, "seed" moves from two spaces to four and the last brace
// from none to two.
std::string default_air(const std::string& ind) {
    std::string s = R"({
  "seed": 1,
  "mist": {
    "on": false,
    "amount": 45.0,
    "patchy": 60.0,
    "size": 60.0,
    "low": 40.0
  },
  "smoke": {
    "on": false,
    "amount": 40.0,
    "patchy": 90.0,
    "size": 50.0,
    "wisps": 60.0
  },
  "dust": {
    "on": false,
    "amount": 30.0,
    "size": 25.0,
    "bright": 45.0,
    "blur": 40.0,
    "warmth": 0.0,
    "focus": null
  },
  "rays": {
    "on": false,
    "amount": 40.0,
    "count": 45.0,
    "contrast": 50.0
  }
})";
    std::string out;
    for (char c : s) {
        out += c;
        if (c == '\n') out += ind;
    }
    return out;
}

// Builds the whole text of an edit in which only the lights and the tree differ from the defaults.
// Both arguments must already be indented for depth one, as they are pasted in unchanged.
std::string tail(const std::string& lights_text, const std::string& tree_text) {
    return "{\n  \"tree\": " + tree_text +
           ",\n  \"off\": false,\n  \"stops\": null,\n  \"white\": null,\n  \"flip\": [\n    false,\n    false\n  ],\n"
           "  \"air\": " + default_air("  ") + ",\n  \"lights\": " + lights_text +
           ",\n  \"depth\": " + kAdjustDefault + ",\n  \"thickness\": " + kAdjustDefault +
           ",\n  \"translucency\": " + kAdjustDefault + "\n}";
}

// The literal is compared with the writer and then with tail, so an error in the helpers cannot
// hide behind an equal error in the tests that use them.
TEST(EditJson, DefaultEditTextIsExact) {
    // Written out in full once, so that any change of layout or number form shows.
    const std::string expected = R"({
  "tree": [],
  "off": false,
  "stops": null,
  "white": null,
  "flip": [
    false,
    false
  ],
  "air": {
    "seed": 1,
    "mist": {
      "on": false,
      "amount": 45.0,
      "patchy": 60.0,
      "size": 60.0,
      "low": 40.0
    },
    "smoke": {
      "on": false,
      "amount": 40.0,
      "patchy": 90.0,
      "size": 50.0,
      "wisps": 60.0
    },
    "dust": {
      "on": false,
      "amount": 30.0,
      "size": 25.0,
      "bright": 45.0,
      "blur": 40.0,
      "warmth": 0.0,
      "focus": null
    },
    "rays": {
      "on": false,
      "amount": 40.0,
      "count": 45.0,
      "contrast": 50.0
    }
  },
  "lights": [],
  "depth": {
    "min": 0.0,
    "max": 100.0,
    "contrast": 1.0
  },
  "thickness": {
    "min": 0.0,
    "max": 100.0,
    "contrast": 1.0
  },
  "translucency": {
    "min": 0.0,
    "max": 100.0,
    "contrast": 1.0
  }
})";
    EXPECT_EQ(edit_json(Edit{}), expected);
    EXPECT_EQ(tail("[]", "[]"), expected);  // the helper below builds the same frame
}

// The light's own data stands in the lights list, and the tree only names it by id, here as
// "Light": 2 inside the group. Fields not set below come from default_light, so the expected text
// pins those defaults as well.
TEST(EditJson, LightInsideGroupTextIsExact) {
    Edit e;
    Light l = default_light();
    l.id = 2;
    // A quote and a line break, so that the escaping shows in the expected text.
    l.name = "Lamp \"a\"\n";
    l.kind = "Lamp";
    // The nearest float to 0.08 is not exactly 0.08; the writer must give the short form that
    // reads back to the same float, not the digits of its double value.
    l.size = 0.08f;
    l.strength = 12;
    l.kelvin = 2800;
    // The second point pins the exponent forms: a small number as 1e-7, without zero padding, and
    // a large one as 1.5e+13, with its plus sign.
    l.path = {{0.1f, -0.2f}, {1e-7f, 1.5e13f}};
    l.in_front = 0.25f;
    e.lights.push_back(l);
    Group g;
    g.id = 1;
    g.name = "Group";
    g.on = false;
    g.items.push_back(Node::light(2));
    e.tree.push_back(Node::group(g));

    const std::string light_text = R"([
    {
      "id": 2,
      "name": "Lamp \"a\"\n",
      "on": true,
      "kind": "Lamp",
      "x": 0.5,
      "y": 0.5,
      "z": 3.0,
      "size": 0.08,
      "strength": 12.0,
      "reach": 1.0,
      "spread": 0.0,
      "open": 100.0,
      "aim": [
        0.0,
        0.0,
        1.0
      ],
      "kelvin": 2800.0,
      "tint": [
        1.0,
        1.0,
        1.0
      ],
      "saturation": 1.0,
      "haze": 0.0,
      "shine": 1.0,
      "shadows": true,
      "path": [
        [
          0.1,
          -0.2
        ],
        [
          1e-7,
          1.5e+13
        ]
      ],
      "in_front": 0.25
    }
  ])";
    // The group's atmosphere is a member four levels deep, hence the eight spaces given to
    // default_air.
    const std::string tree_text = "[\n    {\n      \"Group\": {\n        \"id\": 1,\n        \"name\": \"Group\",\n"
                                  "        \"on\": false,\n        \"air\": " +
                                  default_air("        ") +
                                  ",\n        \"items\": [\n          {\n            \"Light\": 2\n          }\n"
                                  "        ]\n      }\n    }\n  ]";
    EXPECT_EQ(edit_json(e), tail(light_text, tree_text));
}

// An edit with most top-level fields off their defaults and a group inside a group. Its ids are
// all different, each light stands in the tree exactly once, and the edit's own atmosphere stays
// off; load_edit therefore has nothing to repair or move. Numbers must stay within the ranges of
// bound_edit_numbers, or the tests that expect no change fail.
Edit rich_edit() {
    Edit e;
    e.off = true;
    e.stops = -1.25f;
    e.white = std::array<float, 2>{5100.0f, -12.5f};
    e.flip = {true, false};
    e.depth = Adjust{20, 80, 1.5f};
    e.thickness = Adjust{0, 50, 2};
    e.translucency = Adjust{5, 95, 0.5f};
    // Each id also serves as an index into presets(), which must therefore hold at least six
    // entries.
    for (uint32_t id : {3u, 4u, 5u}) {
        Light l = presets()[id].light;
        l.id = id;
        l.x = 0.1f * static_cast<float>(id);
        // The compiler already rounds 0.123456789f to the nearest float, so the text has to bring
        // back that float, not these nine digits.
        l.path = {{0.01f, 0.02f}, {-0.3f, 0.123456789f}};
        e.lights.push_back(l);
    }
    e.lights[1].in_front = 0.4f;
    Group inner;
    inner.id = 2;
    // The check mark takes several bytes in UTF-8, so names outside ASCII make the round trip too.
    inner.name = "Inner ✓";
    inner.air.seed = 7;
    inner.air.dust.on = true;
    inner.air.dust.focus = 2.5f;
    inner.items = {Node::light(4)};
    Group outer;
    outer.id = 1;
    outer.name = "Outer";
    outer.on = false;
    outer.air.rays.on = true;
    outer.items = {Node::group(inner), Node::light(5)};
    e.tree = {Node::light(3), Node::group(outer)};
    return e;
}

// Equality is checked on the values and on the text written again, so a difference that one
// comparison does not look at can still show in the other.
TEST(EditJson, RoundTripKeepsEverything) {
    Edit e = rich_edit();
    Result<Edit> back = parse_edit(edit_json(e));
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(edit_eq(e, *back));
    EXPECT_EQ(edit_json(*back), edit_json(e));
    // Compact text reads back too.
    Result<Edit> compact = parse_edit(json::write_compact(e));
    ASSERT_TRUE(compact);
    EXPECT_TRUE(edit_eq(e, *compact));
}

// Three rules meet here. An infinite plain number is written as the largest finite float of its
// sign, a NaN as the field's default, and an optional number that is either one as null. Null is
// no way out for a plain field, since the reader refuses {"x": null} and the whole edit would be
// lost.
TEST(EditJson, NonFiniteNumbersStayReadable) {
    Edit e;
    Light l = default_light();
    l.id = 1;
    l.x = std::numeric_limits<float>::infinity();
    l.y = -std::numeric_limits<float>::infinity();
    l.z = std::numeric_limits<float>::quiet_NaN();
    l.aim = {std::numeric_limits<float>::quiet_NaN(), 0, 1};
    l.in_front = std::numeric_limits<float>::quiet_NaN();
    e.lights.push_back(l);
    e.tree.push_back(Node::light(1));
    // Infinite but optional, so it ends as null and not as 3.4028235e+38 like x above.
    e.stops = std::numeric_limits<float>::infinity();
    e.depth.contrast = std::numeric_limits<float>::quiet_NaN();
    std::string text = edit_json(e);
    EXPECT_NE(text.find("\"x\": 3.4028235e+38"), std::string::npos) << text;
    EXPECT_NE(text.find("\"y\": -3.4028235e+38"), std::string::npos);
    EXPECT_NE(text.find("\"z\": 3.0"), std::string::npos);       // NaN: the field's default
    EXPECT_NE(text.find("\"stops\": null"), std::string::npos);  // optionals keep null
    EXPECT_NE(text.find("\"in_front\": null"), std::string::npos);
    Result<Edit> back = parse_edit(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->lights[0].x, std::numeric_limits<float>::max());
    EXPECT_EQ(back->lights[0].z, 3.0f);
    // Only the NaN element of aim is replaced, by the default for that place in the array.
    EXPECT_EQ(back->lights[0].aim[0], 0.0f);
    EXPECT_EQ(back->depth.contrast, 1.0f);
    EXPECT_FALSE(back->stops);
    EXPECT_FALSE(back->lights[0].in_front);
}

// A text that must read as given (true) or fail the read (false).
struct ReadCase {
    // Shown on failure, because the loop goes on through the remaining cases.
    const char* name;
    const char* text;
    bool reads;
};

TEST(EditJson, ReadingRules) {
    // Several cases come in pairs that mark a border. 4294967296 is one more than a 32-bit id can
    // hold. A group may lack its air but not its items. Records skip unknown keys, so "Off": 5 is
    // no type error, while a tree entry must have exactly one known key. A record may also be an
    // array in field order: three numbers fill depth, two leave out the required contrast, and the
    // long light array has a 22nd element for 21 fields.
    const ReadCase cases[] = {
        {"empty object", "{}", true},
        {"unknown keys skipped", R"({"zzz": [1, {"a": null}], "lights": [{"what": 1}]})", true},
        {"group without items", R"({"tree": [{"Group": {"id": 1, "name": "G", "on": true}}]})", false},
        {"group without air", R"({"tree": [{"Group": {"id": 1, "name": "G", "on": true, "items": []}}]})", true},
        {"adjust without contrast", R"({"depth": {"min": 0, "max": 100}})", false},
        {"repeated key", R"({"off": true, "off": false})", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"text after the object", "{} x", false},
        {"whitespace after the object", "{} \r\n\t", true},
        {"form feed is not whitespace", "{}\f", false},
        {"number for text", R"({"lights": [{"name": 5}]})", false},
        {"null in x", R"({"lights": [{"x": null}]})", false},
        {"fractional id", R"({"lights": [{"id": 1.5}]})", false},
        {"negative id", R"({"lights": [{"id": -1}]})", false},
        {"id above u32", R"({"lights": [{"id": 4294967296}]})", false},
        {"bare string tree entry", R"({"tree": ["Light"]})", false},
        {"entry with two members", R"({"tree": [{"Light": 1, "Group": 2}]})", false},
        {"entry with other key", R"({"tree": [{"light": 1}]})", false},
        {"key case matters", R"({"Off": 5})", true},
        {"short fixed array", R"({"flip": [true]})", false},
        {"seed negative", R"({"air": {"seed": -1}})", false},
        {"seed fraction", R"({"air": {"seed": 1.5}})", false},
        {"adjust as array", R"({"depth": [1, 2, 3]})", true},
        {"short adjust array", R"({"depth": [1, 2]})", false},
        {"too long light array", "{\"lights\": [[1,\"a\",true,\"k\",0,0,0,0,0,0,0,0,[0,0,1],0,[1,1,1],0,0,0,true,[],null,9]]}", false},
        {"invalid utf-8", "{\"lights\": [{\"name\": \"\xC3\x28\"}]}", false},
    };
    for (const ReadCase& c : cases) {
        Result<Edit> r = parse_edit(c.text);
        // A refused text adds the reader's own error to the message; a text wrongly accepted has
        // none to show.
        EXPECT_EQ(r.ok(), c.reads) << c.name << (r ? "" : ": " + r.error());
    }
}

// Records given as arrays fill their fields by position and leave the rest at the defaults: [7,
// "Two"] sets id and name, and [true, 12] sets the dust's switch and amount.
TEST(EditJson, ReadValues) {
    Result<Edit> r = parse_edit(R"({"stops": 1, "lights": [[7, "Two"], {}],
        "air": {"seed": 7, "mist": {"on": true}, "dust": [true, 12]}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->stops, 1.0f);
    ASSERT_EQ(r->lights.size(), 2u);
    EXPECT_EQ(r->lights[0].id, 7u);
    EXPECT_EQ(r->lights[0].name, "Two");
    // With the two given fields set back to their defaults, one comparison covers all the others.
    Light rest = r->lights[0];
    rest.id = 0;
    rest.name = "Light";
    EXPECT_TRUE(light_eq(rest, default_light()));
    // Reading alone hands out no ids: the empty light still equals the default one, id 0 included.
    // Numbering is left to load_edit.
    EXPECT_TRUE(light_eq(r->lights[1], default_light()));
    EXPECT_EQ(r->air.seed, 7u);
    EXPECT_TRUE(r->air.mist.on);
    EXPECT_EQ(r->air.mist.amount, 45.0f);
    EXPECT_EQ(r->air.mist.low, 40.0f);
    EXPECT_TRUE(r->air.dust.on);
    EXPECT_EQ(r->air.dust.amount, 12.0f);
    EXPECT_EQ(r->air.dust.size, 25.0f);

    Result<Edit> f = parse_edit(R"({"stops": null, "air": {"dust": {"focus": 2.5}}})");
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->stops);
    EXPECT_EQ(*f->air.dust.focus, 2.5f);
}

// Groups nested n deep: each level opens three containers (entry, group, items).
std::string nested(int levels) {
    std::string s = "{\"tree\": [";
    // The items key is needed at each level, since a group without it is refused and the depth
    // would not be what fails.
    for (int i = 0; i < levels; ++i) s += "{\"Group\": {\"id\": " + std::to_string(i + 1) + ", \"name\": \"g\", \"on\": true, \"items\": [";
    // Closes the items, the group and the entry of one level; with no levels at all the result is
    // an empty tree.
    for (int i = 0; i < levels; ++i) s += "]}}";
    return s + "]}";
}

// The innermost items array is empty but counts as open. Since each level adds three, the test
// places the limit between 128 and 130 and no closer.
TEST(EditJson, NestingLimit) {
    // Edit object + tree array = 2, plus 3 per level: 42 levels open 128, 43 open 131.
    EXPECT_TRUE(parse_edit(nested(42)));
    EXPECT_FALSE(parse_edit(nested(43)));
}

TEST(EditFile, LoadMissingEmptyAndNormalized) {
    TempDir dir;
    PhotoPaths p = paths_in(dir.path);
    // A missing file is the normal state of a photo not edited yet: the default edit, with neither
    // flag set.
    EditFile missing = read_edit_file(p);
    EXPECT_TRUE(edit_eq(missing.edit, Edit{}));
    EXPECT_FALSE(missing.damaged);
    EXPECT_FALSE(missing.read_error);

    // The light has no id and the tree names light 99, which does not exist. Loading gives the
    // light id 1, drops the stray entry and adds one for the light, so the tree again names just
    // what is there.
    write_file(p.work / "edit.json", R"({"lights": [{}], "tree": [{"Light": 99}]})");
    Edit e = load_edit(p);
    ASSERT_EQ(e.lights.size(), 1u);
    EXPECT_EQ(e.lights[0].id, 1u);
    ASSERT_EQ(e.tree.size(), 1u);
    EXPECT_EQ(e.tree[0].id(), 1u);

    // An atmosphere switched on for the edit itself is moved into a new group named "Atmosphere",
    // and the edit's own is left off, so it is not applied twice.
    write_file(p.work / "edit.json", R"({"air": {"mist": {"on": true}}})");
    e = load_edit(p);
    ASSERT_EQ(e.tree.size(), 1u);
    EXPECT_EQ(e.tree[0].as_group()->name, "Atmosphere");
    EXPECT_FALSE(e.air.any_on());
}

TEST(EditFile, EveryDamagedFileIsKeptNumberedNewestLast) {
    TempDir dir;
    PhotoPaths p = paths_in(dir.path);
    // Three kinds of damage: sound JSON with a value of the wrong type, broken syntax, and bytes
    // that are not UTF-8.
    const std::vector<std::string> damaged{R"({"lights": [{"x": null}]})", "{broken", std::string("\xff\xfe")};
    const std::vector<std::string> names{"edit.json.unreadable", "edit.json.unreadable.2", "edit.json.unreadable.3"};
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        write_file(p.work / "edit.json", damaged[i]);
        EditFile got = read_edit_file(p);
        EXPECT_TRUE(got.damaged);
        EXPECT_FALSE(got.read_error);
        EXPECT_TRUE(edit_eq(got.edit, Edit{}));
        EXPECT_EQ(read_file(p.work / "edit.json"), damaged[i]);  // reading leaves it alone
        // Keeping moves the file away, so edit.json is gone until the next save. The first copy
        // has no number and later ones count from 2.
        Result<fs::path> kept = keep_damaged_edit(p);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(*kept, p.work / names[i]);
        EXPECT_FALSE(fs::exists(p.work / "edit.json"));
        ASSERT_TRUE(save_edit(p, rich_edit()));
        EXPECT_FALSE(read_edit_file(p).damaged);
    }
    // None overwrote another.
    for (std::size_t i = 0; i < damaged.size(); ++i) EXPECT_EQ(read_file(p.work / names[i]), damaged[i]);
    // Saving over a good file keeps no copy and leaves no temporary.
    ASSERT_TRUE(save_edit(p, Edit{}));
    // Four files are expected: edit.json and the three kept copies.
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(p.work)) entries += e.is_regular_file();
    EXPECT_EQ(entries, 4u);
    // With no file to keep, the call fails instead of reporting a path.
    EXPECT_FALSE(keep_damaged_edit(paths_in(dir.path / "none")));
}

TEST(EditFile, AFileThatCouldNotBeReadIsNotDamage) {
    TempDir dir;
    PhotoPaths p = paths_in(dir.path);
    ASSERT_TRUE(save_edit(p, rich_edit()));
    const std::string text = read_file(p.work / "edit.json");
    ::chmod((p.work / "edit.json").c_str(), 0);
    // Declared outside the block so that the result outlives the guard.
    EditFile got;
    {
        // Root may read a file of mode 0, so without this guard the read would succeed in a test
        // run as root. It covers only the read, and ends before the mode is put back.
        testing::NoFileOverride as_a_user;
        got = read_edit_file(p);
    }
    ::chmod((p.work / "edit.json").c_str(), 0644);
    ASSERT_TRUE(got.read_error);
    EXPECT_EQ(*got.read_error, files::os_error_text(EACCES));
    EXPECT_FALSE(got.damaged);
    // The edit is the default one here as well, although the text on disk is good. Only read_error
    // tells a caller that saving now would replace an edit it never saw.
    EXPECT_TRUE(edit_eq(got.edit, Edit{}));
    EXPECT_EQ(read_file(p.work / "edit.json"), text);
    // A folder in the file's place cannot be read either; that is no damage of its text.
    fs::remove(p.work / "edit.json");
    fs::create_directories(p.work / "edit.json");
    got = read_edit_file(p);
    EXPECT_TRUE(got.read_error);
    EXPECT_FALSE(got.damaged);
}

TEST(EditFile, NumbersThatWouldBreakThePictureAreBounded) {
    TempDir dir;
    PhotoPaths p = paths_in(dir.path);
    // Out of the 32-bit range a number reads as infinite; float max is what such a value was
    // written back as.
    write_file(p.work / "edit.json", R"({"stops": -1e308, "white": [1e39, 0],
        "lights": [{"strength": 3.4028235e38, "kelvin": 1e39, "aim": [0, -1e39, 1], "in_front": 1e39, "x": 0.2},
                   {"strength": -1e39, "path": [[1e39, 0.1]]}],
        "tree": [{"Group": {"id": 9, "name": "g", "on": true, "items": [{"Light": 1}],
                            "air": {"mist": {"on": true, "amount": 1e39}, "smoke": {"amount": 1e30}}}}]})");
    EditFile got = read_edit_file(p);
    ASSERT_FALSE(got.damaged);
    const Edit& e = got.edit;
    // The rule depends on the field. Stops and strength go to an end of their range even from
    // infinity, kelvin and the aim get a fixed fallback, and the optional white and in_front are
    // dropped, white as a whole though only its first number was infinite.
    EXPECT_EQ(e.stops, -3.0f);
    EXPECT_FALSE(e.white);
    ASSERT_EQ(e.lights.size(), 2u);
    EXPECT_EQ(e.lights[0].strength, 100.0f);
    EXPECT_EQ(e.lights[0].kelvin, 3800.0f);
    EXPECT_EQ(e.lights[0].aim[1], 0.0f);
    EXPECT_FALSE(e.lights[0].in_front);
    EXPECT_EQ(e.lights[0].x, 0.2f);  // in range: as it was
    EXPECT_EQ(e.lights[1].strength, 0.0f);
    EXPECT_EQ(e.lights[1].path.at(0)[0], 0.0f);
    const Group* g = e.tree.at(0).as_group();
    ASSERT_TRUE(g);
    // Infinite gives the default 45, while the finite 1e30 of the smoke below stops at 100.
    EXPECT_EQ(g->air.mist.amount, 45.0f);
    EXPECT_EQ(g->air.smoke.amount, 100.0f);
    // Within the ranges nothing changes.
    Edit rich = rich_edit();
    Edit bounded = rich;
    bound_edit_numbers(bounded);
    EXPECT_TRUE(edit_eq(bounded, rich));
}

// Sets every number of an atmosphere to one value, the dust focus included.
struct SetNumbers {
    float to;
    // Walks nested atmosphere records by visiting itself again. Types without a branch, such as
    // the seed and the switches, are passed over untouched.
    template <class T>
    void operator()(const char*, T& v) {
        if constexpr (AirRecord<T>)
            visit_fields(*this, v);
        else if constexpr (std::is_same_v<T, float>)
            v = to;
        else if constexpr (std::is_same_v<T, std::optional<float>>)
            v = to;
    }
};

// Every number of a group's atmosphere: infinite gives its default (the focus none), huge its
// scale's end; the seed and the switches stay.
TEST(EditFile, EveryAtmosphereNumberIsBounded) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    for (float to : {kInf, -kInf, 1e30f, -1e30f}) {
        SCOPED_TRACE(to);
        Group g;
        g.air.seed = 7;
        g.air.smoke.on = true;
        SetNumbers set{to};
        visit_fields(set, g.air);
        Edit e;
        e.tree = {Node::group(g)};
        // Called directly rather than through a saved file, because the writer turns an infinite
        // number into the largest finite one and the infinite cases would never arrive.
        bound_edit_numbers(e);
        const Air& got = e.tree[0].as_group()->air;
        Air want;
        // For an infinite value the expectation is simply a default Air. For a finite one each
        // number goes to 100 or -100 by its sign, and the focus is then set back to the value
        // itself.
        if (std::isfinite(to)) {
            SetNumbers ends{to > 0 ? 100.0f : -100.0f};
            visit_fields(ends, want);
            want.dust.focus = to;  // a finite distance, however far, stays
        }
        want.seed = 7;
        want.smoke.on = true;
        EXPECT_TRUE(air_eq(got, want));
        // The mist is switched off in this group, so this shows that numbers of an inactive part
        // are bounded too.
        EXPECT_EQ(got.mist.patchy, want.mist.patchy);
    }
}

TEST(EditFile, SaveCreatesFolderAndReportsFailure) {
    TempDir dir;
    PhotoPaths p = paths_in(dir.path / "a" / "b");
    ASSERT_TRUE(save_edit(p, rich_edit()));
    Edit back = load_edit(p);
    // Holds only because rich_edit is already normalized; load_edit would otherwise return a
    // repaired edit.
    EXPECT_TRUE(edit_eq(back, rich_edit()));
    std::string text = read_file(p.work / "edit.json");
    EXPECT_EQ(text.back(), '}');  // no final line break

    // A file where the folder should be: the error comes back and nothing is written.
    write_file(dir.path / "blocked", "x");
    // A folder cannot be made below a plain file, so this path fails even for root.
    PhotoPaths q = paths_in(dir.path / "blocked" / "w");
    Status s = save_edit(q, Edit{});
    EXPECT_FALSE(s);
    EXPECT_FALSE(s.error().empty());
    EXPECT_EQ(read_file(dir.path / "blocked"), "x");
}

TEST(EditFile, NeverRemakesTheFolderOfAVanishedPhoto) {
    TempDir dir;
    // An unplugged drive: the photo and its folder are gone, the mount point is still there.
    fs::path photo = dir.path / "media" / "Drive" / "Shoot" / "a.jpg";
    write_file(photo, "photo");
    // These paths start from a photo, unlike those of paths_in in the other tests, and saving
    // depends on that photo being present.
    PhotoPaths p = photo_paths(photo);
    ASSERT_TRUE(save_edit(p, rich_edit()));  // beside a present photo .tessary is made
    EXPECT_EQ(read_file(p.work / "edit.json"), edit_json(rich_edit()));
    fs::remove_all(dir.path / "media" / "Drive" / "Shoot");
    Status s = save_edit(p, Edit{});
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("no longer"), std::string::npos) << s.error();
    EXPECT_FALSE(fs::exists(dir.path / "media" / "Drive" / "Shoot"));
    // The folder is there but the photo is not (an empty mount point): nothing is made either.
    fs::create_directories(photo.parent_path());
    // An edit written into an empty mount point would land on the disk beneath and be hidden as
    // soon as the drive is mounted again.
    EXPECT_FALSE(save_edit(p, Edit{}));
    EXPECT_FALSE(fs::exists(photo.parent_path() / ".tessary"));
}

// The stamp says which file the caller last read or wrote. The file on disk is set aside only when
// its text is not the one the stamp stands for; a different file identity alone is not enough.
TEST(EditFile, ACheckedSaveKeepsOnlyAFileAnotherWriterChanged) {
    TempDir dir;
    PhotoPaths p = paths_in(dir.path);
    // No file, none known: written.
    Result<EditSaved> first = save_edit_checked(p, rich_edit(), std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->kept_other);
    // The stamp returned by a save equals that of a fresh read, so a caller can pass it to its
    // next save without reading the file again.
    EXPECT_EQ(read_edit_file(p).stamp->file, first->stamp.file);
    EXPECT_EQ(read_edit_file(p).stamp->text_hash, first->stamp.text_hash);
    // A stamp that changed by itself (a share that renumbers its files) over the same text: nothing kept.
    EditStamp renumbered = first->stamp;
    // Only the inode number differs now; the text hash still matches the file.
    renumbered.file.ino += 1;
    Result<EditSaved> again = save_edit_checked(p, Edit{}, renumbered);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->kept_other);
    // Another writer's text: kept aside, numbered, before this edit is written.
    ASSERT_TRUE(save_edit(p, rich_edit()));
    for (const char* name : {"edit.json.other", "edit.json.other.2"}) {
        // The stamp stands for the text of the empty edit in both passes, while the disk holds
        // rich_edit, put there by the plain save before the loop and again at the end of each
        // pass.
        Result<EditSaved> mine = save_edit_checked(p, Edit{}, again->stamp);
        ASSERT_TRUE(mine);
        ASSERT_TRUE(mine->kept_other);
        EXPECT_EQ(*mine->kept_other, p.work / name);
        EXPECT_EQ(read_file(p.work / name), edit_json(rich_edit()));
        EXPECT_EQ(read_file(p.work / "edit.json"), edit_json(Edit{}));
        ASSERT_TRUE(save_edit(p, rich_edit()));
    }
    // A file there that this copy never read: kept too.
    EXPECT_TRUE(save_edit_checked(p, Edit{}, std::nullopt)->kept_other);
}

// Two child processes save while the parent keeps reading. Each text the parent sees must be one
// of the two whole ones, which holds only if a save replaces the file in a single step.
TEST(EditFile, ConcurrentWritersNeverMixTheirBytes) {
    TempDir dir;
    PhotoPaths p = paths_in(dir.path);
    // Two copies of the program on one photo, each writing its own large edit again and again.
    Edit a = rich_edit(), b;
    // The two edits differ in length and in their lights, so a cut or blended file equals neither
    // text.
    for (int i = 0; i < 400; ++i) a.lights.push_back(default_light());
    for (int i = 0; i < 300; ++i) b.lights.push_back(rich_edit().lights.front());
    const std::string ta = edit_json(a), tb = edit_json(b);
    // The file must exist before the children start, or an early read would find nothing and count
    // as mixed.
    ASSERT_TRUE(save_edit(p, a));
    std::vector<pid_t> children;
    for (const Edit* e : {&a, &b}) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child leaves through _exit, which runs no destructors; a normal return would let its
        // copy of dir clean up the folder the other processes still use.
        if (pid == 0) {
            bool ok = true;
            // The save stands before && so that it runs every time, even after an earlier one has
            // failed.
            for (int i = 0; i < 150; ++i) ok = save_edit(p, *e).ok() && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    int seen_a = 0, seen_b = 0, mixed = 0;
    for (;;) {
        std::string now = read_file(p.work / "edit.json");
        if (now == ta) ++seen_a;
        else if (now == tb) ++seen_b;
        else ++mixed;
        int status = 0;
        bool all_done = true;
        for (pid_t& c : children) {
            // WNOHANG returns at once while the child still runs, so reading goes on. A finished
            // child is set to 0, and the c > 0 test then keeps it from being waited for again; to
            // waitpid, 0 would mean any child of the process group.
            if (c > 0 && ::waitpid(c, &status, WNOHANG) == c) {
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                c = 0;
            }
            all_done = all_done && c == 0;
        }
        // Checked after the read, so even children that finish at once leave one text counted.
        if (all_done) break;
    }
    EXPECT_EQ(mixed, 0);
    EXPECT_GT(seen_a + seen_b, 0);
    std::string last = read_file(p.work / "edit.json");
    EXPECT_TRUE(last == ta || last == tb);
    // No temporary file of either writer may remain, nor any copy set aside.
    for (const auto& e : fs::directory_iterator(p.work)) EXPECT_EQ(e.path().filename(), "edit.json");
}

}  // namespace
}  // namespace qm
