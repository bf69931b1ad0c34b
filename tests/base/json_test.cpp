// The strict reader's rules, the binding layer and the writers' exact text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.h"

using namespace qm;

namespace {

struct Pair {
    float a = 1.5f;
    uint32_t n = 7;
};
// One function serves both reading and writing, with the binding layer's visitor passed as V. The
// order of the calls matters: it sets the positions in array form, so [3,9] gives a = 3 and n = 9,
// and the order of the keys in written text.
template <class V>
void visit_fields(V& v, Pair& p) {
    v("a", p.a);
    v("n", p.n);
}

struct Strict {
    uint32_t id = 0;
    std::string name;
    bool on = false;
    std::vector<Pair> items;
};
// A missing required field fails the read, while a missing "on" keeps its default. Since "on"
// stands between required fields, array form can't leave it out: its place must be filled for
// "items" to be the fourth value.
template <class V>
void visit_fields(V& v, Strict& s) {
    v.required("id", s.id);
    v.required("name", s.name);
    v("on", s.on);
    v.required("items", s.items);
}

// The initial values matter to the tests below: a key left out of the input keeps them, and the 1
// at the end of aim is what a NaN in that place is written as.
struct Mixed {
    std::optional<float> stops;
    std::array<float, 3> aim{0, 0, 1};
    std::vector<std::array<float, 2>> path;
    std::string text = "x";
    bool flag = true;
};
template <class V>
void visit_fields(V& v, Mixed& m) {
    v("stops", m.stops);
    v("aim", m.aim);
    v("path", m.path);
    v("text", m.text);
    v("flag", m.flag);
}

}  // namespace

TEST(JsonParse, StrictRules) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {" \t\r\n{} \t\r\n", true},
        {"\xEF\xBB\xBF{}", false},           // byte-order mark
        {"{}x", false},                      // text after the value
        {"{} {}", false},                    // two values
        {"{\"a\":1,\"a\":2}", false},        // repeated key
        {"{\"a\":{\"b\":1},\"b\":2}", true}, // same key at different levels
        {"\f{}", false},                     // form feed is not whitespace
        {"\v{}", false},
        {"{\"a\":\"\xC3\x28\"}", false},     // broken UTF-8
        {"{\"a\":\"\xE2\x80\xA6\"}", true},  // "…"
        {"{\"a\":\"\\ud800\"}", false},      // lone surrogate
        {"[1,]", false},
        {"{\"a\":1,}", false},
        {"// c\n{}", false},
        {"", false},
        {"null", true},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse(c.text).ok(), c.ok) << c.text;
}

TEST(JsonParse, DepthLimitIs128OpenContainers) {
    // Both texts are balanced nested arrays, so the depth is the only thing that can make the
    // longer one fail.
    std::string ok(128, '['), bad(129, '[');
    ok += std::string(128, ']');
    bad += std::string(129, ']');
    EXPECT_TRUE(json::parse(ok).ok());
    EXPECT_FALSE(json::parse(bad).ok());
}

TEST(JsonParse, ManyKeysStillCatchRepeats) {
    std::string t = "{";
    // Each key ends with a comma, which leaves t an open object that either ending completes. The
    // bad ending repeats k3, a key met long before, so comparing only with recent keys would miss
    // it.
    for (int i = 0; i < 100; ++i) t += "\"k" + std::to_string(i) + "\":1,";
    std::string good = t + "\"last\":1}";
    std::string bad = t + "\"k3\":1}";
    EXPECT_TRUE(json::parse(good).ok());
    EXPECT_FALSE(json::parse(bad).ok());
}

