#include "viewer/render/render_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/fake/fake_codec_library.h"
#include "platform/fake/fake_decoder_backend.h"
#include "platform/testing/process_runner.h"
#include "viewer/decode/hevc_decoder.h"
#include "viewer/tests/support/fake_video.h"
#include "viewer/tests/support/h264_writer.h"
#include "viewer/tests/support/x265_stream.h"

namespace vesko {
namespace {

using testing::DecoderScript;
using testing::FakePresenter;
using testing::FakeTransform;
using testing::FakeWindow;

constexpr uint64_t kStart = 10'000'000;

// One render loop with a fake decoder, presenter and window on a manual clock.
class RenderLoopTest : public ::testing::Test {
protected:
    RenderLoopTest() {
        script->time = time.get();
        auto [stream_tx, stream_rx] = make_channel<RenderStream>();
        streams = std::move(stream_tx);
        RenderLoopSetup setup;
        setup.streams = std::move(stream_rx);
        setup.presenter = std::make_unique<FakePresenter>(shown);
        setup.window = window;
        setup.time = time.get();
        setup.open_decoder = [this](VideoCodec codec, uint32_t width, uint32_t height,
                                    uint32_t fps) -> Result<VideoDecoder> {
            opens.push_back({width, height});
            script->picture_width = width;  // pictures of the size the stream announced
            script->picture_height = height;
            if (on_open) on_open();
            if (open_error) return fail(*open_error);
            script->opened += 1;
            return VideoDecoder{make_libav_decoder(std::make_unique<FakeTransform>(script), fps),
                                codec == VideoCodec::Hevc ? "HEVC (CPU)" : "H.264 (CPU)", false};
        };
        setup.trace = [this](std::string_view line) { traces.emplace_back(line); };
        setup.error_output = [this](std::string_view line) { error_lines.emplace_back(line); };
        loop = std::make_unique<RenderLoop>(std::move(setup));
    }

