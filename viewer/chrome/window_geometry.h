// The session window's sizes: the title band, the frame strips, the view fitted
// to the host's stream and the video area below the band. Every size is in device
// pixels; scale is the view's device pixel ratio (at least 1), and a measure given
// at 96 dpi is scaled and truncated unless said otherwise.
#pragma once

#include <cmath>
#include <cstdint>

namespace vesko {

struct PixelRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    bool operator==(const PixelRect&) const = default;
};

// A measure of n pixels at 96 dpi in device pixels: trunc(n x scale).
inline int32_t scaled(int32_t n, double scale) { return static_cast<int32_t>(std::trunc(n * scale)); }

// A device pixel ratio below 1 counts as 1.
double view_scale(double device_pixel_ratio);
// dpi / 96, with a dpi below 97 raised to 96.
double scale_for_dpi(uint32_t dpi);

// round(34 x scale), half away from zero; 0 in fullscreen.
int32_t title_bar_height(double scale, bool fullscreen);
// The resize strips along the top, sides and bottom: trunc(8 x scale).
int32_t frame_thickness(double scale);
// The strips along the sides and bottom, which lie over the picture: trunc(4 x scale),
// narrower than the top's, so that little of the host's own edge is given up.
int32_t side_frame_thickness(double scale);

// Bits of the edges a resize moves.
inline constexpr uint8_t kFrameLeft = 1;
inline constexpr uint8_t kFrameTop = 2;
inline constexpr uint8_t kFrameRight = 4;
inline constexpr uint8_t kFrameBottom = 8;

// The edges a press at (x, y) of a width x height window without a system frame
// resizes, as a window manager's frame would: a strip `top` deep along the top and
// `side` wide along the other three edges; within 2 x top of a corner both of its
// edges. 0 elsewhere. A maximised or fullscreen window has no frame: the caller asks
// only for a window in its normal state.
uint8_t frame_edges_at(int32_t x, int32_t y, int32_t width, int32_t height, int32_t top, int32_t side);

// A client rectangle's width, never negative.
int32_t client_width(int32_t width);

// The view placed in the work area: the stream 1:1 when it fits into 90 % of the
// area (less the band), else scaled down keeping its aspect ratio; centred.
struct FittedView {
    PixelRect window;  // the view's frame, equal to its client area (the view has no system frame)
    int32_t video_width = 0;
    int32_t video_height = 0;
};
FittedView fit_view_to_stream(const PixelRect& work_area, uint32_t stream_width, uint32_t stream_height, double scale);

// The video child below the band, in view client coordinates.
PixelRect layout_video_child(int32_t client_width, int32_t client_height, int32_t band_height);

// Whether the video area may be told to the host: both sides at least 64 and not minimized.
bool viewport_allowed(int32_t width, int32_t height, bool minimized);

}  // namespace vesko
