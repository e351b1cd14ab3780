#include "viewer/tests/support/presenter_checks.h"

#include <cstdlib>

#include <xcb/xcb.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <fmt/format.h>

namespace vesko::testing {

DecodedPicture make_patch_picture(PictureLayout layout, uint32_t stream_width, uint32_t stream_height,
                                  uint32_t plane_width, uint32_t plane_height) {
    const uint32_t cw = plane_width / 2;
    const uint32_t ch = plane_height / 2;
    const size_t luma = static_cast<size_t>(plane_width) * plane_height;
    auto planes = std::make_shared<std::vector<uint8_t>>(luma + 2 * static_cast<size_t>(cw) * ch);
    uint8_t* y_plane = planes->data();
    uint8_t* c_plane = y_plane + luma;
    auto colour_at = [&](uint32_t x, uint32_t y) {
        if (x >= stream_width || y >= stream_height) return kOutside;
        return kPatches[(y * 2 / stream_height) * 2 + x * 2 / stream_width];
    };
    for (uint32_t y = 0; y < plane_height; ++y) {
        for (uint32_t x = 0; x < plane_width; ++x)
            y_plane[static_cast<size_t>(y) * plane_width + x] = colour_at(x, y).y;
    }
    for (uint32_t y = 0; y < ch; ++y) {
        for (uint32_t x = 0; x < cw; ++x) {
            const Ycc c = colour_at(x * 2, y * 2);
            if (layout == PictureLayout::Nv12) {
                c_plane[static_cast<size_t>(y) * plane_width + x * 2] = c.cb;
                c_plane[static_cast<size_t>(y) * plane_width + x * 2 + 1] = c.cr;
            } else {
                c_plane[static_cast<size_t>(y) * cw + x] = c.cb;
                c_plane[static_cast<size_t>(cw) * ch + static_cast<size_t>(y) * cw + x] = c.cr;
            }
        }
    }
    DecodedPicture picture;
    picture.layout = layout;
    picture.width = plane_width;
    picture.height = plane_height;
    if (layout == PictureLayout::Nv12) {
        picture.planes = {y_plane, c_plane, nullptr};
        picture.strides = {plane_width, plane_width, 0};
    } else {
        picture.planes = {y_plane, c_plane, c_plane + static_cast<size_t>(cw) * ch};
        picture.strides = {plane_width, cw, cw};
    }
    picture.sample_time = 0;
    picture.surface = reinterpret_cast<uintptr_t>(y_plane);
    picture.keep_alive = planes;
    return picture;
}

WindowPixels::Rgb reference_rgb(Ycc colour) {
    constexpr int kSide = 16;
    std::vector<uint8_t> y(kSide * kSide, colour.y);
    std::vector<uint8_t> uv(kSide * kSide / 2);
    for (size_t i = 0; i < uv.size(); i += 2) {
        uv[i] = colour.cb;
        uv[i + 1] = colour.cr;
    }
    std::vector<uint8_t> out(kSide * kSide * 4);
    SwsContext* c = sws_getContext(kSide, kSide, AV_PIX_FMT_NV12, kSide, kSide, AV_PIX_FMT_BGR0, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(c, bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    const uint8_t* src[] = {y.data(), uv.data()};
    const int src_stride[] = {kSide, kSide};
    uint8_t* dst[] = {out.data()};
    const int dst_stride[] = {kSide * 4};
    sws_scale(c, src, src_stride, 0, kSide, dst, dst_stride);
    sws_freeContext(c);
    const size_t middle = (kSide / 2 * kSide + kSide / 2) * 4;
    return {out[middle + 2], out[middle + 1], out[middle]};
}

namespace {

bool near(WindowPixels::Rgb a, WindowPixels::Rgb b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

bool black(WindowPixels::Rgb p) { return p.r <= 2 && p.g <= 2 && p.b <= 2; }

std::string text(WindowPixels::Rgb p) { return fmt::format("({}, {}, {})", p.r, p.g, p.b); }

}  // namespace

std::vector<std::string> check_presented(const WindowPixels& pixels, PictureRect rect, int tolerance) {
    std::vector<std::string> problems;
    auto expect_black = [&](uint32_t x, uint32_t y, const char* where) {
        if (x >= pixels.width || y >= pixels.height) return;
        if (!black(pixels.at(x, y))) {
            problems.push_back(fmt::format("{} at ({}, {}) is {}, not black", where, x, y, text(pixels.at(x, y))));
        }
    };
    auto expect_picture = [&](uint32_t x, uint32_t y, const char* where) {
        if (black(pixels.at(x, y))) problems.push_back(fmt::format("{} at ({}, {}) is black", where, x, y));
    };
    const uint32_t mid_x = (rect.left + rect.right) / 2 + rect.width() / 8;
    const uint32_t mid_y = (rect.top + rect.bottom) / 2 + rect.height() / 8;
    // The rectangle's edges: the first pixel outside is a bar, the first inside is picture.
    if (rect.left > 0) expect_black(rect.left - 1, mid_y, "left bar");
    expect_picture(rect.left, mid_y, "left edge");
    expect_black(rect.right, mid_y, "right bar");
    expect_picture(rect.right - 1, mid_y, "right edge");
    if (rect.top > 0) expect_black(mid_x, rect.top - 1, "top bar");
    expect_picture(mid_x, rect.top, "top edge");
    expect_black(mid_x, rect.bottom, "bottom bar");
    expect_picture(mid_x, rect.bottom - 1, "bottom edge");
    // Bars everywhere away from the rectangle.
    for (uint32_t y = 0; y < pixels.height; y += 37) {
        for (uint32_t x = 0; x < pixels.width; x += 37) {
            if (x + 1 < rect.left || x > rect.right || y + 1 < rect.top || y > rect.bottom) expect_black(x, y, "bar");
        }
    }
    for (int i = 0; i < 4; ++i) {
        const uint32_t x = rect.left + rect.width() * static_cast<uint32_t>(1 + 2 * (i % 2)) / 4;
        const uint32_t y = rect.top + rect.height() * static_cast<uint32_t>(1 + 2 * (i / 2)) / 4;
        const auto want = reference_rgb(kPatches[i]);
        if (!near(pixels.at(x, y), want, tolerance)) {
            problems.push_back(
                fmt::format("patch {} at ({}, {}) is {}, want {}", i, x, y, text(pixels.at(x, y)), text(want)));
        }
    }
    // The last row and column of the picture still show the patches, not the planes' padding.
    const auto last = pixels.at(rect.right - 1, rect.bottom - 1);
    if (!near(last, reference_rgb(kPatches[3]), tolerance + 6)) {
        problems.push_back(fmt::format("bottom-right pixel is {}, want patch 3", text(last)));
    }
    return problems;
}

Result<TestWindow> TestWindow::create(const std::string& x_display, uint32_t width, uint32_t height) {
    TestWindow w;
    w.c_ = xcb_connect(x_display.c_str(), nullptr);
    if (xcb_connection_has_error(w.c_) != 0) return fail("xcb_connect");
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(w.c_)).data;
    w.window_ = xcb_generate_id(w.c_);
    const uint32_t values[] = {screen->white_pixel, 1};
    xcb_create_window(w.c_, XCB_COPY_FROM_PARENT, w.window_, screen->root, 0, 0, static_cast<uint16_t>(width),
                      static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(w.c_, w.window_);
    free(xcb_get_input_focus_reply(w.c_, xcb_get_input_focus(w.c_), nullptr));
    return w;
}

TestWindow::TestWindow(TestWindow&& other) noexcept
    : c_(std::exchange(other.c_, nullptr)), window_(std::exchange(other.window_, 0)) {}

TestWindow::~TestWindow() {
    if (c_ != nullptr) xcb_disconnect(c_);
}

Status TestWindow::resize(uint32_t width, uint32_t height) {
    const uint32_t values[] = {width, height};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    return {};
}

}  // namespace vesko::testing