    // Attaches a 1920x1080 H.264 stream at 60 fps and runs the pass that takes it.
    void attach(uint32_t width = 1920, uint32_t height = 1080) {
        auto [frame_tx, frame_rx] = make_channel<VideoFrame>();
        frames = std::move(frame_tx);
        stats = std::make_shared<SessionStats>(60, 20'000);
        control = testing::make_test_control(stats, time, control_queue);
        streams.send(RenderStream{std::move(frame_rx), stats, control, width, height, 60, VideoCodec::H264});
        pass();
    }

    // A frame completed age_us ago.
    void send(uint32_t id, bool keyframe, uint64_t age_us = 1'000, std::optional<uint64_t> capture = std::nullopt) {
        VideoFrame frame;
        frame.frame_id = id;
        frame.keyframe = keyframe;
        frame.complete_us = time->now_us() - age_us;
        frame.capture_time = capture;
        frame.data = Bytes{0, 0, 0, 1, 0x65};
        frames.send(std::move(frame));
    }

    RenderLoop::Pass pass() { return loop->run_pass(); }

    // Lets the keyframe limiter send again.
    void wait_out_request_spacing() { time->advance_us(kKeyframeRequestSpacingUs); }

    std::vector<uint32_t> presented_ids() const {
        std::vector<uint32_t> ids;
        for (const auto& p : shown->presents) ids.push_back(static_cast<uint32_t>(*p.sample_time / 10'000));
        return ids;
    }
    std::vector<uint32_t> decoded_ids() const {
        std::vector<uint32_t> ids;
        for (int64_t t : script->inputs) ids.push_back(static_cast<uint32_t>(t / 10'000));
        return ids;
    }
    bool traced(std::string_view line) const { return std::find(traces.begin(), traces.end(), line) != traces.end(); }

    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(kStart);
    std::shared_ptr<DecoderScript> script = std::make_shared<DecoderScript>();
    std::shared_ptr<FakePresenter::Record> shown = std::make_shared<FakePresenter::Record>();
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    Sender<RenderStream> streams;
    Sender<VideoFrame> frames;
    Receiver<Bytes> control_queue;
    std::shared_ptr<SessionStats> stats;
    std::shared_ptr<ControlChannel> control;
    std::vector<BufferSize> opens;
    std::function<void()> on_open;
    std::optional<Error> open_error;
    std::vector<std::string> traces;
    std::vector<std::string> error_lines;
    std::unique_ptr<RenderLoop> loop;
};

TEST_F(RenderLoopTest, AttachPublishesTheDecoderAndMarksTheSessionReady) {
    attach();
    EXPECT_TRUE(loop->attached());
    EXPECT_EQ(window->decoder_label, "H.264 (CPU)");
    EXPECT_EQ(window->stream_size, 1920ull << 32 | 1080);
    EXPECT_TRUE(stats->decoder_attached);
    EXPECT_TRUE(stats->vsync);
    EXPECT_FALSE(stats->tearing_supported);
    EXPECT_TRUE(traced("decoder_new_start 1920x1080@60 hevc=false"));
    EXPECT_TRUE(traced("decoder_new_ok H.264 (CPU)"));
}

TEST_F(RenderLoopTest, AFreshBatchIsDecodedWholeAndOnlyItsNewestPictureShown) {
    attach();
    send(1, true, 20'000);
    send(2, false, 10'000);
    send(3, false, 1'000);
    pass();
    EXPECT_EQ(decoded_ids(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(presented_ids(), (std::vector<uint32_t>{3}));
    EXPECT_EQ(stats->frames_presented, 1u);
    EXPECT_EQ(stats->report_presented, 1u);
    EXPECT_EQ(stats->max_batch, 3u);
    EXPECT_EQ(stats->frames_dropped, 0u);
    EXPECT_TRUE(traced("first_decode frame_id=1"));
    EXPECT_TRUE(traced("first_present frame_id=3"));
}

TEST_F(RenderLoopTest, ALateBatchWithoutKeyframeIsDroppedAndAKeyframeAsked) {
    attach();
    for (uint32_t id = 10; id < 17; ++id) send(id, false);
    pass();
    EXPECT_TRUE(script->inputs.empty());
    EXPECT_EQ(stats->frames_dropped, 7u);
    EXPECT_EQ(stats->report_dropped_decoder, 7u);
    EXPECT_EQ(script->flushes, 1);
    EXPECT_TRUE(loop->waiting_for_keyframe());
    EXPECT_EQ(stats->keyframe_requests, 1u);
}

TEST_F(RenderLoopTest, WaitingTakesTheKeyframeAndWhatFollowsIt) {
    attach();
    for (uint32_t id = 10; id < 17; ++id) send(id, false);
    pass();                                                    // now waiting
    for (uint32_t id = 20; id < 26; ++id) send(id, id == 23);  // keyframe 3rd from the newest
    pass();
    EXPECT_EQ(decoded_ids(), (std::vector<uint32_t>{23, 24, 25}));
    EXPECT_EQ(stats->frames_dropped, 7u + 3u);
    EXPECT_FALSE(loop->waiting_for_keyframe());
    EXPECT_EQ(presented_ids(), (std::vector<uint32_t>{25}));
}

TEST_F(RenderLoopTest, WaitingTimeoutsAskForKeyframesUnderTheLimiter) {
    attach();
    for (uint32_t id = 10; id < 17; ++id) send(id, false);
    pass();
    EXPECT_EQ(stats->keyframe_requests, 1u);
    pass();  // times out while waiting, within 200 ms of the last request
    EXPECT_EQ(stats->keyframe_requests, 1u);
    wait_out_request_spacing();
    pass();
    EXPECT_EQ(stats->keyframe_requests, 2u);
}

TEST_F(RenderLoopTest, KeyframeGapFlushesButAGapBeforeAPredictedFrameDoesNot) {
    attach();
    send(100, true);
    pass();
    send(102, false);
    pass();
    EXPECT_EQ(script->flushes, 0);
    send(104, true);
    pass();
    EXPECT_EQ(script->flushes, 1);
    send(105, true);  // follows 104 directly
    pass();
    EXPECT_EQ(script->flushes, 1);
    EXPECT_EQ(decoded_ids(), (std::vector<uint32_t>{100, 102, 104, 105}));
}

TEST_F(RenderLoopTest, ResizeAtFrame500ReopensAtTheFirstKeyframeFromThere) {
    attach();
    send(497, true);
    pass();
    stats->set_pending_resize({1280, 720, 500});
    send(498, false);
    send(499, false);
    send(500, false);
    pass();
    EXPECT_EQ(decoded_ids(), (std::vector<uint32_t>{497, 498, 499}));
    EXPECT_EQ(stats->frames_dropped, 1u);
    EXPECT_EQ(stats->keyframe_requests, 1u);
    send(501, false);  // within 200 ms of the last request: dropped without a new one
    pass();
    EXPECT_EQ(stats->frames_dropped, 2u);
    EXPECT_EQ(stats->keyframe_requests, 1u);
    wait_out_request_spacing();
    send(502, true);
    pass();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1], (BufferSize{1280, 720}));
    EXPECT_TRUE(traced("stream_resize 1920x1080 -> 1280x720 at frame 502"));
    EXPECT_EQ(stats->pending_resize, 0u);
    EXPECT_EQ(window->stream_size, 1280ull << 32 | 720);
    EXPECT_EQ(decoded_ids().back(), 502u);
    ASSERT_FALSE(shown->presents.empty());
    EXPECT_EQ(shown->presents.back().stream_width, 1280u);
    EXPECT_EQ(shown->presents.back().stream_height, 720u);
    // The label is not published again.
    EXPECT_EQ(window->decoder_label, "H.264 (CPU)");
}

// A keyframe of another size that no stream resize announced: shown whole at its own
// size, and the window's stream size (pointer mapping, statistics) follows it.
TEST_F(RenderLoopTest, APictureOfAnotherSizeIsShownWhole) {
    attach();
    send(1, true);
    pass();
    ASSERT_EQ(shown->presents.size(), 1u);
    EXPECT_EQ(shown->presents.back().stream_width, 1920u);
    script->picture_width = 1280;
    script->picture_height = 1024;
    send(2, true);
    pass();
    ASSERT_EQ(shown->presents.size(), 2u);
    EXPECT_EQ(shown->presents.back().stream_width, 1280u);
    EXPECT_EQ(shown->presents.back().stream_height, 1024u);
    EXPECT_EQ(window->stream_size, 1280ull << 32 | 1024);
    EXPECT_EQ(opens.size(), 1u);  // no reopen without a resize
}

TEST_F(RenderLoopTest, AResizeAnnouncedDuringTheReopenStaysPending) {
    attach();
    stats->set_pending_resize({1280, 720, 5});
    const uint64_t newer = pack_pending_resize({640, 360, 9});
    on_open = [&] { stats->pending_resize = newer; };
    send(5, true);
    pass();
    EXPECT_EQ(stats->pending_resize, newer);
}

TEST_F(RenderLoopTest, ResizeComparisonWrapsPast2To32) {
    attach();
    stats->set_pending_resize({1280, 720, 0xFFFF'FFFEu});
    send(0xFFFF'FFFDu, true);
    pass();
    EXPECT_EQ(opens.size(), 1u);  // before the resize: decoded at the old size
    send(1, true);                // wrapped past 2^32: after the first frame of the new size
    pass();
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(stats->pending_resize, 0u);
}

TEST_F(RenderLoopTest, ThirtyFailuresThenAPictureResetTheCount) {
    attach();
    script->fail_inputs = 30;
    for (uint32_t id = 1; id <= 30; ++id) {
        send(id * 2, true);  // keyframes, so waiting lets each through
        pass();
    }
    EXPECT_EQ(error_lines.size(), 30u);
    EXPECT_EQ(error_lines[0], "decode error: ProcessInput: scripted failure\n");
    EXPECT_TRUE(traced("decode error (frame 2 key=true): ProcessInput: scripted failure"));
    send(100, true);
    EXPECT_EQ(pass(), RenderLoop::Pass::Continue);
    EXPECT_EQ(presented_ids(), (std::vector<uint32_t>{100}));
    script->fail_inputs = 30;
    for (uint32_t id = 1; id <= 30; ++id) {
        send(200 + id * 2, true);
        EXPECT_EQ(pass(), RenderLoop::Pass::Continue);
    }
    EXPECT_TRUE(window->fatal_messages.empty());
}

TEST_F(RenderLoopTest, TheThirtyFirstFailureInARowEndsTheSession) {
    attach();
    script->fail_inputs = 31;
    for (uint32_t id = 1; id <= 30; ++id) {
        send(id * 2, true);
        ASSERT_EQ(pass(), RenderLoop::Pass::Continue);
    }
    send(99, true);
    EXPECT_EQ(pass(), RenderLoop::Pass::Fatal);
    const std::string text = "decoder keeps failing: ProcessInput: scripted failure";
    EXPECT_EQ(window->fatal_messages, (std::vector<std::string>{text}));
    EXPECT_EQ(traces.back(), "render_fatal " + text);
    EXPECT_FALSE(loop->attached());
}

TEST_F(RenderLoopTest, AFatalErrorWhileStoppingIsTracedButNotReported) {
    attach();
    shown->fail_present = true;
    window->stop_flag = true;
    send(1, true);
    EXPECT_EQ(pass(), RenderLoop::Pass::Fatal);
    EXPECT_TRUE(window->fatal_messages.empty());
    EXPECT_EQ(traces.back(), "render_fatal present failed");
}

TEST_F(RenderLoopTest, DecoderOpenFailureIsFatal) {
    open_error = Error("no decoder here");
    attach();
    EXPECT_EQ(window->fatal_messages, (std::vector<std::string>{"no decoder here"}));
}

TEST_F(RenderLoopTest, RedrawAtZeroWidthPresentsTheLastPictureWithoutResizing) {
    attach();
    send(1, true);
    pass();
    ASSERT_EQ(shown->presents.size(), 1u);
    window->client = 0ull << 32 | 500;
    window->resize_flag = true;
    pass();
    EXPECT_TRUE(shown->resizes.empty());
    EXPECT_EQ(shown->presents.size(), 2u);
    EXPECT_EQ(stats->frames_presented, 1u);  // a repeat is not counted
}

TEST_F(RenderLoopTest, ClosedChannelKeepsTheLastPictureForRedraws) {
    attach();
    send(1, true);
    pass();
    frames = Sender<VideoFrame>();
    pass();
    EXPECT_FALSE(loop->attached());
    EXPECT_TRUE(loop->has_last_picture());
    window->client = 800ull << 32 | 600;
    window->resize_flag = true;
    pass();
    EXPECT_EQ(shown->resizes, (std::vector<BufferSize>{{800, 600}}));
    ASSERT_EQ(shown->presents.size(), 2u);
    EXPECT_EQ(presented_ids(), (std::vector<uint32_t>{1, 1}));
}

TEST_F(RenderLoopTest, ResizeFailureIsFatalUnderItsContext) {
    attach();
    shown->fail_resize = true;
    window->client = 800ull << 32 | 600;
    window->resize_flag = true;
    EXPECT_EQ(pass(), RenderLoop::Pass::Fatal);
    EXPECT_EQ(window->fatal_messages, (std::vector<std::string>{"ResizeBuffers: resize failed"}));
}

TEST_F(RenderLoopTest, DelayedPicturesMatchTheirFramesAndRaiseTheDecoderLag) {
    script->delay = 2;
    attach();
    send(1, true, 1'000, kStart - 40'000);
    send(2, false, 1'000, kStart - 30'000);
    send(3, false, 1'000, kStart - 20'000);
    pass();
    EXPECT_EQ(presented_ids(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(stats->max_decoder_lag, 2u);
    EXPECT_TRUE(traced("first_present frame_id=1"));
    EXPECT_EQ(loop->in_flight(), 2u);
    // The end-to-end time is frame 1's: 40 ms.
    EXPECT_EQ(stats->e2e_max_us, 40'000u);
}

TEST_F(RenderLoopTest, ACaptureTimeAheadOfNowCountsAsZeroLatency) {
    attach();
    send(1, true, 1'000, kStart + 5'000'000);
    pass();
    EXPECT_EQ(stats->e2e_count, 1u);
    EXPECT_EQ(stats->e2e_max_us, 0u);
    EXPECT_EQ(stats->e2e_sum_us, 0u);
}

TEST_F(RenderLoopTest, PicturesWithoutSampleTimeTakeTheOldestEntry) {
    script->delay = 1;
    script->no_sample_time = true;
    attach();
    send(1, true);
    send(2, false);
    pass();
    EXPECT_TRUE(traced("first_decode frame_id=1"));
    EXPECT_EQ(loop->in_flight(), 1u);
}

TEST_F(RenderLoopTest, OutputChangeEmptiesTheViewCacheOncePresented) {
    attach();
    send(1, true);
    pass();  // the presenter now has a processor
    script->extra_events.push_back(DecoderScript::Event::StreamChange);
    send(2, false);
    pass();
    EXPECT_EQ(shown->view_releases, 1);
}

TEST_F(RenderLoopTest, ANewStreamReplacesTheOldOne) {
    attach();
    send(1, true);
    pass();
    attach(1280, 720);
    EXPECT_EQ(opens.size(), 2u);
    EXPECT_EQ(window->stream_size, 1280ull << 32 | 720);
    EXPECT_EQ(shown->view_releases, 1);
    send(1, true);
    pass();
    EXPECT_EQ(std::count(traces.begin(), traces.end(), "first_present frame_id=1"), 2);
}

TEST_F(RenderLoopTest, StopEndsThePassLoop) {
    attach();
    window->stop_flag = true;
    EXPECT_EQ(pass(), RenderLoop::Pass::Stopped);
}

// A decoder transform that notes, when it goes, how often the codec library had been stopped.
class LibraryWatchingTransform final : public DecoderTransform {
public:
    LibraryWatchingTransform(const testing::FakeCodecLibrary& library, std::atomic<int>& stops_seen)
        : library_(library), stops_seen_(stops_seen) {}
    ~LibraryWatchingTransform() override { stops_seen_.store(library_.stops.load()); }
    Result<DecoderInputStatus> process_input(std::span<const uint8_t>, int64_t) override {
        return DecoderInputStatus::Accepted;
    }
    Result<DecoderOutputEvent> process_output() override { return DecoderOutputEvent{DecoderNeedMoreInput{}}; }
    void flush() override {}
    bool hardware() const override { return false; }

private:
    const testing::FakeCodecLibrary& library_;
    std::atomic<int>& stops_seen_;
};

TEST(RenderThreadEntry, TheDecoderGoesBeforeTheCodecLibraryStops) {
    testing::FakeCodecLibrary library;
    std::atomic<int> stops_seen{-1};
    auto window = std::make_shared<FakeWindow>();
    auto [stream_tx, stream_rx] = make_channel<RenderStream>();
    auto [frame_tx, frame_rx] = make_channel<VideoFrame>();
    auto stats = std::make_shared<SessionStats>(60, 20'000);
    auto time = std::make_shared<ManualTime>(kStart);
    Receiver<Bytes> control_queue;
    stream_tx.send(RenderStream{std::move(frame_rx), stats, testing::make_test_control(stats, time, control_queue),
                                1280, 720, 60, VideoCodec::H264});
    RenderLoopSetup setup;
    setup.streams = std::move(stream_rx);
    setup.presenter = std::make_unique<FakePresenter>(std::make_shared<FakePresenter::Record>());
    setup.window = window;
    setup.time = time.get();
    setup.codec_library = &library;
    setup.trace = [](std::string_view) {};
    setup.open_decoder = [&](VideoCodec, uint32_t, uint32_t, uint32_t fps) -> Result<VideoDecoder> {
        window->stop_flag = true;  // the pass that attaches is the last
        return VideoDecoder{make_libav_decoder(std::make_unique<LibraryWatchingTransform>(library, stops_seen), fps),
                            "H.264 (CPU)", false};
    };
    render_thread_entry(std::move(setup));
    EXPECT_EQ(library.starts.load(), 1);
    EXPECT_EQ(library.stops.load(), 1);
    EXPECT_EQ(stops_seen.load(), 0) << "the decoder outlived the codec library";
}

// A keyframe whose SPS declares a picture far larger than the stream the host announced
// never reaches the decoder: it is a decode error, and a keyframe is asked for.
TEST_F(RenderLoopTest, AKeyframeLargerThanTheAnnouncedStreamIsADecodeError) {
    attach(1920, 1080);
    VideoFrame frame;
    frame.frame_id = 1;
    frame.keyframe = true;
    frame.complete_us = time->now_us() - 1'000;
    frame.data = testing::write_h264_sps(14400, 14400);
    const Bytes slice = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    frame.data.insert(frame.data.end(), slice.begin(), slice.end());
    frames.send(std::move(frame));
    EXPECT_EQ(pass(), RenderLoop::Pass::Continue);
    EXPECT_TRUE(script->inputs.empty());
    EXPECT_EQ(error_lines, (std::vector<std::string>{
                               "decode error: the stream's SPS declares 14400x14400, larger than the announced "
                               "1920x1080\n"}));
    EXPECT_TRUE(loop->waiting_for_keyframe());
    EXPECT_EQ(stats->keyframe_requests, 1u);
    EXPECT_TRUE(window->fatal_messages.empty());
}

// A decoder that never returns from its input (a deadlocked codec library) holds the pass
// only until the window stops; the decoder is left on its own thread, which ends once the
// call does return.
TEST_F(RenderLoopTest, StopLeavesADecoderThatNeverReturnsBehind) {
    struct Gate {
        std::mutex mutex;  // guards entered and open
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    script->inside_input = [gate] {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    };
    auto open_gate = [gate] {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
        gate->changed.notify_all();
    };
    attach();
    send(1, true);
    // Stops the window once the decoder hangs; opens the gate only after a bound far
    // beyond any stop, so a pass that waits for the decoder still ends.
    std::thread stopper([&, gate] {
        std::unique_lock lock(gate->mutex);
        gate->changed.wait(lock, [&] { return gate->entered; });
        window->stop_flag = true;
        gate->changed.wait_for(lock, std::chrono::seconds(30), [&] { return gate->open; });
        lock.unlock();
        open_gate();
    });
    const RenderLoop::Pass ended = pass();
    const bool gate_was_open = [&] {
        std::lock_guard lock(gate->mutex);
        return gate->open;
    }();
    open_gate();
    stopper.join();
    EXPECT_FALSE(gate_was_open) << "the pass waited for the decoder";
    EXPECT_EQ(ended, RenderLoop::Pass::Fatal);
    EXPECT_TRUE(window->fatal_messages.empty());
    EXPECT_EQ(traces.back(), "render_fatal ProcessInput: the decoder did not return and was left behind");
    loop.reset();
    EXPECT_TRUE(testing::eventually([&] { return script->destroyed.load() == 1; }, std::chrono::seconds(30)));
}

// What a presenter showed: each picture's luma rows, and who still holds each surface.
struct LumaRecord {
    std::vector<Bytes> shown;
    std::vector<std::pair<uint32_t, std::weak_ptr<const void>>> holders;

    // Held by someone besides the decoder's own marker.
    bool held(uint32_t surface) const {
        return std::any_of(holders.begin(), holders.end(),
                           [&](const auto& h) { return h.first == surface && h.second.use_count() > 1; });
    }
};

class LumaPresenter final : public Presenter {
public:
    explicit LumaPresenter(std::shared_ptr<LumaRecord> record) : record_(std::move(record)) {}
    Status blit_and_present(const DecodedPicture& picture, uint32_t width, uint32_t height) override {
        record_->holders.emplace_back(picture.subresource, picture.keep_alive);
        Bytes luma;
        for (uint32_t y = 0; y < height && picture.planes[0]; ++y) {
            const uint8_t* row = picture.planes[0] + size_t{y} * picture.strides[0];
            luma.insert(luma.end(), row, row + width);
        }
        record_->shown.push_back(std::move(luma));
        return {};
    }
    BufferSize back_buffer_size() const override { return {1280, 720}; }
    Status resize_buffers(uint32_t, uint32_t) override { return {}; }
    bool has_processor() const override { return true; }
    void release_input_views() override {}
    void set_vsync(bool) override {}
    bool tearing() const override { return false; }
    std::string_view name() const override { return "luma"; }

private:
    std::shared_ptr<LumaRecord> record_;
};

// The luma rows of each picture libavcodec makes of the stream.
std::vector<Bytes> reference_luma(const std::vector<Bytes>& units) {
    std::vector<Bytes> out;
    testing::decode_with_libavcodec(units, [&](const AVFrame& f) {
        Bytes luma;
        for (int y = 0; y < f.height; ++y)
            luma.insert(luma.end(), f.data[0] + y * f.linesize[0], f.data[0] + y * f.linesize[0] + f.width);
        out.push_back(std::move(luma));
    });
    return out;
}

TEST(RenderLoopBuiltinDecoder, ShowsThePicturesOfTheBuiltInDecoderOverTheRecordingBackend) {
    const auto units = testing::encode({320, 192, 8, AV_PIX_FMT_YUV420P, "keyint=50:ref=2"});
    ASSERT_EQ(units.size(), 8u);
    const auto expected = reference_luma(units);
    ASSERT_EQ(expected.size(), units.size());

    auto fake = std::make_shared<FakeDecoderBackend>();
    fake->make_pictures(true);
    fake->note_parameter_sets(units[0]);
    auto time = std::make_shared<ManualTime>(kStart);
    auto record = std::make_shared<LumaRecord>();
    // The render loop keeps its last picture for redraws: that surface must stay unwritten.
    fake->surface_held = [record](uint32_t surface) { return record->held(surface); };
    auto window = std::make_shared<FakeWindow>();
    auto [stream_tx, stream_rx] = make_channel<RenderStream>();
    RenderLoopSetup setup;
    setup.streams = std::move(stream_rx);
    setup.presenter = std::make_unique<LumaPresenter>(record);
    setup.window = window;
    setup.time = time.get();
    setup.open_decoder = [fake](VideoCodec codec, uint32_t width, uint32_t height, uint32_t) -> Result<VideoDecoder> {
        EXPECT_EQ(codec, VideoCodec::Hevc);
        auto made = create_builtin_decoder(fake, width, height);
        if (!made) return fail(std::move(made.error()));
        return VideoDecoder{std::move(*made), "HEVC (D3D11VA)", false};
    };
    setup.trace = [](std::string_view) {};
    setup.error_output = [](std::string_view) {};
    RenderLoop loop(std::move(setup));

    auto [frame_tx, frame_rx] = make_channel<VideoFrame>();
    auto stats = std::make_shared<SessionStats>(60, 20'000);
    Receiver<Bytes> control_queue;
    auto control = testing::make_test_control(stats, time, control_queue);
    stream_tx.send(RenderStream{std::move(frame_rx), stats, control, 320, 192, 60, VideoCodec::Hevc});
    EXPECT_EQ(loop.run_pass(), RenderLoop::Pass::Continue);
    EXPECT_EQ(window->decoder_label, "HEVC (D3D11VA)");
    for (uint32_t n = 0; n < units.size(); ++n) {
        VideoFrame frame;
        frame.frame_id = n + 1;
        frame.keyframe = n == 0;
        frame.complete_us = time->now_us() - 1'000;
        frame.data = units[n];
        frame_tx.send(std::move(frame));
        EXPECT_EQ(loop.run_pass(), RenderLoop::Pass::Continue);
        ASSERT_EQ(record->shown.size(), n + 1u) << "each picture shown in its own pass";
        EXPECT_EQ(record->shown.back(), expected[n]) << "picture " << n;
        time->advance_us(16'000);
    }
    EXPECT_EQ(stats->frames_presented, units.size());
    EXPECT_EQ(fake->pictures_made(), static_cast<int>(units.size()));
    EXPECT_EQ(fake->violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesko
