// Desktop capture of a private Xvfb display: what is drawn on the root window comes out
// of the capture and the NV12 conversion with BT.709 limited-range values; a still
// desktop gives a first image; a RandR mode change replaces the image.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "host/capture.h"
#include "host/displays.h"
#include "platform/linux/xcb_handle.h"
#include "platform/testing/test_servers.h"

using namespace vesko;

namespace {

struct Rgb {
    uint8_t r, g, b;
};

struct Ycc {
    double y, cb, cr;
};

// BT.709 matrix (Kr 0.2126, Kb 0.0722) from full-range RGB to limited-range YCbCr.
Ycc bt709_limited(Rgb c) {
    constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
    const double luma = kr * c.r + kg * c.g + kb * c.b;  // 0..255
    return Ycc{16 + 219.0 / 255.0 * luma, 128 + 224.0 / 255.0 * (c.b - luma) / (2 * (1 - kb)),
               128 + 224.0 / 255.0 * (c.r - luma) / (2 * (1 - kr))};
}

// A client of its own that draws on the root window and changes the screen mode.
class Painter {
public:
    explicit Painter(const std::string& x_display) {
        auto d = x11::connect(x_display);
        EXPECT_TRUE(d) << d.error().full();
        display_ = std::move(*d);
        gc_ = xcb_generate_id(c());
        xcb_create_gc(c(), gc_, root(), 0, nullptr);
    }

    xcb_connection_t* c() { return display_.conn.get(); }
    xcb_window_t root() { return display_.screen->root; }

    void fill(int16_t x, int16_t y, uint16_t w, uint16_t h, Rgb color) {
        const uint32_t pixel = uint32_t{color.r} << 16 | uint32_t{color.g} << 8 | color.b;
        xcb_change_gc(c(), gc_, XCB_GC_FOREGROUND, &pixel);
        const xcb_rectangle_t rect{x, y, w, h};
        xcb_poly_fill_rectangle(c(), root(), gc_, 1, &rect);
        sync();
    }

    void move_pointer(int16_t x, int16_t y) {
        xcb_test_fake_input(c(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root(), x, y, 0);
        sync();
    }

    // Gives the screen's output a mode of width x height and the screen that size.
    void set_mode(uint16_t width, uint16_t height) {
        xcb_generic_error_t* err = nullptr;
        auto res = x11::take_reply(
            c(), xcb_randr_get_screen_resources_reply(c(), xcb_randr_get_screen_resources(c(), root()), &err), err,
            "RRGetScreenResources");
        ASSERT_TRUE(res) << res.error().full();
        const xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(res->get())[0];
        const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(res->get())[0];
        const std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
        xcb_randr_mode_info_t info{};
        info.width = width;
        info.height = height;
        info.dot_clock = uint32_t{width} * height * 60;
        info.htotal = width;
        info.vtotal = height;
        info.name_len = static_cast<uint16_t>(name.size());
        auto mode = x11::take_reply(
            c(),
            xcb_randr_create_mode_reply(
                c(), xcb_randr_create_mode(c(), root(), info, static_cast<uint32_t>(name.size()), name.data()), &err),
            err, "RRCreateMode");
        ASSERT_TRUE(mode) << mode.error().full();
        auto added =
            x11::check_request(c(), xcb_randr_add_output_mode_checked(c(), output, (*mode)->mode), "RRAddOutputMode");
        ASSERT_TRUE(added) << added.error().full();
        auto set =
            x11::take_reply(c(),
                            xcb_randr_set_crtc_config_reply(
                                c(),
                                xcb_randr_set_crtc_config(c(), crtc, XCB_CURRENT_TIME, (*res)->config_timestamp, 0, 0,
                                                          (*mode)->mode, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
                                &err),
                            err, "RRSetCrtcConfig");
        ASSERT_TRUE(set) << set.error().full();
        ASSERT_EQ((*set)->status, XCB_RANDR_SET_CONFIG_SUCCESS);
        auto sized = x11::check_request(
            c(), xcb_randr_set_screen_size_checked(c(), root(), width, height, width / 4, height / 4),
            "RRSetScreenSize");
        ASSERT_TRUE(sized) << sized.error().full();
    }

private:
    void sync() { free(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr)); }

    x11::Display display_;
    xcb_gcontext_t gc_ = 0;
};

constexpr Rgb kBackground{40, 40, 40};
constexpr std::array<Rgb, 8> kPatches = {{{0, 0, 0},
                                          {255, 255, 255},
                                          {255, 0, 0},
                                          {0, 255, 0},
                                          {0, 0, 255},
                                          {200, 100, 50},
                                          {30, 160, 220},
                                          {128, 128, 128}}};
constexpr int kPatchSide = 64;
int patch_left(size_t i) { return 64 + static_cast<int>(i) * 128; }
constexpr int kPatchTop = 128;

class CaptureX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = vesko::testing::XvfbServer::start(1280, 720);
        ASSERT_TRUE(started) << started.error().full();
        server.emplace(std::move(*started));
        backend = make_x11_capture_backend(server->display());
        painter.emplace(server->display());
        const auto displays = enumerate_displays(server->display());
        ASSERT_EQ(displays.size(), 1u);
        display = displays[0];
    }

