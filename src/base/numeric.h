// Saturating float-to-integer conversions: NaN gives 0, out-of-range values stick at the ends.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qm {

// x truncated toward zero and clamped to the range of Int; NaN -> 0.
template <class Int>
constexpr Int saturate_cast(double x) {
    static_assert(std::is_integral_v<Int>);
    if (!(x == x)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (x <= lo) return std::numeric_limits<Int>::min();
    if (x >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(x);
}

// A byte from a value meant for 0..255 (truncated); NaN -> 0.
constexpr uint8_t to_byte(double x) { return saturate_cast<uint8_t>(x); }

// An index into n elements (n > 0) from a float position, truncated and clamped to 0..n-1;
// NaN -> 0.
constexpr std::size_t to_index(double x, std::size_t n) {
    if (n == 0) return 0;
    std::size_t i = saturate_cast<std::size_t>(x);
    return i >= n ? n - 1 : i;
}

}  // namespace qm
