// The script file's parser and the player that turns due steps into input events.
#include "workspace/test_script.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace qm {

namespace {

// Decimal number as strtod reads it, the whole text and nothing else.
std::optional<double> parse_f64(const std::string& s) {
    // strtod consumes nothing from an empty text, so end would equal the start and the whole-text
    // check below would pass as 0; empty has to be refused here.
    if (s.empty()) return std::nullopt;
    // strtod also takes hexadecimal, "inf" and "nan": only plain decimal notation counts.
    for (char c : s) {
        // "0x10" fails on the x and "inf" on the i. Leading white space, which strtod would skip,
        // fails too.
        bool ok = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
        if (!ok) return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // "1.5e" or "1-2" passes the character filter, but strtod stops early, so the text is refused
    // rather than cut short.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

// A missing or malformed word counts as 0: "move 5" goes to (5, 0).
float word_f32(const std::vector<std::string>& words, std::size_t i) {
    if (i >= words.size()) return 0.0f;
    std::optional<double> v = parse_f64(words[i]);
    return v ? static_cast<float>(*v) : 0.0f;
}

// Blanks are not collapsed: two in a row give an empty word between them, so "move  5" reads x as
// 0 and y as 5. The <= in the loop gives even an empty text one empty word, which lets
// script_command_input read words[0] unchecked.
std::vector<std::string> split_blanks(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= s.size()) {
        std::size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

std::vector<ScriptStep> parse_script(std::string_view text) {
    std::vector<ScriptStep> steps;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        bool had_lf = end != std::string_view::npos;
        if (!had_lf) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        // The \r is dropped as part of a \r\n ending; a last line without \n keeps its \r.
        if (had_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        std::size_t blank = line.find(' ');
        // A line without a blank, or whose first word is not a number, is skipped silently. A
        // leading blank makes the first word empty, so that line is skipped too.
        if (blank == std::string_view::npos) continue;
        std::optional<double> at = parse_f64(std::string(line.substr(0, blank)));
        if (!at) continue;
        // The command is kept verbatim after the first blank, and steps stay in file order,
        // unsorted.
        steps.push_back({*at, std::string(line.substr(blank + 1))});
    }
    return steps;
}

ScriptInput script_command_input(ScriptPlayer& p, const std::string& command) {
    std::vector<std::string> words = split_blanks(command);
    const std::string& first = words[0];
    namespace si = script_input;
    if (first == "down" || first == "up" || first == "rdown" || first == "rup") {
        si::Button b;
        b.secondary = first[0] == 'r';
        b.pressed = first == "down" || first == "rdown";
        // A button event carries no position of its own: it happens where the last "move" left the
        // pointer, with the modifiers of the last "hold".
        b.pos = p.pointer;
        b.mods = p.held;
        return b;
    }
    if (first == "move") {
        p.pointer = {word_f32(words, 1), word_f32(words, 2)};
        return si::Move{p.pointer};
    }
    if (first == "key") {
        std::string name = words.size() > 1 ? words[1] : std::string();
        si::Key k;
        // A key ignores the held modifiers and takes just its own prefix: "key ctrl+z" gives the
        // name "z" with both ctrl and command set.
        if (name.rfind("ctrl+", 0) == 0) {
            k.name = name.substr(5);
            k.mods.ctrl = true;
            k.mods.command = true;
        } else {
            k.name = name;
        }
        return k;
    }
    if (first == "hold") {
        std::string what = words.size() > 1 ? words[1] : std::string();
        ScriptMods m;
        if (what == "shift") {
            m.shift = true;
        } else if (what == "ctrl") {
            m.ctrl = true;
            m.command = true;
        }
        // Each hold replaces the whole set, so "hold" with no word or an unknown one releases
        // everything.
        p.held = m;
        return si::Modifiers{m};
    }
    if (first == "copy") return si::Copy{};
    if (first == "paste") return si::Paste{};
    if (first == "focus") return si::Focus{};
    if (first == "scroll") return si::Scroll{word_f32(words, 1)};
    // Any other first word makes text of what follows the first blank, taken from the command
    // itself so that repeated blanks survive.
    std::size_t blank = command.find(' ');
    return si::Text{blank == std::string::npos ? std::string() : command.substr(blank + 1)};
}

std::optional<ScriptInput> next_script_input(ScriptPlayer& p, double now, bool can_start) {
    if (!p.started) {
        if (!can_start) return std::nullopt;
        // The clock starts on this call, so a step at 0 plays in the same frame.
        p.started = now;
    }
    if (p.steps.empty()) return std::nullopt;
    // Just the front step is looked at: a step with an earlier time listed behind a later one
    // waits for it.
    if (p.steps.front().at > now - *p.started) return std::nullopt;
    ScriptStep step = std::move(p.steps.front());
    p.steps.pop_front();
    return script_command_input(p, step.command);
}

uint32_t parse_view_mode(const char* text) {
    if (!text) return 0;
    std::string_view s(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit, so v is below 2^32 before the next multiplication and the
        // 64-bit value cannot wrap; "4294967296" gives 0.
        if (v > 4294967295ull) return 0;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace qm
