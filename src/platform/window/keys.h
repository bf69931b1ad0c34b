// The toolkit's key set, the held modifiers and the mouse buttons.
#pragma once
#include <cstdint>
#include <string_view>

namespace qm {

enum class MouseButton : std::uint8_t { Primary, Secondary, Middle };
inline constexpr int kMouseButtons = 3;

// Held modifiers. `command` is the platform's command key, which is Ctrl here.
struct Modifiers {
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    bool mac_cmd = false;
    bool command = false;
    bool any() const { return alt || ctrl || shift || mac_cmd || command; }
    bool operator==(const Modifiers&) const = default;
};

// The toolkit's key set. The values double as indices into ImGui's KeysDown array.
enum class Key : std::uint16_t {
    None = 0,
    A = 1, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0 = 30, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    Enter = 50, Escape, Tab, Backspace, Insert, Delete, Home, End, PageUp, PageDown,
    ArrowLeft, ArrowRight, ArrowUp, ArrowDown, Space, Minus, PlusEquals,
    F1 = 80, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    Count = 100
};

// "A", "7", "Enter", "ArrowLeft"...; letters in either case. None for an unknown name.
Key key_from_name(std::string_view name);
// The name key_from_name reads back ("A", "Num7" reads as "7").
std::string_view key_name(Key key);

}  // namespace qm