TEST(JsonBind, NumbersByLexeme) {
    // a and n are the values expected after a good read; fields the text doesn't set show Pair's
    // defaults, 1.5 and 7. In rows with ok false they are only fillers.
    struct Case {
        const char* text;
        bool ok;
        float a;
        uint32_t n;
    } cases[] = {
        {R"({"n":4294967295})", true, 1.5f, 4294967295u},
        {R"({"n":4294967296})", false, 0, 0},
        {R"({"n":1.5})", false, 0, 0},
        {R"({"n":-1})", false, 0, 0},
        {R"({"n":-0})", false, 0, 0},
        {R"({"n":1e2})", false, 0, 0},  // u32 only from integer lexemes
        {R"({"n":1.0})", false, 0, 0},
        {R"({"n":"3"})", false, 0, 0},
        {R"({"n":null})", false, 0, 0},
        {R"({"a":1})", true, 1.0f, 7},
        {R"({"a":-2})", true, -2.0f, 7},
        {R"({"a":0.1})", true, 0.1f, 7},
        {R"({"a":16777217})", true, 16777216.0f, 7},  // nearest f32 of the integer
        {R"({"a":1e39})", true, std::numeric_limits<float>::infinity(), 7},
        {R"({"a":null})", false, 0, 0},
        {R"({"a":true})", false, 0, 0},
        {R"({"a":2,"zz":[1,{"q":null}]})", true, 2.0f, 7},  // unknown key skipped
        {R"({"A":2})", true, 1.5f, 7},                       // keys match exactly
        {R"([3,9])", true, 3.0f, 9},                         // array form
        {R"([3])", true, 3.0f, 7},                           // missing tail takes defaults
        {R"([3,9,1])", false, 0, 0},                         // more values than fields
        {R"("x")", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = json::read<Pair>(c.text);
        ASSERT_EQ(r.ok(), c.ok) << c.text;
        // A failed read holds no Pair, so the comparisons below must not run for it.
        if (!c.ok) continue;
        EXPECT_EQ(r->a, c.a) << c.text;
        EXPECT_EQ(r->n, c.n) << c.text;
    }
}

TEST(JsonBind, RequiredFieldsAndArrayForm) {
    EXPECT_TRUE(json::read<Strict>(R"({"id":1,"name":"g","items":[]})").ok());
    EXPECT_FALSE(json::read<Strict>(R"({"id":1,"name":"g"})").ok());
    EXPECT_FALSE(json::read<Strict>(R"({"name":"g","items":[]})").ok());
    // In array form every value up to the last required field must be there.
    EXPECT_TRUE(json::read<Strict>(R"([1,"g",true,[]])").ok());
    EXPECT_FALSE(json::read<Strict>(R"([1,"g",true])").ok());
    // The keys come in another order than in visit_fields, and the list mixes both forms: {"a":2}
    // leaves n at 7, while [4,5] sets both fields.
    auto r = json::read<Strict>(R"({"items":[{"a":2},[4,5]],"name":"g","id":3})");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->items.size(), 2u);
    EXPECT_EQ(r->items[0].a, 2.0f);
    EXPECT_EQ(r->items[0].n, 7u);
    EXPECT_EQ(r->items[1].n, 5u);
}

TEST(JsonBind, OptionalsFixedArraysAndLists) {
    // Null is accepted for stops because it is optional; the same null for text, a plain string,
    // is refused further down.
    auto r = json::read<Mixed>(R"({"stops":null,"aim":[1,2,3],"path":[[0.5,1]]})");
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->stops.has_value());
    EXPECT_EQ(r->aim[2], 3.0f);
    ASSERT_EQ(r->path.size(), 1u);
    EXPECT_EQ(r->path[0][1], 1.0f);
    EXPECT_EQ(json::read<Mixed>(R"({"stops":1})")->stops, 1.0f);
    // A fixed array needs exactly its number of values. This differs from a struct in array form,
    // where a missing tail takes the defaults.
    EXPECT_FALSE(json::read<Mixed>(R"({"aim":[1,2]})").ok());
    EXPECT_FALSE(json::read<Mixed>(R"({"aim":[1,2,3,4]})").ok());
    EXPECT_FALSE(json::read<Mixed>(R"({"text":null})").ok());
    EXPECT_FALSE(json::read<Mixed>(R"({"flag":1})").ok());
    EXPECT_EQ(json::read<Mixed>(R"({"text":"a\"b\\c\n\u00e9"})")->text, "a\"b\\c\n\xC3\xA9");
}

