// Pictures with flat colour patches for presenter tests, and the checks of what a
// presenter put into a window: black bars around the destination rectangle and each
// patch within a small distance of swscale's BT.709 conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/decoded_picture.h"
#include "platform/presenter.h"
#include "platform/presenter_rules.h"
#include "platform/testing/screenshots.h"

struct xcb_connection_t;

namespace vesko::testing {

struct Ycc {
    uint8_t y, cb, cr;
};

// The four patches, left to right and top to bottom (2 x 2), in 16-235 BT.709.
inline constexpr Ycc kPatches[4] = {{63, 102, 240}, {173, 42, 26}, {32, 240, 118}, {126, 128, 128}};
// What fills the planes beyond the stream's picture (an aligned decoder surface).
inline constexpr Ycc kOutside = {200, 200, 40};

// A picture of stream_width x stream_height patches in planes of plane_width x plane_height.
DecodedPicture make_patch_picture(PictureLayout layout, uint32_t stream_width, uint32_t stream_height,
                                  uint32_t plane_width, uint32_t plane_height);

// swscale's BT.709 limited-range to full-range RGB of one colour.
WindowPixels::Rgb reference_rgb(Ycc colour);

// Every difference found between pixels and the expected picture in rect: bars black,
// the rectangle's edges where they should be, the patches within tolerance.
std::vector<std::string> check_presented(const WindowPixels& pixels, PictureRect rect, int tolerance = 2);

// A picture of 1920 x 1080 patches in planes of plane_width x plane_height, shown in a
// window of that size, and the rectangle it must fill there.
struct LetterboxCase {
    const char* name;
    BufferSize window;
    uint32_t plane_width, plane_height;
    PictureLayout layout;
    PictureRect rect;
};

// The cases every presenter letterboxes alike.
inline const std::vector<LetterboxCase>& letterbox_cases() {
    static const std::vector<LetterboxCase> cases = {
        {"wide", {2560, 1080}, 1920, 1080, PictureLayout::Nv12, {320, 0, 2240, 1080}},
        {"tall", {1920, 1440}, 1920, 1080, PictureLayout::Nv12, {0, 180, 1920, 1260}},
        {"one_to_one", {1925, 1086}, 1920, 1080, PictureLayout::Nv12, {2, 3, 1922, 1083}},
        {"smaller", {1910, 1075}, 1920, 1080, PictureLayout::Nv12, {0, 0, 1910, 1075}},
        {"aligned_surface", {1920, 1080}, 1920, 1088, PictureLayout::Nv12, {0, 0, 1920, 1080}},
        {"i420", {1280, 720}, 1920, 1088, PictureLayout::I420, {0, 0, 1280, 720}},
    };
    return cases;
}

// A plain top-level window at (0, 0) for a presenter to draw on.
class TestWindow {
public:
    static Result<TestWindow> create(const std::string& x_display, uint32_t width, uint32_t height);
    TestWindow(TestWindow&&) noexcept;
    TestWindow& operator=(TestWindow&&) = delete;
    ~TestWindow();
    uint32_t id() const { return window_; }
    Status resize(uint32_t width, uint32_t height);

private:
    TestWindow() = default;
    xcb_connection_t* c_ = nullptr;
    uint32_t window_ = 0;
};

}  // namespace vesko::testing
