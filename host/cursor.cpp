#include "host/cursor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/base/saturate.h"

namespace vesko {

namespace {

uint32_t target_side(float scale, uint32_t source) {
    const double scaled = std::round(static_cast<double>(scale) * source);  // half away from zero
    return std::clamp(saturate_u32(scaled), kCursorMinSide, kCursorMaxSide);
}

// The premultiplied channel c (0..255) of pixel p at shift s.
inline uint32_t channel(uint32_t p, int shift) { return (p >> shift) & 0xFF; }

}  // namespace

RenderedCursor blank_cursor() {
    RenderedCursor b;
    b.width = 8;
    b.height = 8;
    b.pixels.assign(8 * 8 * 4, 0);
    return b;
}

uint32_t cursor_shape_id(const RenderedCursor& s) {
    uint32_t h = 0x811C9DC5;
    auto mix = [&](uint8_t byte) {
        h ^= byte;
        h *= 0x01000193;
    };
    for (uint8_t b : s.pixels) mix(b);
    for (uint16_t v : {s.width, s.height, s.hot_x, s.hot_y}) {
        mix(static_cast<uint8_t>(v));
        mix(static_cast<uint8_t>(v >> 8));
    }
    return h == 0 ? 1 : h;
}

std::optional<Bytes> icon_to_bgra(const CursorImage& cursor, uint32_t width, uint32_t height, uint8_t background) {
    if (width == 0 || height == 0 || cursor.width == 0 || cursor.height == 0) return std::nullopt;
    if (cursor.argb.size() < static_cast<uint64_t>(cursor.width) * cursor.height) return std::nullopt;
    Bytes out(static_cast<size_t>(width) * height * 4, background);
    // Stretch with nearest sampling, then composite the premultiplied pixel over the background.
    for (uint32_t y = 0; y < height; ++y) {
        const uint32_t sy = static_cast<uint32_t>(static_cast<uint64_t>(y) * cursor.height / height);
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t sx = static_cast<uint32_t>(static_cast<uint64_t>(x) * cursor.width / width);
            const uint32_t p = cursor.argb[static_cast<size_t>(sy) * cursor.width + sx];
            const uint32_t a = channel(p, 24);
            uint8_t* d = &out[(static_cast<size_t>(y) * width + x) * 4];
            const int shifts[3] = {0, 8, 16};  // blue, green, red
            for (int i = 0; i < 3; ++i) {
                const uint32_t c = std::min<uint32_t>(channel(p, shifts[i]), a);
                d[i] = static_cast<uint8_t>(std::min<uint32_t>(255, c + (background * (255 - a) + 127) / 255));
            }
            d[3] = static_cast<uint8_t>(std::min<uint32_t>(255, a + (background * (255 - a) + 127) / 255));
        }
    }
    return out;
}

bool needs_outline(int64_t row, int64_t column, int64_t row_offset, uint32_t width, uint32_t height,
                   const std::vector<uint8_t>& inverted) {
    const int64_t r = row + row_offset;
    if (r < 0 || r >= height) return false;
    for (int64_t c = column - 1; c <= column + 1; ++c) {
        if (c < 0 || c >= width) continue;
        if (inverted[static_cast<size_t>(r * width + c)]) return true;
    }
    return false;
}

std::optional<RenderedCursor> render_cursor(const CursorImage& cursor, float video_scale) {
    const uint32_t src_w = cursor.width, src_h = cursor.height;
    if (src_w < 1 || src_h < 1) return std::nullopt;
    const float f = std::isfinite(video_scale) && video_scale > 0.05f ? video_scale : 1.0f;
    const uint32_t w = target_side(f, src_w), h = target_side(f, src_h);
    auto over_black = icon_to_bgra(cursor, w, h, 0);
    auto over_white = icon_to_bgra(cursor, w, h, 255);
    if (!over_black || !over_white) return std::nullopt;

    RenderedCursor shape;
    shape.width = static_cast<uint16_t>(w);
    shape.height = static_cast<uint16_t>(h);
    shape.pixels.assign(static_cast<size_t>(w) * h * 4, 0);
    std::vector<uint8_t> inverted(static_cast<size_t>(w) * h, 0);
    bool any_inverted = false;
    for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
        const uint8_t* kb = &(*over_black)[i * 4];
        const uint8_t* kw = &(*over_white)[i * 4];
        uint8_t* o = &shape.pixels[i * 4];
        if (kb[1] >= 129 && kw[1] < 128) {
            inverted[i] = 1;
            any_inverted = true;
            o[3] = 255;
            continue;
        }
        const int d = static_cast<int>(kw[1]) - static_cast<int>(kb[1]);
        if (d == 255) continue;
        const int a = 255 - std::max(d, 0);
        for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(std::min(255, (kb[c] * 255) / a));
        o[3] = static_cast<uint8_t>(a);
    }
    if (any_inverted) {
        for (uint32_t r = 0; r < h; ++r) {
            for (uint32_t c = 0; c < w; ++c) {
                uint8_t* o = &shape.pixels[(static_cast<size_t>(r) * w + c) * 4];
                if (o[3] != 0) continue;
                if (needs_outline(r, c, -1, w, h, inverted) || needs_outline(r, c, 0, w, h, inverted) ||
                    needs_outline(r, c, 1, w, h, inverted)) {
                    o[0] = o[1] = o[2] = o[3] = 255;
                }
            }
        }
    }
    const float hx = static_cast<float>(w) * static_cast<float>(cursor.hot_x) / static_cast<float>(src_w);
    const float hy = static_cast<float>(h) * static_cast<float>(cursor.hot_y) / static_cast<float>(src_h);
    shape.hot_x = static_cast<uint16_t>(std::min(saturate_u32(hx), w - 1));
    shape.hot_y = static_cast<uint16_t>(std::min(saturate_u32(hy), h - 1));
    return shape;
}

void CursorTracker::cycle(CursorSource& source, float video_scale, const CursorSessionLink& link) {
    auto serial = source.current_serial();
    if (!serial) return;  // the cursor cannot be read: nothing this cycle
    const uint32_t scale_bits = std::bit_cast<uint32_t>(video_scale);
    const uint32_t handle = *serial;
    if (last_handle_ && *last_handle_ == handle && last_scale_bits_ == scale_bits) return;

    RenderedCursor shape;
    last_handle_ = handle;
    last_scale_bits_ = scale_bits;
    if (handle == 0) {
        shape = blank_cursor();
    } else {
        auto image = source.current_image();
        std::optional<RenderedCursor> rendered;
        if (image) rendered = render_cursor(*image, video_scale);
        shape = rendered ? std::move(*rendered) : blank_cursor();
    }

    const uint32_t id = cursor_shape_id(shape);
    if (id == last_id_) return;
    last_id_ = id;
    if (held_.named(id)) {
        link.send(msg_type::kCursorCached, encode(CursorCached{id}));
        return;
    }
    // A shape the viewer no longer holds (or never got) goes whole.
    held_.sent(id, shape.pixels.size());
    CursorShape message{id, shape.hot_x, shape.hot_y, shape.width, shape.height, std::move(shape.pixels)};
    if (auto payload = encode(message)) link.send(msg_type::kCursorShape, *payload);
}

void cursor_poll_loop(CursorSource& source, const CursorSessionLink& link, TimeSource& time) {
    CursorTracker tracker;
    while (!link.stopped()) {
        time.sleep_us(kCursorPollUs);
        tracker.cycle(source, link.video_scale(), link);
    }
}

}  // namespace vesko
