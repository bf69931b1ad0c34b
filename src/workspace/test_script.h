// Test hooks without a window: the script file of TESSARY_SCRIPT, its player, and TESSARY_VIEW.
#pragma once
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm {

struct ScriptStep {
    double at = 0;  // seconds after the script started
    std::string command;
    bool operator==(const ScriptStep&) const = default;
};

// Held modifiers, in the order alt, ctrl, shift, mac command, command.
struct ScriptMods {
    bool alt = false, ctrl = false, shift = false, mac_cmd = false, command = false;
    bool operator==(const ScriptMods&) const = default;
};

struct ScriptPlayer {
    std::optional<double> started;
    std::deque<ScriptStep> steps;
    std::array<float, 2> pointer{0, 0};
    ScriptMods held;
};

// One input event a script step adds to the frame's raw input.
namespace script_input {
struct Button {
    bool secondary = false;
    bool pressed = false;
    std::array<float, 2> pos{0, 0};
    ScriptMods mods;
};
struct Move {
    std::array<float, 2> pos{0, 0};
};
struct Key {
    std::string name;  // the toolkit's key name ("Z", "Enter", "ArrowLeft")
    ScriptMods mods;
};
struct Modifiers {
    ScriptMods mods;
};
struct Copy {};
struct Paste {};
struct Focus {};
struct Scroll {
    float lines = 0;
};
struct Text {
    std::string text;
};
}  // namespace script_input

using ScriptInput = std::variant<script_input::Button, script_input::Move, script_input::Key, script_input::Modifiers,
                                 script_input::Copy, script_input::Paste, script_input::Focus, script_input::Scroll,
                                 script_input::Text>;

std::vector<ScriptStep> parse_script(std::string_view text);

// The player at the start of a frame at `now`: starts once `can_start` (a photo or the browser is
// shown), then plays at most one due step. Returns the event to add, if any.
std::optional<ScriptInput> next_script_input(ScriptPlayer& player, double now, bool can_start);

// The event a command makes (updates the pointer and held modifiers as the command says).
ScriptInput script_command_input(ScriptPlayer& player, const std::string& command);

// TESSARY_VIEW: an optional "+" and decimal digits up to 4294967295; anything else gives 0.
uint32_t parse_view_mode(const char* text);

}  // namespace qm