TEST(JsonWrite, NumberNotation) {
    // The rows pin both points where the notation changes: 0.000001 is still plain but 1e-7 is
    // not, and 9999999000000.0 is still plain but 1e+13 is not. Plain whole values carry ".0", and
    // a positive exponent carries its plus sign. The digits are the fewest that name the float,
    // hence 0.33333334 for a third.
    struct Case {
        float x;
        const char* text;
    } cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {45.0f, "45.0"},
        {3800.0f, "3800.0"},
        {0.12f, "0.12"},
        {0.1f, "0.1"},
        {-2.5f, "-2.5"},
        {1.0f / 3.0f, "0.33333334"},
        {0.000001f, "0.000001"},
        {0.0000015f, "0.0000015"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {1e12f, "1000000000000.0"},
        {9999999e6f, "9999999000000.0"},
        {1e13f, "1e+13"},
        {1.5e13f, "1.5e+13"},
        {16777216.0f, "16777216.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_f32(c.x), c.text) << c.text;
    EXPECT_EQ(json::format_f64(0.1), "0.1");
    EXPECT_EQ(json::format_f64(1700000000.0), "1700000000.0");
}

TEST(JsonWrite, ShortestTextReadsBackTheSameFloat) {
    // A spread of bit patterns across the whole finite range.
    for (uint32_t bits = 1; bits < 0x7F800000u; bits += 0x00A3F1D7u) {
        float x;
        // Copying the bytes turns the pattern into a float without breaking the aliasing rules.
        // The patterns start at 1, the smallest subnormal, and stop below 0x7F800000, which is
        // infinity; the step gives 200 positive values.
        std::memcpy(&x, &bits, 4);
        std::string t = "[" + json::format_f32(x) + "]";
        // The one-element array also checks that the text is a legal JSON number inside a
        // document, and it must hold exactly one value.
        auto v = json::read<std::array<float, 1>>(t);
        ASSERT_TRUE(v.ok()) << t;
        EXPECT_EQ((*v)[0], x) << t;
    }
}

TEST(JsonWrite, PrettyLayoutAndEscapes) {
    Mixed m;
    m.stops = 0.5f;
    m.path = {{0.25f, -1.0f}};
    m.text = std::string("q\"\\\x01\x1f\t\n\b\f\r/\xC3\xA9", 13);
    const char* expected =
        "{\n"
        "  \"stops\": 0.5,\n"
        "  \"aim\": [\n"
        "    0.0,\n"
        "    0.0,\n"
        "    1.0\n"
        "  ],\n"
        "  \"path\": [\n"
        "    [\n"
        "      0.25,\n"
        "      -1.0\n"
        "    ]\n"
        "  ],\n"
        "  \"text\": \"q\\\"\\\\\\u0001\\u001f\\t\\n\\b\\f\\r/\xC3\xA9\",\n"
        "  \"flag\": true\n"
        "}";
    EXPECT_EQ(json::write_pretty(m), expected);
    Mixed empty;
    empty.stops.reset();
    // An empty optional is written as null rather than left out, and an empty list stays on one
    // line even in the pretty layout.
    EXPECT_EQ(json::write_compact(empty), R"({"stops":null,"aim":[0.0,0.0,1.0],"path":[],"text":"x","flag":true})");
    EXPECT_NE(json::write_pretty(empty).find("\"path\": []"), std::string::npos);
}

TEST(JsonWrite, NonFiniteValuesStayReadable) {
    Mixed m;
    // JSON has no spelling for NaN or infinity, so each place has its own substitute: null for an
    // optional, the largest finite float with its sign for an infinity, the field's default for a
    // NaN in a fixed array, and 0.0 for a NaN inside a list.
    m.stops = std::numeric_limits<float>::quiet_NaN();
    m.aim = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
             std::numeric_limits<float>::quiet_NaN()};
    m.path = {{std::numeric_limits<float>::quiet_NaN(), 2.0f}};
    std::string t = json::write_compact(m);
    EXPECT_EQ(t, R"({"stops":null,"aim":[3.4028235e+38,-3.4028235e+38,1.0],"path":[[0.0,2.0]],"text":"x","flag":true})");
    auto back = json::read<Mixed>(t);
    ASSERT_TRUE(back.ok());
    EXPECT_FALSE(back->stops.has_value());
    EXPECT_EQ(back->aim[2], 1.0f);  // NaN became the field's default
}

TEST(JsonWrite, RoundTrip) {
    Strict s;
    s.id = 4294967295u;
    s.name = "Grüne \"Lampe\"";
    s.items = {Pair{0.3f, 1}, Pair{-7e-9f, 0}};
    auto back = json::read<Strict>(json::write_pretty(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->id, s.id);
    EXPECT_EQ(back->name, s.name);
    ASSERT_EQ(back->items.size(), 2u);
    // Exact equality is right here, because the written digits are enough to give back the same
    // float.
    EXPECT_EQ(back->items[1].a, -7e-9f);
    // Comparing the texts also covers the fields not checked one by one, such as "on" and the
    // first item.
    EXPECT_EQ(json::write_pretty(*back), json::write_pretty(s));
}
