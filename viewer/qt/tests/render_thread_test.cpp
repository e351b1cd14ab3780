#include "viewer/qt/render_thread.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <QGuiApplication>
#include <QOpenGLContext>
#include <QWindow>

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/thread.h"
#include "platform/testing/screenshots.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/test_streams.h"
#include "viewer/qt/tests/gl_window.h"
#include "viewer/qt/tests/own_xvfb_main.h"
#include "viewer/tests/support/fake_video.h"

namespace vesko {
namespace {

testing::XvfbServer* xvfb = nullptr;

void pump(int ms) {
    const uint64_t end = now_micros() + static_cast<uint64_t>(ms) * 1000;
    while (now_micros() < end) QGuiApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The session window's video surface: a shown QWindow whose context was made current
// once on this thread and then let go for the render thread to take.
struct VideoSurface {
    VideoSurface() {
        testing::show_gl_window(window, 1280, 720);
        context = std::make_unique<QOpenGLContext>();
        context->setFormat(window.requestedFormat());
        context->create();
        context->makeCurrent(&window);
        context->doneCurrent();
        context->moveToThread(nullptr);
    }
    QWindow window;
    std::unique_ptr<QOpenGLContext> context;
};

// Runs the session's render thread on the surface, which hands its context over.
Result<Thread> start_render_thread(VideoSurface& surface, Receiver<RenderStream> streams,
                                   std::shared_ptr<ViewerShared> shared) {
    return spawn_thread("render", ThreadPriority::Highest,
                        [rx = std::make_shared<Receiver<RenderStream>>(std::move(streams)),
                         context = std::make_shared<std::unique_ptr<QOpenGLContext>>(std::move(surface.context)),
                         window = &surface.window, shared]() mutable {
                            run_render_thread(std::move(*rx), std::move(*context), window, {1280, 720}, shared);
                        });
}

struct StreamParts {
    Sender<VideoFrame> frames;
    std::shared_ptr<SessionStats> stats;
    Receiver<Bytes> control_queue;
};

StreamParts attach(Sender<RenderStream>& streams, uint32_t width, uint32_t height, VideoCodec codec) {
    StreamParts parts;
    auto [frame_tx, frame_rx] = make_channel<VideoFrame>();
    parts.frames = std::move(frame_tx);
    parts.stats = std::make_shared<SessionStats>(60, 20'000);
    auto control = testing::make_test_control(parts.stats, std::shared_ptr<TimeSource>(&system_time(), [](auto*) {}),
                                              parts.control_queue);
    streams.send(RenderStream{std::move(frame_rx), parts.stats, control, width, height, 60, codec});
    return parts;
}

TEST(RenderThread, ShowsADecodedStreamInTheVideoWindow) {
    VideoSurface surface;
    auto shared = std::make_shared<ViewerShared>(true);
    shared->client_size = pack_size(1280, 720);
    auto [streams_tx, streams_rx] = make_channel<RenderStream>();
    QWindow* window = &surface.window;
    auto thread = start_render_thread(surface, std::move(streams_rx), shared);
    ASSERT_TRUE(thread);

    testing::TestStreamShape shape;
    shape.width = 640;
    shape.height = 360;
    shape.frames = 30;
    // Every picture a keyframe: a batch the render thread finds late (the machine may be
    // busy) is then followed by a picture it can decode, as when the host answers its
    // keyframe request.
    shape.keyframe_interval = 1;
    auto units = testing::encode_test_stream(shape);
    ASSERT_TRUE(units) << units.error().full();
    StreamParts parts = attach(streams_tx, 640, 360, VideoCodec::H264);
    for (uint32_t i = 0; i < units->size(); ++i) {
        VideoFrame frame;
        frame.frame_id = 100 + i;
        frame.keyframe = (*units)[i].keyframe;
        frame.data = (*units)[i].data;
        frame.complete_us = now_micros();
        frame.capture_time = now_micros();
        parts.frames.send(std::move(frame));
        pump(16);
    }
    // Every frame is decoded or dropped.
    for (int i = 0; i < 200 && parts.stats->decode_count.load() + parts.stats->frames_dropped.load() < 30; ++i) {
        pump(10);
    }
    pump(100);
    EXPECT_TRUE(parts.stats->decoder_attached);
    EXPECT_GE(parts.stats->frames_presented.load(), 1u);
    EXPECT_EQ(parts.stats->decode_count.load() + parts.stats->frames_dropped.load(), 30u);
    EXPECT_EQ(shared->decoder_label_text(), "H.264 (CPU)");
    EXPECT_EQ(shared->stream_size, pack_size(640, 360));
    EXPECT_GE(parts.stats->e2e_count.load(), 1u);

    auto pixels = testing::read_window(xvfb->display(), static_cast<uint32_t>(window->winId()));
    ASSERT_TRUE(pixels) << pixels.error().full();
    EXPECT_TRUE(testing::save_png(testing::screenshot_path("render_thread_stream"), *pixels));
    // The last picture's white block, at twice its size: picture 29 puts it at (203, 87).
    const auto block = pixels->at((203 + 40) * 2, (87 + 40) * 2);
    EXPECT_GT(block.r + block.g + block.b, 3 * 200) << block.r << "," << block.g << "," << block.b;
    // No bars: the stream has the window's aspect ratio.
    const auto corner = pixels->at(2, 700);
    EXPECT_GT(corner.r + corner.g + corner.b, 30);

    // A redraw after the connection went away still shows the last picture.
    parts.frames = Sender<VideoFrame>();
    pump(50);
    shared->resize = 1;
    pump(50);
    auto again = testing::read_window(xvfb->display(), static_cast<uint32_t>(window->winId()));
    ASSERT_TRUE(again);
    const auto kept = again->at((203 + 40) * 2, (87 + 40) * 2);
    EXPECT_GT(kept.r + kept.g + kept.b, 3 * 200);

    shared->stop = 1;
    thread->join();
    EXPECT_FALSE(shared->take_end_message());
}

TEST(RenderThread, ADecoderThatCannotOpenEndsTheSessionWithItsMessage) {
    VideoSurface surface;
    auto shared = std::make_shared<ViewerShared>(true);
    std::atomic<int> failed_posts{0};
    shared->mailbox.open([&](ViewPost post) {
        if (post.message == ViewMessage::RenderFailed) failed_posts += 1;
    });
    ::setenv("VESKO_FORCE_D3D11VA", "1", 1);
    auto [streams_tx, streams_rx] = make_channel<RenderStream>();
    StreamParts parts = attach(streams_tx, 1920, 1080, VideoCodec::Hevc);
    auto thread = start_render_thread(surface, std::move(streams_rx), shared);
    ASSERT_TRUE(thread);
    for (int i = 0; i < 200 && failed_posts.load() == 0; ++i) pump(10);
    thread->join();  // the thread ends on its own after a fatal error
    ::unsetenv("VESKO_FORCE_D3D11VA");
    EXPECT_EQ(failed_posts.load(), 1);
    EXPECT_EQ(shared->take_end_message(), "the GPU has no HEVC Main hardware decoder");
    shared->mailbox.close();
}

}  // namespace
}  // namespace vesko

int main(int argc, char** argv) { return vesko::testing::run_tests_on_own_xvfb(argc, argv, vesko::xvfb); }
