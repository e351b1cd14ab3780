// The session window's sizes and the render stand-in, without a display.
#include <thread>

#include <gtest/gtest.h>

#include "core/base/thread.h"
#include "viewer/chrome/window_geometry.h"
#include "viewer/tests/support/render_stand_in.h"

using namespace vesko;
using namespace std::chrono_literals;

TEST(WindowGeometry, FitsTheStreamIntoTheWorkArea) {
    struct Case {
        const char* name;
        PixelRect work;
        uint32_t w, h;
        double scale;
        PixelRect window;
        int32_t video_w, video_h;
    };
    const Case cases[] = {
        // maxW 1728, maxH 936 - 34 = 902; 1728 x 2160 > 902 x 3840, so the height limits.
        {"4k on 1080p", {0, 0, 1920, 1040}, 3840, 2160, 1.0, {158, 52, 1603, 936}, 1603, 902},
        {"fits 1:1", {0, 0, 2560, 1400}, 1280, 720, 1.0, {640, 323, 1280, 754}, 1280, 720},
        // A tall stream is limited by the width: h := maxW x h / w.
        {"width limits", {100, 50, 1000, 2000}, 1800, 1000, 1.0, {150, 783, 900, 534}, 900, 500},
        {"offset work area", {1920, 0, 1920, 1040}, 1280, 720, 1.0, {2240, 143, 1280, 754}, 1280, 720},
        {"band at 1.5", {0, 0, 2560, 1400}, 1280, 720, 1.5, {640, 314, 1280, 771}, 1280, 720},
        // No room at all: the sides are raised to 1 before dividing.
        {"no room", {0, 0, 0, 0}, 1920, 1080, 1.0, {0, 0, 1, 34}, 1, 0},
        {"empty stream", {0, 0, 1920, 1040}, 0, 0, 1.0, {960, 503, 0, 34}, 0, 0},
    };
    for (const auto& c : cases) {
        const FittedView fitted = fit_view_to_stream(c.work, c.w, c.h, c.scale);
        EXPECT_EQ(fitted.window, c.window) << c.name;
        EXPECT_EQ(fitted.video_width, c.video_w) << c.name;
        EXPECT_EQ(fitted.video_height, c.video_h) << c.name;
    }
}

TEST(WindowGeometry, BandFrameAndScale) {
    struct Case {
        uint32_t dpi;
        int32_t band;
        int32_t frame;
    };
    // 42.5 rounds away from zero; the frame is truncated.
    const Case cases[] = {{96, 34, 8}, {72, 34, 8}, {120, 43, 10}, {144, 51, 12}, {168, 60, 14}, {192, 68, 16}};
    for (const auto& c : cases) {
        const double s = scale_for_dpi(c.dpi);
        EXPECT_EQ(title_bar_height(s, false), c.band) << c.dpi;
        EXPECT_EQ(title_bar_height(s, true), 0) << c.dpi;
        EXPECT_EQ(frame_thickness(s), c.frame) << c.dpi;
    }
    EXPECT_EQ(view_scale(0.5), 1.0);
    EXPECT_EQ(view_scale(1.25), 1.25);
    EXPECT_EQ(client_width(-5), 0);
    EXPECT_EQ(client_width(640), 640);
}

TEST(WindowGeometry, EveryEdgeAndCornerOfTheFrameResizes) {
    constexpr uint8_t L = kFrameLeft, T = kFrameTop, R = kFrameRight, B = kFrameBottom;
    struct Case {
        const char* name;
        int32_t x, y;
        uint8_t edges;
    };
    // A 1280 x 754 window at scale 1: the top strip 8 deep, the others 4 wide, corners 16.
    const Case cases[] = {
        {"top", 600, 7, T},
        {"below the top strip", 600, 8, 0},
        {"top-left", 15, 0, T | L},
        {"top-right", 1264, 3, T | R},
        {"left", 3, 300, L},
        {"inside the left", 4, 300, 0},
        {"right", 1276, 300, R},
        {"inside the right", 1275, 300, 0},
        {"bottom", 600, 750, B},
        {"inside the bottom", 600, 749, 0},
        {"bottom-left", 2, 740, B | L},
        {"bottom-left along the bottom", 15, 752, B | L},
        {"bottom-right", 1279, 753, B | R},
        {"left near the top", 1, 12, L | T},
        {"picture", 640, 400, 0},
        {"outside", -1, 300, 0},
        {"past the bottom", 600, 754, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_edges_at(c.x, c.y, 1280, 754, frame_thickness(1.0), side_frame_thickness(1.0)), c.edges)
            << c.name;
    }
    // A window narrower than two corners resizes the nearer side only.
    EXPECT_EQ(frame_edges_at(2, 300, 20, 754, 8, 4), L);
    EXPECT_EQ(frame_edges_at(17, 300, 20, 754, 8, 4), R);
    EXPECT_EQ(side_frame_thickness(1.5), 6);
}

