// The script file of TESSARY_SCRIPT, its player, and TESSARY_VIEW.
#include <gtest/gtest.h>

#include "workspace/test_script.h"

namespace qm {
namespace {

namespace si = script_input;

// A line is a time, a space and a command. Two of the seven lines have no readable time and are
// dropped without stopping the parse, which leaves five steps.
TEST(Script, ParsesLines) {
    std::vector<ScriptStep> steps = parse_script(
        "0.5 move 100 200\r\n"
        "nonsense\n"
        "x1 down\n"
        "1e0 key ctrl+z\n"
        "-0.25 type two words\n"
        "2 \n"
        "+3 up");
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0], (ScriptStep{0.5, "move 100 200"}));
    EXPECT_EQ(steps[1], (ScriptStep{1.0, "key ctrl+z"}));
    // Everything after the first space is kept as it is, inner spaces included, and a negative
    // time is accepted.
    EXPECT_EQ(steps[2], (ScriptStep{-0.25, "type two words"}));
    // A time with nothing after it still makes a step, with an empty command.
    EXPECT_EQ(steps[3], (ScriptStep{2.0, ""}));
    EXPECT_EQ(steps[4], (ScriptStep{3.0, "up"}));  // last line without LF counts
    EXPECT_TRUE(parse_script("").empty());
    // Infinity, NaN and hexadecimal are refused, although the C library's number parsing would
    // accept them.
    EXPECT_TRUE(parse_script("inf down\nnan up\n0x10 down\n").empty());
    // Steps keep file order, not time order.
    std::vector<ScriptStep> unsorted = parse_script("2 up\n1 down\n");
    EXPECT_EQ(unsorted[0].at, 2.0);
}

// Builds a player whose clock has not started, so the first call with something to show sets its
// zero point.
ScriptPlayer player(const char* text) {
    ScriptPlayer p;
    for (ScriptStep& s : parse_script(text)) p.steps.push_back(s);
    return p;
}

TEST(Script, ClicksWhereThePointerWasMoved) {
    ScriptPlayer p = player("0.5 move 100 200\n0.6 down\n0.7 up\n");
    // Nothing to show yet: the player waits and does not start its clock.
    EXPECT_FALSE(next_script_input(p, 10.0, false));
    EXPECT_FALSE(p.started);
    // Step times count from this call, so the move at 0.5 falls due at 20.5.
    EXPECT_FALSE(next_script_input(p, 20.0, true));  // starts at 20
    EXPECT_FALSE(next_script_input(p, 20.4, true));
    // A step is due at its exact time, not just after it.
    auto move = next_script_input(p, 20.5, true);
    ASSERT_TRUE(move);
    EXPECT_EQ(std::get<si::Move>(*move).pos, (std::array<float, 2>{100, 200}));
    auto down = next_script_input(p, 20.65, true);
    ASSERT_TRUE(down);
    const auto& b = std::get<si::Button>(*down);
    EXPECT_TRUE(b.pressed);
    EXPECT_FALSE(b.secondary);
    // The down command has no coordinates of its own; the player remembers where the last move
    // left the pointer.
    EXPECT_EQ(b.pos, (std::array<float, 2>{100, 200}));
    // Only 0.69 s have passed and the release is timed at 0.7.
    EXPECT_FALSE(next_script_input(p, 20.69, true));
    auto up = next_script_input(p, 20.75, true);
    ASSERT_TRUE(up);
    EXPECT_FALSE(std::get<si::Button>(*up).pressed);
    // Once the steps are used up, further calls return nothing.
    EXPECT_FALSE(next_script_input(p, 30.0, true));
}

TEST(Script, OneStepPerFrameInFileOrder) {
    ScriptPlayer p = player("1 rdown\n1 rup\n0 down\n");
    // The third step is timed at 0 s, yet nothing plays, because the two steps ahead of it wait
    // for 1 s.
    EXPECT_FALSE(next_script_input(p, 0.0, true));
    // At 5 s all are due, yet one plays per frame; the later 0 s step waits for the earlier ones.
    auto a = next_script_input(p, 5.0, true);
    // The same time is passed again on purpose: progress comes from the number of calls, not from
    // the clock moving on.
    auto b = next_script_input(p, 5.0, true);
    auto c = next_script_input(p, 5.0, true);
    EXPECT_TRUE(std::get<si::Button>(*a).secondary && std::get<si::Button>(*a).pressed);
    EXPECT_TRUE(std::get<si::Button>(*b).secondary && !std::get<si::Button>(*b).pressed);
    EXPECT_FALSE(std::get<si::Button>(*c).secondary);
}

TEST(Script, CommandsMakeTheirEvents) {
    // One player serves all the checks, so modifiers held by one command are still in force for
    // the next ones.
    ScriptPlayer p;
    // "hold ctrl" sets ctrl and command; a plain key step ignores held modifiers.
    auto hold = script_command_input(p, "hold ctrl");
    EXPECT_TRUE(std::get<si::Modifiers>(hold).mods.ctrl);
    EXPECT_TRUE(std::get<si::Modifiers>(hold).mods.command);
    auto z = std::get<si::Key>(script_command_input(p, "key z"));
    EXPECT_EQ(z.name, "z");
    EXPECT_EQ(z.mods, ScriptMods{});
    auto cz = std::get<si::Key>(script_command_input(p, "key ctrl+z"));
    EXPECT_EQ(cz.name, "z");
    // A key step takes its modifiers from its own prefix, which is cut off the name. As with hold,
    // ctrl sets command too.
    EXPECT_TRUE(cz.mods.ctrl && cz.mods.command && !cz.mods.shift);
    // Buttons carry the held modifiers.
    auto down = std::get<si::Button>(script_command_input(p, "down"));
    EXPECT_TRUE(down.mods.ctrl);
    auto shift = std::get<si::Modifiers>(script_command_input(p, "hold shift")).mods;
    // Each hold replaces the earlier set instead of adding to it, so ctrl is released here.
    EXPECT_TRUE(shift.shift && !shift.ctrl);
    // A bare hold releases everything, and an unknown modifier name has the same effect.
    EXPECT_EQ(std::get<si::Modifiers>(script_command_input(p, "hold")).mods, ScriptMods{});
    EXPECT_EQ(std::get<si::Modifiers>(script_command_input(p, "hold alt")).mods, ScriptMods{});
    // Unreadable coordinates count as 0.
    EXPECT_EQ(std::get<si::Move>(script_command_input(p, "move 5 x")).pos, (std::array<float, 2>{5, 0}));
    EXPECT_EQ(std::get<si::Move>(script_command_input(p, "move")).pos, (std::array<float, 2>{0, 0}));
    EXPECT_EQ(std::get<si::Scroll>(script_command_input(p, "scroll -2.5")).lines, -2.5f);
    EXPECT_EQ(std::get<si::Scroll>(script_command_input(p, "scroll")).lines, 0.0f);
    EXPECT_TRUE(std::holds_alternative<si::Copy>(script_command_input(p, "copy")));
    EXPECT_TRUE(std::holds_alternative<si::Paste>(script_command_input(p, "paste")));
    EXPECT_TRUE(std::holds_alternative<si::Focus>(script_command_input(p, "focus")));
    // Text: the first word is consumed as the command word.
    EXPECT_EQ(std::get<si::Text>(script_command_input(p, "hello world")).text, "world");
    // No known command matches "hello" above, and its remaining words are typed just like those
    // after "type". A misspelt command therefore types its arguments instead of failing.
    EXPECT_EQ(std::get<si::Text>(script_command_input(p, "type a b c")).text, "a b c");
    EXPECT_EQ(std::get<si::Text>(script_command_input(p, "single")).text, "");
    // An empty command, such as the step parsed from "2 " has, gives an empty text event.
    EXPECT_EQ(std::get<si::Text>(script_command_input(p, "")).text, "");
}

TEST(Script, ViewModeVariable) {
    // Accepted is one optional plus followed by digits up to the end, within 32 bits. Spaces, a
    // minus, a second plus, hexadecimal or 4294967296 give 0, the same as an unset variable. The
    // number is not checked against the modes that exist, so 4294967295 passes.
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {{nullptr, 0}, {"", 0},  {"3", 3},           {"+7", 7},          {"-1", 0}, {" 3", 0},
                 {"3 ", 0},    {"++3", 0}, {"4294967295", 4294967295u}, {"4294967296", 0}, {"0x3", 0}, {"+", 0}};
    for (const Case& c : cases) EXPECT_EQ(parse_view_mode(c.text), c.want) << (c.text ? c.text : "(unset)");
}

}  // namespace
}  // namespace qm
