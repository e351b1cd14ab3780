// The host's cursor shapes at picture scale: each shape is resampled to keep its
// size relative to the picture as the window scales the picture, and kept per
// shape and width so that a steady cursor costs one look-up. Plain code on the
// window's thread; the Qt window turns a scaled shape into its cursor.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "core/viewer/viewer_session.h"

namespace vesko {

// A shape as the host sent it: straight BGRA, rows top-down.
using HostCursorShape = SessionEvent::CursorShape;

inline constexpr uint32_t kCursorMinSide = 4;
inline constexpr uint32_t kCursorMaxSide = 256;
// More cursors than this, or a new one that would take the cache past the bytes, and the
// cache is purged down to the one last used.
inline constexpr size_t kCursorCacheLimit = 127;
inline constexpr uint64_t kCursorCacheBytes = 8ull * 1024 * 1024;

// Straight BGRA, rows top-down, like the host's shapes.
struct ScaledCursor {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t hot_x = 0;
    uint32_t hot_y = 0;
    std::vector<uint8_t> pixels;
};

struct NoCursor {
    bool operator==(const NoCursor&) const = default;
};
struct ArrowCursor {
    bool operator==(const ArrowCursor&) const = default;
};
using CursorChoice = std::variant<NoCursor, ArrowCursor, std::shared_ptr<const ScaledCursor>>;

struct CursorSituation {
    bool game_mode = false;        // the pointer is hidden
    bool cursor_in_video = false;  // the host draws the cursor into the picture
    uint32_t cursor_id = 0;        // 0: the normal arrow
    int32_t client_width = 0;      // the video area
    int32_t client_height = 0;
    uint32_t stream_width = 0;
    uint32_t stream_height = 0;
};

// The width of the picture in the video area (letterboxed, no 1:1 rule).
uint32_t cursor_picture_width(const CursorSituation& situation);

// A cursor side: round(value) clamped to 4..256; negative and NaN give 4.
uint32_t clamp_cursor_side(float value);

// shape resampled to width x height, bilinear with alpha-weighted colours, hot
// spot scaled alike. The shape must hold width x height x 4 bytes.
ScaledCursor scale_cursor_shape(const HostCursorShape& shape, uint32_t width, uint32_t height);

class CursorScaler {
public:
    // shape: the shape of situation.cursor_id, or null when none was received.
    CursorChoice cursor_for_host_shape(const CursorSituation& situation, const HostCursorShape* shape);

    size_t cache_size() const { return cache_.size(); }
    uint64_t cache_bytes() const { return cache_bytes_; }
    bool cached(uint32_t id, uint32_t width) const { return cache_.contains({id, width}); }

private:
    using Key = std::pair<uint32_t, uint32_t>;  // shape id, cursor width
    void purge(const std::optional<Key>& keep);

    std::map<Key, std::shared_ptr<const ScaledCursor>> cache_;
    std::optional<Key> last_key_;
    uint64_t cache_bytes_ = 0;  // pixels of the cached cursors
};

}  // namespace vesko
