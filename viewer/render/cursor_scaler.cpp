#include "viewer/render/cursor_scaler.h"

#include <algorithm>
#include <cmath>

namespace vesko {

namespace {

float lerp(float a, float b, float t) { return a + (b - a) * t; }

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f)); }

// The shape's pixel data covers width x height; the product is taken in 64 bits,
// since 16-bit sides overflow 32 and a wrapped test would let the read run past
// the buffer.
bool shape_usable(const HostCursorShape& shape) {
    if (shape.width == 0 || shape.height == 0) return false;
    return shape.pixels.size() >= uint64_t{shape.width} * uint64_t{shape.height} * 4;
}

// The two source samples either side of sample i of an axis scaled from src to dst
// samples with their centres aligned, and how far i lies from the first toward the second.
struct AxisTaps {
    int64_t first = 0;
    int64_t second = 0;
    float weight = 0;
};

AxisTaps axis_taps(uint32_t i, uint32_t src, uint32_t dst) {
    const int64_t last = static_cast<int64_t>(src) - 1;
    const float pos = (static_cast<float>(i) + 0.5f) * static_cast<float>(src) / static_cast<float>(dst) - 0.5f;
    const float base = std::floor(pos);
    return {std::clamp(static_cast<int64_t>(base), int64_t{0}, last),
            std::clamp(static_cast<int64_t>(base) + 1, int64_t{0}, last), pos - base};
}

}  // namespace

uint32_t cursor_picture_width(const CursorSituation& s) {
    const uint64_t cw = static_cast<uint64_t>(std::max(s.client_width, 1));
    const uint64_t ch = static_cast<uint64_t>(std::max(s.client_height, 1));
    const uint64_t sw = std::max<uint64_t>(s.stream_width, 1);
    const uint64_t sh = std::max<uint64_t>(s.stream_height, 1);
    if (cw * sh > ch * sw) return static_cast<uint32_t>(ch * sw / sh);
    return static_cast<uint32_t>(cw);
}

uint32_t clamp_cursor_side(float value) {
    const float r = std::isnan(value) || value < 0.0f ? 0.0f : std::round(value);
    if (r < static_cast<float>(kCursorMinSide)) return kCursorMinSide;
    if (r > static_cast<float>(kCursorMaxSide)) return kCursorMaxSide;
    return static_cast<uint32_t>(r);
}

ScaledCursor scale_cursor_shape(const HostCursorShape& shape, uint32_t width, uint32_t height) {
    const uint32_t sw = shape.width;
    const uint32_t sh = shape.height;
    ScaledCursor out{width,
                     height,
                     std::min(shape.hot_x * width / std::max(sw, 1u), width - 1),
                     std::min(shape.hot_y * height / std::max(sh, 1u), height - 1),
                     {}};
    if (width == sw && height == sh) {
        out.pixels.assign(shape.pixels.begin(), shape.pixels.begin() + static_cast<ptrdiff_t>(uint64_t{sw} * sh * 4));
        return out;
    }
    out.pixels.assign(uint64_t{width} * height * 4, 0);
    const auto at = [&](int64_t x, int64_t y) { return &shape.pixels[static_cast<size_t>((y * sw + x) * 4)]; };
    for (uint32_t y = 0; y < height; ++y) {
        const AxisTaps ty = axis_taps(y, sh, height);
        const float fy = ty.weight;
        for (uint32_t x = 0; x < width; ++x) {
            const AxisTaps tx = axis_taps(x, sw, width);
            const float fx = tx.weight;
            const uint8_t* p00 = at(tx.first, ty.first);
            const uint8_t* p10 = at(tx.second, ty.first);
            const uint8_t* p01 = at(tx.first, ty.second);
            const uint8_t* p11 = at(tx.second, ty.second);
            const float a00 = p00[3], a10 = p10[3], a01 = p01[3], a11 = p11[3];
            const float a = lerp(lerp(a00, a10, fx), lerp(a01, a11, fx), fy);
            if (a <= 0.5f) continue;
            uint8_t* dst = &out.pixels[(uint64_t{y} * width + x) * 4];
            // Colours weighted by their alpha, so a half-covered edge keeps its colour.
            for (int c = 0; c < 3; ++c) {
                const float top = lerp(p00[c] * a00 / 255.0f, p10[c] * a10 / 255.0f, fx);
                const float bottom = lerp(p01[c] * a01 / 255.0f, p11[c] * a11 / 255.0f, fx);
                dst[c] = to_byte(lerp(top, bottom, fy) * 255.0f / a);
            }
            dst[3] = to_byte(a);
        }
    }
    return out;
}

CursorChoice CursorScaler::cursor_for_host_shape(const CursorSituation& s, const HostCursorShape* shape) {
    if (s.game_mode || s.cursor_in_video) return NoCursor{};
    if (s.cursor_id == 0) return ArrowCursor{};
    const uint32_t picture_width = cursor_picture_width(s);
    if (shape == nullptr || !shape_usable(*shape)) return ArrowCursor{};
    const float scale = static_cast<float>(picture_width) / static_cast<float>(std::max(s.stream_width, 1u));
    const uint32_t tw = clamp_cursor_side(scale * static_cast<float>(shape->width));
    const Key key{s.cursor_id, tw};
    if (const auto hit = cache_.find(key); hit != cache_.end()) {
        last_key_ = key;
        return hit->second;
    }
    const uint32_t th = clamp_cursor_side(static_cast<float>(tw) * static_cast<float>(shape->height) /
                                          static_cast<float>(shape->width));
    auto cursor = std::make_shared<const ScaledCursor>(scale_cursor_shape(*shape, tw, th));
    if (cache_.size() > kCursorCacheLimit || cache_bytes_ + cursor->pixels.size() > kCursorCacheBytes) {
        purge(last_key_);
    }
    cache_[key] = cursor;
    cache_bytes_ += cursor->pixels.size();
    last_key_ = key;
    return cursor;
}

void CursorScaler::purge(const std::optional<Key>& keep) {
    std::erase_if(cache_, [&](const auto& entry) { return !keep || entry.first != *keep; });
    cache_bytes_ = 0;
    for (const auto& entry : cache_) cache_bytes_ += entry.second->pixels.size();
}

}  // namespace vesko