    CaptureServices services() { return CaptureServices{*backend, cache, system_time()}; }

    DesktopCapture open() {
        auto capture = open_capture(display, services());
        EXPECT_TRUE(capture) << capture.error().full();
        return std::move(*capture);
    }

    // Polls as the pipeline does until an image comes, for at most about timeout_ms.
    static std::optional<uint64_t> next_image(DesktopCapture& capture, int timeout_ms = 5000) {
        for (int waited = 0; waited < timeout_ms; waited += 16) {
            auto t = capture.capture_frame(16);
            EXPECT_TRUE(t) << t.error().full();
            if (!t) return std::nullopt;
            if (*t) return *t;
        }
        return std::nullopt;
    }

    void draw_pattern() {
        painter->fill(0, 0, 1280, 720, kBackground);
        for (size_t i = 0; i < kPatches.size(); ++i) {
            painter->fill(static_cast<int16_t>(patch_left(i)), kPatchTop, kPatchSide, kPatchSide, kPatches[i]);
        }
    }

    // Checks the centre of every patch in a picture scaled by scale from 1280x720.
    static void expect_patches(const Nv12Picture& picture, double scale) {
        for (size_t i = 0; i < kPatches.size(); ++i) {
            const Ycc want = bt709_limited(kPatches[i]);
            const auto x = static_cast<uint32_t>((patch_left(i) + kPatchSide / 2) * scale);
            const auto y = static_cast<uint32_t>((kPatchTop + kPatchSide / 2) * scale);
            const uint8_t got_y = picture.y[y * picture.y_stride + x];
            const uint8_t* chroma = picture.uv + (y / 2) * picture.uv_stride + (x / 2) * 2;
            EXPECT_NEAR(got_y, want.y, 2) << "patch " << i << " at scale " << scale;
            EXPECT_NEAR(chroma[0], want.cb, 2) << "patch " << i << " at scale " << scale;
            EXPECT_NEAR(chroma[1], want.cr, 2) << "patch " << i << " at scale " << scale;
        }
    }

    std::optional<vesko::testing::XvfbServer> server;
    std::unique_ptr<CaptureBackend> backend;
    DeviceCache cache;
    std::optional<Painter> painter;
    HostDisplay display;
};

TEST_F(CaptureX11Test, DrawnColoursComeOutAsBt709LimitedRange) {
    draw_pattern();
    DesktopCapture capture = open();
    EXPECT_EQ(capture.output_width(), 1280);
    EXPECT_EQ(capture.output_height(), 720);
    ASSERT_TRUE(next_image(capture)) << "a still desktop gives a first image";

    const CaptureImage* image = capture.copy_texture();
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->width(), 1280u);
    ASSERT_EQ(image->height(), 720u);
    const uint8_t* px = image->pixels() + size_t(kPatchTop + 1) * image->stride() + size_t(patch_left(5) + 1) * 4;
    EXPECT_EQ(px[0], 50);
    EXPECT_EQ(px[1], 100);
    EXPECT_EQ(px[2], 200);

    auto full = capture.convert_to_nv12(1280, 720);
    ASSERT_TRUE(full) << full.error().full();
    EXPECT_EQ(full->width, 1280u);
    EXPECT_EQ(full->height, 720u);
    expect_patches(*full, 1.0);

    auto half = capture.convert_to_nv12(640, 360);
    ASSERT_TRUE(half) << half.error().full();
    EXPECT_EQ(half->width, 640u);
    EXPECT_EQ(half->height, 360u);
    expect_patches(*half, 0.5);
}

TEST_F(CaptureX11Test, StillDesktopGivesOneImageThenChangesOnly) {
    draw_pattern();
    DesktopCapture capture = open();
    ASSERT_TRUE(next_image(capture));
    for (int i = 0; i < 5; ++i) {
        auto t = capture.capture_frame(20);
        ASSERT_TRUE(t);
        EXPECT_FALSE(*t) << "nothing changed";
    }

    const uint64_t drawn_at = now_micros();
    painter->fill(0, 0, 16, 16, Rgb{255, 0, 0});
    auto t = next_image(capture);
    ASSERT_TRUE(t);
    // The change's own time, at millisecond precision, not a clamped 100 ms back.
    EXPECT_GE(*t + 5'000, drawn_at);
    EXPECT_LE(*t, now_micros());
    EXPECT_EQ(capture.copy_texture()->pixels()[2], 255);
}

TEST_F(CaptureX11Test, PointerMotionGivesNoNewImage) {
    draw_pattern();
    DesktopCapture capture = open();
    ASSERT_TRUE(next_image(capture));
    const CaptureImage* image = capture.copy_texture();
    for (int i = 0; i < 5; ++i) {
        painter->move_pointer(static_cast<int16_t>(300 + 40 * i), 300);
        auto t = capture.capture_frame(20);
        ASSERT_TRUE(t);
        EXPECT_FALSE(*t);
    }
    EXPECT_EQ(capture.copy_texture(), image);
}

TEST_F(CaptureX11Test, TwoCapturesShareOneConnection) {
    draw_pattern();
    DesktopCapture first = open();
    DesktopCapture second = open();
    EXPECT_EQ(first.device(), second.device());
    EXPECT_TRUE(second.open_timing().starts_with("device reused ")) << second.open_timing();
    ASSERT_TRUE(next_image(first));
    ASSERT_TRUE(next_image(second));
    painter->fill(0, 0, 16, 16, Rgb{0, 255, 0});
    // Whichever polls first reads the change for both.
    ASSERT_TRUE(next_image(first));
    ASSERT_TRUE(next_image(second));
    EXPECT_EQ(second.copy_texture()->pixels()[1], 255);
}

TEST_F(CaptureX11Test, ModeChangeReplacesTheImageAndRebuildsTheConverter) {
    draw_pattern();
    DesktopCapture capture = open();
    ASSERT_TRUE(next_image(capture));
    auto before = capture.convert_to_nv12(1280, 720);
    ASSERT_TRUE(before);

    ::testing::internal::CaptureStderr();
    painter->set_mode(640, 480);
    painter->fill(0, 0, 640, 480, Rgb{0, 0, 255});
    std::optional<uint64_t> t;
    for (int i = 0; i < 300 && !(t && capture.copy_texture()->width() == 640); ++i) t = next_image(capture, 16);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(t) << log;
    EXPECT_NE(log.find("capture lost: monitor screen changed to 640x480+0+0"), std::string::npos) << log;
    EXPECT_NE(log.find("capture resumed"), std::string::npos) << log;
    EXPECT_EQ(capture.output_width(), 640);
    EXPECT_EQ(capture.output_height(), 480);
    ASSERT_EQ(capture.copy_texture()->width(), 640u);
    ASSERT_EQ(capture.copy_texture()->height(), 480u);

    auto after = capture.convert_to_nv12(640, 480);
    ASSERT_TRUE(after) << after.error().full();
    const Ycc blue = bt709_limited(Rgb{0, 0, 255});
    EXPECT_NEAR(after->y[240 * after->y_stride + 320], blue.y, 2);
    EXPECT_NEAR(after->uv[120 * after->uv_stride + 320], blue.cb, 2);
    // The picture made before the change is untouched by the new converter.
    EXPECT_EQ(before->width, 1280u);
    expect_patches(*before, 1.0);
}

}  // namespace
