// The system's current mouse cursor, as the host's cursor thread reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace vesko {

// One cursor picture: premultiplied ARGB (0xAARRGGBB), rows top-down.
struct CursorImage {
    uint32_t serial = 0;  // changes whenever the cursor changes; 0 = no cursor
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t hot_x = 0;
    uint16_t hot_y = 0;
    std::vector<uint32_t> argb;
};

// Pictures larger than this on a side are refused (a cursor is small; the limit
// keeps a hostile or broken server from sizing our buffers).
inline constexpr uint32_t kMaxCursorSide = 1024;

class CursorSource {
public:
    virtual ~CursorSource() = default;
    // The current cursor's serial, after taking in pending change notices; none
    // when the cursor cannot be read.
    virtual std::optional<uint32_t> current_serial() = 0;
    // The current cursor's picture; fails when it cannot be read.
    virtual Result<CursorImage> current_image() = 0;
};

// XFIXES cursor images on x_display (empty: $DISPLAY), with its own connection.
Result<std::unique_ptr<CursorSource>> open_cursor_source(const std::string& x_display);

}  // namespace vesko
