// The host's cursor shapes: "host-cursor" follows the system cursor, renders a
// changed one to straight-alpha pixels at the video scale and sends it, or only
// its id when the viewer still holds it (the viewer keeps only the most recent ones).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/protocol/cursor_memory.h"
#include "core/protocol/messages.h"
#include "platform/cursor_source.h"

namespace vesko {

inline constexpr uint32_t kCursorMinSide = 8;
inline constexpr uint32_t kCursorMaxSide = 128;
inline constexpr uint64_t kCursorPollUs = 30'000;

// A rendered shape: BGRA with straight alpha, rows top-down.
struct RenderedCursor {
    uint16_t width = 0;
    uint16_t height = 0;
    uint16_t hot_x = 0;
    uint16_t hot_y = 0;
    Bytes pixels;
};

RenderedCursor blank_cursor();
// FNV-1a over the pixels, then width, height, hot x, hot y (u16 little-endian); never 0.
uint32_t cursor_shape_id(const RenderedCursor& shape);

// Draws the cursor stretched to width x height over a picture filled with background.
std::optional<Bytes> icon_to_bgra(const CursorImage& cursor, uint32_t width, uint32_t height, uint8_t background);

// Whether any of the three mask cells (row + offset, column - 1 .. column + 1) inside
// width x height is marked inverted.
bool needs_outline(int64_t row, int64_t column, int64_t row_offset, uint32_t width, uint32_t height,
                   const std::vector<uint8_t>& inverted);

// The shape of a cursor at the given video scale; none when it cannot be rendered.
std::optional<RenderedCursor> render_cursor(const CursorImage& cursor, float video_scale);

// What the session gives the cursor thread.
struct CursorSessionLink {
    std::function<bool()> stopped;
    std::function<float()> video_scale;
    // Sends one control message (type, payload); write errors are the session's business.
    std::function<void(uint8_t type, const Bytes& payload)> send;
};

// The loop's state: one cycle reads the cursor and sends what changed.
class CursorTracker {
public:
    void cycle(CursorSource& source, float video_scale, const CursorSessionLink& link);

private:
    std::optional<uint32_t> last_handle_;  // none matches nothing; 0 after the blank shape
    uint32_t last_scale_bits_ = 0;
    uint32_t last_id_ = 0;
    CursorShapeMemory held_;  // what the viewer holds of the shapes sent
};

// The body of "host-cursor": a cycle every 30 ms until the session stops.
void cursor_poll_loop(CursorSource& source, const CursorSessionLink& link, TimeSource& time = system_time());

}  // namespace vesko
