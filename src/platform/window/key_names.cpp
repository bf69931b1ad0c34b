// Key names as scripts and shortcuts spell them ("A", "7", "Enter", "ArrowLeft"), both ways.
#include "platform/window/keys.h"

#include <cctype>

namespace qm {

namespace {

// One row serves both directions: key_from_name searches by name, key_name by key. A key added
// here works both ways, but a one-character name would never be found, since key_from_name settles
// those before it reaches the table.
struct NamedKey {
    Key key;
    const char* name;
};

// Named keys as scripts and shortcuts spell them.
constexpr NamedKey kNamedKeys[] = {
    {Key::Enter, "Enter"},         {Key::Escape, "Escape"},       {Key::Tab, "Tab"},
    {Key::Backspace, "Backspace"}, {Key::Insert, "Insert"},       {Key::Delete, "Delete"},
    {Key::Home, "Home"},           {Key::End, "End"},             {Key::PageUp, "PageUp"},
    {Key::PageDown, "PageDown"},   {Key::ArrowLeft, "ArrowLeft"}, {Key::ArrowRight, "ArrowRight"},
    {Key::ArrowUp, "ArrowUp"},     {Key::ArrowDown, "ArrowDown"}, {Key::Space, "Space"},
    {Key::Minus, "Minus"},         {Key::PlusEquals, "PlusEquals"}, {Key::F1, "F1"},
    {Key::F2, "F2"},               {Key::F3, "F3"},               {Key::F4, "F4"},
    {Key::F5, "F5"},               {Key::F6, "F6"},               {Key::F7, "F7"},
    {Key::F8, "F8"},               {Key::F9, "F9"},               {Key::F10, "F10"},
    {Key::F11, "F11"},             {Key::F12, "F12"},
};

// Indexed by distance from Key::A, so the order must match the enum's run from A to Z.
constexpr const char* kLetterNames[] = {"A", "B", "C", "D", "E", "F", "G", "H", "I",
                                        "J", "K", "L", "M", "N", "O", "P", "Q", "R",
                                        "S", "T", "U", "V", "W", "X", "Y", "Z"};
constexpr const char* kDigitNames[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};

}  // namespace

Key key_from_name(std::string_view name) {
    if (name.size() == 1) {
        // The cast keeps bytes above 0x7F from reaching isalpha as negative values, which is
        // undefined behaviour.
        unsigned char c = static_cast<unsigned char>(name[0]);
        // Either case is accepted: "c" becomes 'C' - 'A' = 2, two places after Key::A.
        if (std::isalpha(c)) return static_cast<Key>(static_cast<int>(Key::A) + (std::toupper(c) - 'A'));
        if (std::isdigit(c)) return static_cast<Key>(static_cast<int>(Key::Num0) + (c - '0'));
        return Key::None;
    }
    // Longer names must match exactly, case included: "Enter" is found, "enter" gives Key::None,
    // as does an empty name.
    for (const auto& k : kNamedKeys) {
        if (name == k.name) return k.key;
    }
    return Key::None;
}

// The view points at a string literal, so it stays valid for the whole run.
std::string_view key_name(Key key) {
    int v = static_cast<int>(key);
    if (key >= Key::A && key <= Key::Z) return kLetterNames[v - static_cast<int>(Key::A)];
    if (key >= Key::Num0 && key <= Key::Num9) return kDigitNames[v - static_cast<int>(Key::Num0)];
    for (const auto& k : kNamedKeys) {
        if (k.key == key) return k.name;
    }
    // Keys outside both ranges and the table have an empty name, which key_from_name turns into
    // Key::None.
    return "";
}

}  // namespace qm
