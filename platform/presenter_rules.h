// The presenter's geometry and caching rules, shared by every backend.
#pragma once

#include <cstdint>
#include <map>
#include <string_view>
#include <utility>

#include "platform/presenter.h"

namespace vesko {

struct PictureRect {
    uint32_t left = 0;
    uint32_t top = 0;
    uint32_t right = 0;
    uint32_t bottom = 0;
    uint32_t width() const { return right - left; }
    uint32_t height() const { return bottom - top; }
    bool operator==(const PictureRect&) const = default;
};

// Fitted sizes within this many pixels of the stream's size show the picture unscaled.
inline constexpr uint32_t kUnscaledSlack = 8;
// A fit that leaves at most this many pixels of the buffer's width and height uncovered
// is the integer division's rounding, not a letterbox: the picture fills the buffer.
inline constexpr uint32_t kRoundingSlack = 2;

// Where the stream's picture goes in a buffer of buffer's size: the whole buffer when
// fitting would leave bars of rounding only (kRoundingSlack); else 1:1 when it fits and
// fitting would change it by at most kUnscaledSlack pixels per side; else scaled to fit
// with its aspect ratio kept and centred. Zero sizes count as 1.
PictureRect dest_rect(BufferSize buffer, uint32_t stream_width, uint32_t stream_height);

// The part of the planes that is the stream's picture (decoders align their surfaces).
PictureRect source_rect(uint32_t plane_width, uint32_t plane_height, uint32_t stream_width, uint32_t stream_height);

// Whether GL_RENDERER names one of Mesa's software renderers (llvmpipe, softpipe), on
// which OpenGL costs about three cores per 1080p frame; an empty name (no renderer to
// ask) counts as one too.
bool software_gl_renderer(std::string_view gl_renderer);

// A cache that holds more than this many views is emptied before the next one is added.
inline constexpr size_t kMaxInputViews = 64;

// Per-surface state of a presenter, keyed by the surface's identity and subresource.
template <class View>
class InputViewCache {
public:
    using Key = std::pair<uintptr_t, uint32_t>;

    // The view for key, made by make() when it is not cached yet.
    template <class Make>
    View& find_or_add(Key key, Make&& make) {
        if (auto it = views_.find(key); it != views_.end()) return it->second;
        if (views_.size() > kMaxInputViews) views_.clear();
        return views_.emplace(key, make()).first->second;
    }
    void clear() { views_.clear(); }
    size_t size() const { return views_.size(); }
    bool contains(Key key) const { return views_.contains(key); }

private:
    std::map<Key, View> views_;
};

}  // namespace vesko
