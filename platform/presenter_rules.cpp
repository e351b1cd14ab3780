#include "platform/presenter_rules.h"

#include <algorithm>

namespace vesko {

namespace {

uint32_t distance(uint64_t a, uint32_t b) { return static_cast<uint32_t>(a > b ? a - b : b - a); }

}  // namespace

PictureRect dest_rect(BufferSize buffer, uint32_t stream_width, uint32_t stream_height) {
    // The cross products of two 32-bit sides need 64 bits: a window side and a stream
    // side of 65,536 each already overflow 32 bits and would pick the wrong fit.
    const uint64_t bw = std::max<uint32_t>(buffer.width, 1);
    const uint64_t bh = std::max<uint32_t>(buffer.height, 1);
    const uint64_t sw = std::max<uint32_t>(stream_width, 1);
    const uint64_t sh = std::max<uint32_t>(stream_height, 1);
    uint64_t width = bw;
    uint64_t height = bh;
    if (bw * sh > bh * sw) {
        width = bh * sw / sh;
    } else {
        height = bw * sh / sw;
    }
    // A window sized for the stream at one scale and DPI rounds to a pixel or two more
    // than the fit: stretching by those is invisible, a black line along the edge is not.
    if (width > 0 && height > 0 && bw - width <= kRoundingSlack && bh - height <= kRoundingSlack) {
        return {0, 0, static_cast<uint32_t>(bw), static_cast<uint32_t>(bh)};
    }
    const bool fits = stream_width <= buffer.width && stream_height <= buffer.height;
    if (fits && distance(width, stream_width) <= kUnscaledSlack && distance(height, stream_height) <= kUnscaledSlack) {
        const uint32_t left = (buffer.width - stream_width) / 2;
        const uint32_t top = (buffer.height - stream_height) / 2;
        return {left, top, left + stream_width, top + stream_height};
    }
    const auto left = static_cast<uint32_t>((bw - width) / 2);
    const auto top = static_cast<uint32_t>((bh - height) / 2);
    return {left, top, left + static_cast<uint32_t>(width), top + static_cast<uint32_t>(height)};
}

bool software_gl_renderer(std::string_view gl_renderer) {
    return gl_renderer.empty() || gl_renderer.find("llvmpipe") != std::string_view::npos ||
           gl_renderer.find("softpipe") != std::string_view::npos;
}

PictureRect source_rect(uint32_t plane_width, uint32_t plane_height, uint32_t stream_width, uint32_t stream_height) {
    return {0, 0, std::min(stream_width, plane_width), std::min(stream_height, plane_height)};
}

}  // namespace vesko
