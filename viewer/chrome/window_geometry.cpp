#include "viewer/chrome/window_geometry.h"

#include <algorithm>
#include <cmath>

namespace vesko {

namespace {

constexpr double kBandHeight = 34.0;
constexpr double kFrame = 8.0;
constexpr double kSideFrame = 4.0;
constexpr int32_t kMinViewport = 64;

}  // namespace

double view_scale(double device_pixel_ratio) { return device_pixel_ratio < 1.0 ? 1.0 : device_pixel_ratio; }

double scale_for_dpi(uint32_t dpi) { return static_cast<double>(dpi < 97 ? 96 : dpi) / 96.0; }

int32_t title_bar_height(double scale, bool fullscreen) {
    if (fullscreen) return 0;
    return static_cast<int32_t>(std::lround(kBandHeight * scale));
}

int32_t frame_thickness(double scale) { return static_cast<int32_t>(kFrame * scale); }

int32_t side_frame_thickness(double scale) { return static_cast<int32_t>(kSideFrame * scale); }

uint8_t frame_edges_at(int32_t x, int32_t y, int32_t width, int32_t height, int32_t top, int32_t side) {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    const bool on_frame = y < top || x < side || x >= width - side || y >= height - side;
    if (!on_frame) return 0;
    const int32_t corner = 2 * std::max(top, side);
    uint8_t edges = 0;
    if (x < corner || x < side) edges |= kFrameLeft;
    if (x >= width - corner || x >= width - side) edges |= kFrameRight;
    if (y < corner || y < top) edges |= kFrameTop;
    if (y >= height - corner || y >= height - side) edges |= kFrameBottom;
    // A window narrower or lower than two corners: the nearer edge of each pair.
    if ((edges & (kFrameLeft | kFrameRight)) == (kFrameLeft | kFrameRight)) {
        edges &= static_cast<uint8_t>(x < width / 2 ? ~kFrameRight : ~kFrameLeft);
    }
    if ((edges & (kFrameTop | kFrameBottom)) == (kFrameTop | kFrameBottom)) {
        edges &= static_cast<uint8_t>(y < height / 2 ? ~kFrameBottom : ~kFrameTop);
    }
    return edges;
}

int32_t client_width(int32_t width) { return std::max(width, 0); }

FittedView fit_view_to_stream(const PixelRect& work_area, uint32_t stream_width, uint32_t stream_height, double scale) {
    const int64_t band = title_bar_height(scale, false);
    const int64_t max_w = static_cast<int64_t>(static_cast<double>(work_area.width) * 0.9);
    const int64_t max_h =
        std::max<int64_t>(static_cast<int64_t>(static_cast<double>(work_area.height) * 0.9) - band, 0);
    int64_t w = stream_width;
    int64_t h = stream_height;
    if (w > max_w || h > max_h) {
        const int64_t mw = std::max<int64_t>(max_w, 1);
        const int64_t mh = std::max<int64_t>(max_h, 1);
        const int64_t sw = std::max<int64_t>(w, 1);
        const int64_t sh = std::max<int64_t>(h, 1);
        if (mw * sh > mh * sw) {
            w = mh * sw / sh;
            h = mh;
        } else {
            h = mw * sh / sw;
            w = mw;
        }
    }
    const int64_t win_w = w;
    const int64_t win_h = h + band;
    FittedView fitted;
    fitted.window.width = static_cast<int32_t>(win_w);
    fitted.window.height = static_cast<int32_t>(win_h);
    fitted.window.x = work_area.x + static_cast<int32_t>(std::max<int64_t>(0, (work_area.width - win_w) / 2));
    fitted.window.y = work_area.y + static_cast<int32_t>(std::max<int64_t>(0, (work_area.height - win_h) / 2));
    fitted.video_width = static_cast<int32_t>(w);
    fitted.video_height = static_cast<int32_t>(h);
    return fitted;
}

PixelRect layout_video_child(int32_t client_w, int32_t client_h, int32_t band_height) {
    const int32_t y = std::min(band_height, std::max(client_h, 0));
    const int32_t width = std::max(client_w, 1);
    int32_t height = client_h - y;
    if (height < 2) height = 1;
    return PixelRect{0, y, width, height};
}

bool viewport_allowed(int32_t width, int32_t height, bool minimized) {
    return !minimized && width >= kMinViewport && height >= kMinViewport;
}

}  // namespace vesko
