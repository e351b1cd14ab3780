// A text measurer for the chrome's layout tests: every code point is 10 px wide, so
// widths can be worked out by hand from the texts.
#pragma once

#include <cstdint>
#include <string_view>

#include "viewer/chrome/chrome_layout.h"

namespace vesko::testing {

inline int32_t fixed_width(std::string_view text) {
    int32_t points = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++points;
    }
    return points * 10;
}

inline const MeasureText kFixedMeasure = fixed_width;

}  // namespace vesko::testing
