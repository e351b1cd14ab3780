// What tests of windows look at: a window's pixels read back from the X server, and PNG
// files of them under the build folder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vesko::testing {

// 8-bit blue, green, red, padding per pixel, rows top-down, no gaps.
struct WindowPixels {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> bgrx;

    struct Rgb {
        int r = 0, g = 0, b = 0;
    };
    Rgb at(uint32_t x, uint32_t y) const {
        const size_t i = (static_cast<size_t>(y) * width + x) * 4;
        return {bgrx[i + 2], bgrx[i + 1], bgrx[i]};
    }
};

// GetImage of the whole window (depth 24 or 32).
Result<WindowPixels> read_window(const std::string& x_display, uint32_t window);

// Writes pixels as an RGB PNG file at path (folders made as needed).
Status save_png(const std::string& path, const WindowPixels& pixels);

// "<folder of the test executable>/screenshots/<name>.png".
std::string screenshot_path(const std::string& name);

}  // namespace vesko::testing
