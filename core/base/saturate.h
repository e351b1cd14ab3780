// Narrowing that pins a value to the target's range instead of wrapping it: wire fields
// and counts where a wrapped value would say something else entirely.
#pragma once

#include <cstdint>
#include <limits>

namespace vesko {

// a - b, or 0 where b is the larger: a span of time or a count that must not wrap below zero.
constexpr uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

constexpr uint16_t saturate_u16(uint64_t value) {
    constexpr uint16_t kMax = std::numeric_limits<uint16_t>::max();
    return value > kMax ? kMax : static_cast<uint16_t>(value);
}

// Truncated toward zero; NaN and negative values give 0 (a plain conversion is undefined there).
constexpr uint32_t saturate_u32(double value) {
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    if (!(value > 0.0)) return 0;
    if (value >= static_cast<double>(kMax)) return kMax;
    return static_cast<uint32_t>(value);
}

}  // namespace vesko