TEST(WindowGeometry, VideoChildBelowTheBand) {
    EXPECT_EQ(layout_video_child(1280, 754, 34), (PixelRect{0, 34, 1280, 720}));
    EXPECT_EQ(layout_video_child(1280, 754, 0), (PixelRect{0, 0, 1280, 754}));
    // Shorter than the band: the child sits at the bottom, one pixel high.
    EXPECT_EQ(layout_video_child(300, 20, 34), (PixelRect{0, 20, 300, 1}));
    EXPECT_EQ(layout_video_child(0, 35, 34), (PixelRect{0, 34, 1, 1}));
    EXPECT_EQ(layout_video_child(-4, -4, 34), (PixelRect{0, 0, 1, 1}));
}

TEST(WindowGeometry, ViewportNeedsSixtyFourPixelsAndAVisibleWindow) {
    EXPECT_TRUE(viewport_allowed(64, 64, false));
    EXPECT_FALSE(viewport_allowed(63, 600, false));
    EXPECT_FALSE(viewport_allowed(800, 63, false));
    EXPECT_FALSE(viewport_allowed(800, 600, true));
}

TEST(RenderStandIn, AttachesCountsDropsAndEndsOnStop) {
    auto shared = std::make_shared<ViewerShared>(true);
    auto [render_tx, render_rx] = make_channel<RenderStream>();
    auto [frames_tx, frames_rx] = make_channel<VideoFrame>();
    auto stats = std::make_shared<SessionStats>(60, 20000);
    RenderStream stream;
    stream.frames = std::move(frames_rx);
    stream.stats = stats;
    stream.width = 640;
    stream.height = 360;
    ASSERT_TRUE(render_tx.send(std::move(stream)));
    const uint64_t before = render_stand_in_frames().load();

    auto thread = spawn_thread("render", ThreadPriority::Normal,
                               [rx = std::make_shared<Receiver<RenderStream>>(std::move(render_rx)), shared] {
                                   run_render_stand_in(std::move(*rx), shared);
                               });
    ASSERT_TRUE(thread);
    for (uint32_t id = 1; id <= 5; ++id) {
        VideoFrame frame;
        frame.frame_id = id;
        ASSERT_TRUE(frames_tx.send(std::move(frame)));
    }
    for (int i = 0; i < 500 && stats->report_dropped_decoder.load() < 5; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(stats->decoder_attached.load());
    EXPECT_EQ(stats->report_dropped_decoder.load(), 5u);
    EXPECT_EQ(stats->frames_dropped.load(), 5u);
    EXPECT_EQ(render_stand_in_frames().load() - before, 5u);
    EXPECT_EQ(unpack_size(shared->stream_size.load()), (std::pair<uint32_t, uint32_t>{640, 360}));

    // A closed frame channel leaves the stand-in idle, not ended.
    { auto gone = std::move(frames_tx); }
    std::this_thread::sleep_for(30ms);
    shared->stop.store(1);
    thread->join();
}

TEST(ViewMailbox, PostsUntilClosed) {
    ViewMailbox mailbox;
    EXPECT_FALSE(mailbox.post(ViewMessage::Liveness));
    std::vector<ViewPost> got;
    mailbox.open([&](ViewPost p) { got.push_back(p); });
    EXPECT_TRUE(mailbox.post(ViewMessage::Hotkey, 0x21));
    mailbox.close();
    EXPECT_FALSE(mailbox.post(ViewMessage::ConnectResult));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, ViewMessage::Hotkey);
    EXPECT_EQ(got[0].param, 0x21u);
    EXPECT_EQ(static_cast<uint32_t>(ViewMessage::ConnectResult), 0x8004u);
}
