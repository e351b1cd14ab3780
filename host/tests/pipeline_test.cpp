// The host's video pipeline: the size and rate rules as tables; the frame loop pass by
// pass on a fake capture, fake encoders and a ManualTime (resizes, the minimized mode,
// keyframe requests, pacing, adaptation, pictures in flight); whole pipeline runs with
// their start, gate and failure paths; and a real run on a private Xvfb display with
// libx264.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/base/thread.h"
#include "core/protocol/messages.h"
#include "core/protocol/wire.h"
#include "host/pipeline.h"
#include "platform/fake/fake_capture.h"
#include "platform/fake/fake_codec_library.h"
#include "platform/fake/fake_encoder.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "platform/testing/test_servers.h"

using namespace vesko;
using vesko::testing::FakeCaptureBackend;
using vesko::testing::FakeCodecLibrary;
using vesko::testing::FakeEncoderBehaviour;
using vesko::testing::FakeEncoderTransform;

namespace {

using namespace std::chrono_literals;

// ---- Size and rate tables

struct FitCase {
    uint32_t requested_w, requested_h;
    int32_t capture_w, capture_h;
    StreamSize want;
};

class FitSizeTable : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitSizeTable, FitsTheBoxKeepingAspectNeverEnlargingEven) {
    const FitCase& c = GetParam();
    EXPECT_EQ(fit_size(c.requested_w, c.requested_h, c.capture_w, c.capture_h), c.want)
        << c.requested_w << "x" << c.requested_h << " on " << c.capture_w << "x" << c.capture_h;
}

INSTANTIATE_TEST_SUITE_P(Sizes, FitSizeTable,
                         ::testing::Values(FitCase{0, 0, 2560, 1440, {2560, 1440}},        // the display's own size
                                           FitCase{0, 0, 1366, 768, {1366, 768}},          //
                                           FitCase{0, 0, 1365, 767, {1364, 766}},          // made even
                                           FitCase{0, 720, 1280, 720, {1280, 720}},        // one side 0: own size
                                           FitCase{1920, 0, 1280, 720, {1280, 720}},       //
                                           FitCase{1920, 1080, 2560, 1440, {1920, 1080}},  //
                                           FitCase{3840, 2160, 1920, 1080, {1920, 1080}},  // never enlarged
                                           FitCase{1920, 1200, 2560, 1440, {1920, 1080}},  // aspect kept
                                           FitCase{960, 1080, 1920, 1080, {960, 540}},     // the narrower side decides
                                           FitCase{1, 1, 1920, 1080, {2, 2}},              // at least 2
                                           FitCase{0xFFFF'FFFFu, 0xFFFF'FFFFu, 1920, 1080, {1920, 1080}},
                                           FitCase{0xFFFF'FFFFu, 1, 1920, 1080, {2, 2}},
                                           FitCase{0, 0, 0, 0, {2, 2}},   // degenerate capture
                                           FitCase{0, 0, -5, 1, {2, 2}},  //
                                           FitCase{640, 360, 1, 1, {2, 2}}));

struct ViewportCase {
    const char* name;
    StreamSize fit;
    int32_t capture_w, capture_h;
    ViewportState viewport;
    StreamSize want;
    bool at_fit;
};

class ViewportTable : public ::testing::TestWithParam<ViewportCase> {};

TEST_P(ViewportTable, WindowSetsTheStreamWithinTheFitSize) {
    const ViewportCase& c = GetParam();
    const ViewportStream got = stream_size_for_viewport(c.viewport, c.fit, c.capture_w, c.capture_h);
    EXPECT_EQ(got.size, c.want) << got.size.width << "x" << got.size.height;
    EXPECT_EQ(got.at_fit, c.at_fit);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ViewportTable,
    ::testing::Values(
        ViewportCase{"NoViewport", {1920, 1080}, 1920, 1080, {}, {1920, 1080}, true},
        ViewportCase{"Smaller", {1920, 1080}, 1920, 1080, {true, 800, 450}, {800, 450}, false},
        ViewportCase{"NeverNarrowerThan640", {1920, 1080}, 1920, 1080, {true, 320, 180}, {640, 360}, false},
        ViewportCase{"LargerIsTheFit", {1920, 1080}, 1920, 1080, {true, 2560, 1440}, {1920, 1080}, true},
        ViewportCase{"ZeroSidesMeanTheFit", {1920, 1080}, 1920, 1080, {true, 0, 0}, {1920, 1080}, true},
        ViewportCase{"OneZeroSideMeansTheFit", {1920, 1080}, 1920, 1080, {true, 800, 0}, {1920, 1080}, true},
        ViewportCase{"HugeIsTheFit", {1920, 1080}, 1920, 1080, {true, 0xFFFF'FFFFu, 0xFFFF'FFFFu}, {1920, 1080}, true},
        ViewportCase{"TinyIs640", {1920, 1080}, 1920, 1080, {true, 1, 1}, {640, 360}, false},
        ViewportCase{"TallWindowNarrowStream", {1920, 1080}, 1920, 1080, {true, 640, 2000}, {640, 360}, false},
        ViewportCase{"OddWidthMadeEven", {1920, 1080}, 1920, 1080, {true, 801, 451}, {800, 450}, false},
        ViewportCase{"FitNarrowerThan640", {480, 270}, 1920, 1080, {true, 320, 180}, {480, 270}, true},
        ViewportCase{"DisplayNarrowerThan640", {600, 400}, 600, 400, {true, 300, 200}, {600, 400}, true},
        // Height rounds to 0 on this strip of a display; the stream still gets 2 rows.
        ViewportCase{"DegenerateHeightRaisedTo2", {4000, 2}, 4000, 2, {true, 800, 450}, {800, 2}, false}),
    [](const auto& test) { return std::string(test.param.name); });

struct ResizeCase {
    StreamSize current;
    ViewportStream next;
    bool want;
};

class ResizeThresholdTable : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(ResizeThresholdTable, SmallWidthChangesAreIgnoredTheFitIsAlwaysTaken) {
    const ResizeCase& c = GetParam();
    EXPECT_EQ(resize_wanted(c.current, c.next), c.want)
        << c.current.width << " -> " << c.next.size.width << (c.next.at_fit ? " (fit)" : "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ResizeThresholdTable,
                         ::testing::Values(ResizeCase{{1280, 720}, {{1250, 702}, false}, false},  // below 64
                                           ResizeCase{{1280, 720}, {{1218, 684}, false}, false},
                                           ResizeCase{{1280, 720}, {{1216, 684}, false}, true},  // exactly 64
                                           ResizeCase{{1280, 720}, {{1200, 674}, false}, true},
                                           ResizeCase{{1280, 720}, {{1344, 756}, false}, true},   // wider
                                           ResizeCase{{1280, 720}, {{1280, 600}, false}, false},  // height only
                                           ResizeCase{{1880, 1058}, {{1920, 1080}, true}, true},  // back to fit
                                           ResizeCase{{1920, 1080}, {{1920, 1080}, true}, false},
                                           ResizeCase{{400, 226}, {{430, 242}, false}, false},  // below 32
                                           ResizeCase{{400, 226}, {{432, 242}, false}, true}));

struct BitrateCase {
    uint32_t target;
    StreamSize stream;
    StreamSize fit;
    uint32_t want;
};

class EncoderBitrateTable : public ::testing::TestWithParam<BitrateCase> {};

TEST_P(EncoderBitrateTable, FollowsTheSquareRootOfTheArea) {
    const BitrateCase& c = GetParam();
    EXPECT_EQ(encoder_bitrate_kbps(c.target, c.stream, c.fit), c.want);
}

INSTANTIATE_TEST_SUITE_P(Rates, EncoderBitrateTable,
                         ::testing::Values(BitrateCase{20'000, {1920, 1080}, {1920, 1080}, 20'000},
                                           BitrateCase{20'000, {960, 540}, {1920, 1080}, 10'000},   // quarter
                                           BitrateCase{20'000, {608, 342}, {1920, 1080}, 10'000},   // tenth
                                           BitrateCase{3'000, {960, 540}, {1920, 1080}, 2'000},     // floor
                                           BitrateCase{20'000, {1280, 720}, {1920, 1080}, 13'333},  // 2/3
                                           BitrateCase{0, {1920, 1080}, {1920, 1080}, 2'000},
                                           BitrateCase{0xFFFF'FFFFu, {2, 2}, {2, 2}, 0xFFFF'FFFFu}));

TEST(PipelineRatesTest, MinimizedBitrateIsTenFramesWorthWithAFloor) {
    EXPECT_EQ(minimized_bitrate_kbps(30'000, 60), 5'000u);
    EXPECT_EQ(minimized_bitrate_kbps(6'000, 60), 2'000u);
    EXPECT_EQ(minimized_bitrate_kbps(30'000, 0), 300'000u);
    EXPECT_EQ(minimized_bitrate_kbps(0xFFFF'FFFFu, 1), 0xFFFF'FFFFu);
}

TEST(PipelineRatesTest, DeadlineComesAnEighthEarlyAtMostTwoMilliseconds) {
    EXPECT_EQ(next_frame_deadline(1'000, frame_interval_us(60)) - 1'000, 14'666u);
    EXPECT_EQ(next_frame_deadline(1'000, frame_interval_us(10)) - 1'000, 98'000u);
    EXPECT_EQ(next_frame_deadline(0, frame_interval_us(240)), 4'166u - 520u);
    EXPECT_EQ(next_frame_deadline(0, frame_interval_us(0)), 998'000u);
}

TEST(PipelineTextsTest, ViewportDebugAndStatisticsLine) {
    EXPECT_EQ(viewport_debug_text({}), "None");
    EXPECT_EQ(viewport_debug_text({true, 800, 450}), "Some((800, 450))");

    PipelineCounters delta;
    delta.frames_captured = 300;
    delta.frames_encoded = 295;
    delta.keyframes = 1;
    delta.encode_latency_sum_us = 295 * 4'200;
    delta.frames_sent = 295;
    delta.send_latency_sum_us = 295 * 6'500;
    delta.bytes_sent = 12'500'000;
    delta.fragments_resent = 12;
    delta.resends_skipped = 3;
    EXPECT_EQ(statistics_line({1920, 1080}, delta, 5.0, 20'999),
              "1920x1080 capture 60 fps | encode 59 fps avg 4.2 ms (key 1) | capture→send 6.5 ms | send 20.0 Mbit/s, "
              "retx 12 (dup 3), target 20 Mbit/s");
    delta.send_time_sum_us = 295 * 300;
    delta.copies = 290;
    delta.due_sum_us = 290 * 400;
    delta.copy_sum_us = 290 * 900;
    delta.conversions = 295;
    delta.convert_sum_us = 295 * 1'100;
    EXPECT_EQ(stages_line(delta),
              "stages: due 0.40 ms, copy 0.90 ms, convert 1.10 ms, encode 4.20 ms, capture→send 6.50 ms, send 0.30 ms "
              "(295 frames, 290 desktop copies)");
    EXPECT_EQ(stages_line({}),
              "stages: due 0.00 ms, copy 0.00 ms, convert 0.00 ms, encode 0.00 ms, capture→send 0.00 ms, send 0.00 ms "
              "(0 frames, 0 desktop copies)");
    EXPECT_EQ(statistics_line({640, 360}, PipelineCounters{}, 5.0, 0),
              "640x360 capture 0 fps | encode 0 fps avg 0.0 ms (key 0) | capture→send 0.0 ms | send 0.0 Mbit/s, "
              "retx 0 (dup 0), target 0 Mbit/s");
}

// ---- Test doubles

// Frames as the transport would get them.
class FrameRecorder {
public:
    FrameSink sink(const std::shared_ptr<FrameRecorder>& self) {
        return [self](EncodedFrame frame) {
            {
                std::lock_guard lock(self->mutex_);
                self->frames_.push_back(std::move(frame));
            }
            self->changed_.notify_all();
        };
    }
    std::vector<EncodedFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // Waits (at most 20 s) until done holds for the frames so far.
    bool wait_until(const std::function<bool(const std::vector<EncodedFrame>&)>& done) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return done(frames_); });
    }
    bool wait_for_count(size_t count) const {
        return wait_until([count](const auto& frames) { return frames.size() >= count; });
    }

private:
    mutable std::mutex mutex_;  // guards frames_
    mutable std::condition_variable changed_;
    std::vector<EncodedFrame> frames_;
};

// A fake encoder candidate that opens a fresh transform every time, as a real one does.
class FreshFakeEncoders final : public EncoderEnumerator {
public:
    explicit FreshFakeEncoders(FakeEncoderBehaviour behaviour = {}, std::string name = "fake h264")
        : candidate_(std::make_shared<Candidate>(this, std::move(name))), behaviour_(std::move(behaviour)) {}

    std::vector<std::shared_ptr<EncoderCandidate>> find(VideoCodec codec) override {
        if (codec != VideoCodec::H264) return {};
        return {candidate_};
    }
    std::vector<std::shared_ptr<FakeEncoderTransform>> transforms() const {
        std::lock_guard lock(mutex_);
        return transforms_;
    }
    std::shared_ptr<FakeEncoderTransform> transform(size_t i) const { return transforms().at(i); }

private:
    class Candidate final : public EncoderCandidate {
    public:
        Candidate(FreshFakeEncoders* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        std::string friendly_name() const override { return name_; }
        std::string hardware_vendor_id() const override { return ""; }
        bool hardware() const override { return true; }
        Result<std::shared_ptr<EncoderTransform>> activate() override {
            auto transform = std::make_shared<FakeEncoderTransform>(owner_->behaviour_);
            std::lock_guard lock(owner_->mutex_);
            owner_->transforms_.push_back(transform);
            return std::shared_ptr<EncoderTransform>(transform);
        }

    private:
        FreshFakeEncoders* owner_;
        std::string name_;
    };

    std::shared_ptr<Candidate> candidate_;
    FakeEncoderBehaviour behaviour_;
    mutable std::mutex mutex_;  // guards transforms_
    std::vector<std::shared_ptr<FakeEncoderTransform>> transforms_;
};

// A transform that asks for the next picture at once but keeps every picture it was given
// until the test lets them go; or one whose every input fails.
class HoldingTransform final : public EncoderTransform {
public:
    explicit HoldingTransform(bool fail_inputs = false) : fail_inputs_(fail_inputs) {}

    CodecSettings* codec_api() override { return nullptr; }
    Status set_output_type(const MediaType&) override { return {}; }
    Status set_input_type(const MediaType&) override { return {}; }
    Status send_message(TransformMessage message) override {
        std::lock_guard lock(mutex_);
        if (message == TransformMessage::StartOfStream) events_.push_back(TransformEvent::NeedInput);
        if (message == TransformMessage::Drain) events_.push_back(TransformEvent::DrainComplete);
        changed_.notify_all();
        return {};
    }
    Result<TransformEvent> next_event() override {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return shut_down_ || !events_.empty(); });
        if (shut_down_) return fail("shut down");
        const TransformEvent event = events_.front();
        events_.pop_front();
        return event;
    }
    Status process_input(InputSample sample) override {
        if (fail_inputs_) return fail("device lost");
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(sample.picture));
        ++inputs_;
        events_.push_back(TransformEvent::NeedInput);
        changed_.notify_all();
        return {};
    }
    Result<std::optional<OutputSample>> process_output() override { return std::optional<OutputSample>(); }
    Result<std::vector<uint8_t>> sequence_header() override { return std::vector<uint8_t>(); }
    void shutdown() override {
        std::vector<Nv12Picture> dropped;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            dropped.swap(held_);
        }
        changed_.notify_all();
    }

    void release_pictures() {
        std::vector<Nv12Picture> dropped;
        std::lock_guard lock(mutex_);
        dropped.swap(held_);
    }
    size_t inputs() const {
        std::lock_guard lock(mutex_);
        return inputs_;
    }

private:
    const bool fail_inputs_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::deque<TransformEvent> events_;
    std::vector<Nv12Picture> held_;
    size_t inputs_ = 0;
    bool shut_down_ = false;
};

// Offers one candidate whose every activation gives the same transform.
class SingleEncoder final : public EncoderEnumerator {
public:
    explicit SingleEncoder(std::shared_ptr<EncoderTransform> transform)
        : candidate_(std::make_shared<Candidate>(std::move(transform))) {}
    std::vector<std::shared_ptr<EncoderCandidate>> find(VideoCodec codec) override {
        if (codec != VideoCodec::H264) return {};
        return {candidate_};
    }

private:
    class Candidate final : public EncoderCandidate {
    public:
        explicit Candidate(std::shared_ptr<EncoderTransform> transform) : transform_(std::move(transform)) {}
        std::string friendly_name() const override { return "holding"; }
        std::string hardware_vendor_id() const override { return ""; }
        bool hardware() const override { return true; }
        Result<std::shared_ptr<EncoderTransform>> activate() override { return transform_; }

    private:
        std::shared_ptr<EncoderTransform> transform_;
    };
    std::shared_ptr<Candidate> candidate_;
};

// The viewer's end of the control connection.
class ControlPeer {
public:
    ControlPeer() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        host_end = Socket(fds[0]);
        viewer_end_ = Socket(fds[1]);
    }

    Socket host_end;

    // The whole frames that have arrived so far.
    std::vector<Frame> read_available() {
        std::vector<Frame> frames;
        while (readable(0)) {
            auto frame = read_msg(viewer_end_.fd());
            if (!frame) break;
            frames.push_back(std::move(*frame));
        }
        return frames;
    }
    // The next frame, waiting at most 20 s.
    std::optional<Frame> next() {
        if (!readable(20'000)) return std::nullopt;
        auto frame = read_msg(viewer_end_.fd());
        if (!frame) return std::nullopt;
        return std::move(*frame);
    }
    // True once the host side has been shut down (end of stream), waiting at most 20 s.
    bool sees_end() {
        for (;;) {
            if (!readable(20'000)) return false;
            uint8_t byte;
            const ssize_t got = ::recv(viewer_end_.fd(), &byte, 1, 0);
            if (got <= 0) return true;
        }
    }

private:
    bool readable(int timeout_ms) {
        pollfd p{viewer_end_.fd(), POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    }
    Socket viewer_end_;
};

std::vector<StreamTargets> stream_targets(const std::vector<Frame>& frames) {
    std::vector<StreamTargets> out;
    for (const Frame& f : frames) {
        if (f.type != StreamTargets::kType) continue;
        auto decoded = decode_stream_targets(f.payload);
        EXPECT_TRUE(decoded);
        if (decoded) out.push_back(*decoded);
    }
    return out;
}

std::vector<StreamResize> stream_resizes(const std::vector<Frame>& frames) {
    std::vector<StreamResize> out;
    for (const Frame& f : frames) {
        if (f.type != StreamResize::kType) continue;
        auto decoded = decode_stream_resize(f.payload);
        EXPECT_TRUE(decoded);
        if (decoded) out.push_back(*decoded);
    }
    return out;
}

std::optional<uint32_t> last_value(const FakeEncoderTransform& transform, CodecProperty property) {
    std::optional<uint32_t> value;
    for (const auto& [p, v] : transform.value_log()) {
        if (p == property) value = v;
    }
    return value;
}

size_t count_values(const FakeEncoderTransform& transform, CodecProperty property) {
    size_t n = 0;
    for (const auto& entry : transform.value_log()) n += entry.first == property ? 1 : 0;
    return n;
}

bool wait_real(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

HostDisplay fake_display() {
    HostDisplay display;
    display.name = "Fake";
    display.device_name = "FAKE-1";
    display.adapter = "Fake adapter";
    display.right = 1920;
    display.bottom = 1080;
    display.id = 1;
    display.primary = true;
    return display;
}

SessionControl::Params session_params(uint32_t fps, uint32_t kbps, bool telemetry = false,
                                      std::optional<ViewportState> viewport = std::nullopt) {
    SessionControl::Params params;
    params.fps = fps;
    params.max_bitrate_kbps = 100'000;
    params.start_bitrate_kbps = kbps;
    params.telemetry = telemetry;
    params.viewport = viewport;
    return params;
}

constexpr uint32_t kSessionId = 0x5E55'1011;

// ---- The frame loop, pass by pass

class FrameLoopTest : public ::testing::Test {
protected:
    void open(SessionControl::Params params, uint32_t requested_w = 0, uint32_t requested_h = 0,
              int32_t display_w = 1920, int32_t display_h = 1080) {
        display_w_ = display_w;
        display_h_ = display_h;
        backend.add_output(CaptureOutput{"FAKE-1", "", "Fake adapter", 0x10DE, display_w, display_h});
        control = std::make_shared<SessionControl>(std::move(peer.host_end), params, time);
        transport = std::make_shared<UdpTransport>(Socket(), 0);
        auto opened = open_capture(fake_display(), CaptureServices{backend, cache, time});
        ASSERT_TRUE(opened) << opened.error().full();
        capture.emplace(std::move(*opened));
        FrameLoop::Config config;
        config.control = control;
        config.transport = transport;
        config.session_id = kSessionId;
        config.requested_width = requested_w;
        config.requested_height = requested_h;
        config.sink = recorder->sink(recorder);
        auto made = FrameLoop::open(std::move(config), *capture, *encoders, time);
        ASSERT_TRUE(made) << made.error().full();
        loop.emplace(std::move(*made));
        loop->begin();
    }

    void TearDown() override {
        loop.reset();
        capture.reset();
    }

    void pass() {
        auto passed = loop->run_pass();
        ASSERT_TRUE(passed) << passed.error().full();
    }

    void wait_credit() {
        ASSERT_TRUE(wait_real([&] { return loop->encoder() != nullptr && loop->encoder()->credits() > 0; }));
    }

    // A new desktop image, due now: one pass hands it to the encoder.
    void submit_new_image() {
        time.set_us(std::max(time.now_us(), loop->next_deadline_us()));
        backend.push_frame(static_cast<uint32_t>(display_w_), static_cast<uint32_t>(display_h_), 0);
        wait_credit();
        pass();
        ASSERT_FALSE(loop->image_pending());
    }

    // Passes (waiting for credits before each) until nothing is pending any more.
    void pass_until_submitted() {
        for (int i = 0; i < 200; ++i) {
            wait_credit();
            pass();
            if (!loop->image_pending()) return;
        }
        FAIL() << "the pending image never went out";
    }

    ManualTime time{10'000'000};
    FakeCaptureBackend backend{time};
    DeviceCache cache;
    std::shared_ptr<FreshFakeEncoders> encoders = std::make_shared<FreshFakeEncoders>();
    std::shared_ptr<FrameRecorder> recorder = std::make_shared<FrameRecorder>();
    ControlPeer peer;
    std::shared_ptr<SessionControl> control;
    std::shared_ptr<UdpTransport> transport;
    std::optional<DesktopCapture> capture;
    std::optional<FrameLoop> loop;
    int32_t display_w_ = 0;
    int32_t display_h_ = 0;
};

TEST_F(FrameLoopTest, OpensAtTheFitSizeAndPublishesTheVideoScale) {
    open(session_params(60, 20'000), 960, 600);
    EXPECT_EQ(loop->fit(), (StreamSize{960, 540}));
    EXPECT_EQ(loop->stream(), (StreamSize{960, 540}));
    EXPECT_FLOAT_EQ(control->video_scale.load(), 0.5f);
    const auto output = encoders->transform(0)->output_type();
    ASSERT_TRUE(output);
    EXPECT_EQ(output->width, 960u);
    EXPECT_EQ(output->height, 540u);
    EXPECT_EQ(output->avg_bitrate, 20'000'000u);
}

TEST_F(FrameLoopTest, ViewportOfTheHelloSizesTheFirstStreamAndItsBitrate) {
    open(session_params(60, 20'000, false, ViewportState{true, 960, 540}));
    EXPECT_EQ(loop->fit(), (StreamSize{1920, 1080}));
    EXPECT_EQ(loop->stream(), (StreamSize{960, 540}));
    EXPECT_FLOAT_EQ(control->video_scale.load(), 0.5f);
    EXPECT_EQ(encoders->transform(0)->output_type()->avg_bitrate, 10'000'000u);
}

TEST_F(FrameLoopTest, PacesByDeadlineAndReencodesTheLastImageOnAKeyframeRequest) {
    open(session_params(60, 20'000));
    submit_new_image();
    const uint64_t first_submit = time.now_us();
    // On time: the next deadline is an interval (less a thirty-second) after this one.
    EXPECT_EQ(loop->next_deadline_us() - first_submit, 16'146u);
    ASSERT_TRUE(recorder->wait_for_count(1));
    EXPECT_TRUE(recorder->frames()[0].keyframe);
    EXPECT_EQ(recorder->frames()[0].frame_id, 1u);

    // A request right after a submit waits for the deadline, then re-sends the image.
    time.advance_us(1'000);
    control->on_keyframe_request();
    pass_until_submitted();
    EXPECT_GE(time.now_us(), first_submit + 16'146);
    auto inputs = encoders->transform(0)->inputs();
    ASSERT_EQ(inputs.size(), 2u);
    EXPECT_TRUE(inputs[1].keyframe);
    ASSERT_TRUE(recorder->wait_for_count(2));
    EXPECT_TRUE(recorder->frames()[1].keyframe);
    EXPECT_EQ(recorder->frames()[1].frame_id, 2u);
    EXPECT_FALSE(control->keyframe_wanted.load());

    // A still desktop: passes come and go without submits.
    for (int i = 0; i < 5; ++i) pass();
    EXPECT_EQ(encoders->transform(0)->inputs().size(), 2u);

    // A new image after that is an ordinary frame.
    submit_new_image();
    ASSERT_TRUE(recorder->wait_for_count(3));
    EXPECT_FALSE(recorder->frames()[2].keyframe);
    EXPECT_EQ(control->frames_captured.load(), 2u);
}

TEST_F(FrameLoopTest, NewerImageReplacesOnePendingBeforeItsDeadline) {
    open(session_params(60, 20'000));
    submit_new_image();
    // Two images arrive before the next deadline; only the newer one goes out.
    backend.push_frame(1920, 1080, 0, {1, 2, 3});
    backend.push_frame(1920, 1080, 0, {4, 5, 6});
    pass_until_submitted();
    EXPECT_EQ(encoders->transform(0)->inputs().size(), 2u);
    EXPECT_EQ(control->frames_captured.load(), 3u);
}

TEST_F(FrameLoopTest, ChangesBeforeTheDeadlineAreCopiedOnceThereAndStampedWithTheCopy) {
    open(session_params(60, 20'000));
    submit_new_image();
    const int copies_before = backend.copies();
    const uint64_t deadline = loop->next_deadline_us();
    backend.push_frame(1920, 1080, 0, {1, 2, 3});
    pass();  // the change is seen; nothing is copied before its deadline
    EXPECT_TRUE(loop->image_pending());
    EXPECT_EQ(backend.copies(), copies_before);
    backend.push_frame(1920, 1080, 0, {4, 5, 6});
    pass_until_submitted();
    // One copy at the deadline takes both changes.
    EXPECT_EQ(backend.copies(), copies_before + 1);
    EXPECT_EQ(control->frames_captured.load(), 3u);
    ASSERT_TRUE(recorder->wait_for_count(2));
    const uint64_t stamp = recorder->frames()[1].timestamp_us;
    EXPECT_GE(stamp, deadline) << "the frame is stamped when its image was copied";
    EXPECT_LE(stamp, time.now_us());
    // Copied on time: the next deadline is an interval (less a thirty-second) on.
    EXPECT_EQ(loop->next_deadline_us(), deadline + 16'146);
}

TEST_F(FrameLoopTest, ALateChangeStartsTheDeadlinesAgainFromItsCopy) {
    open(session_params(60, 20'000));
    submit_new_image();
    // A still desktop for 100 ms, then a change: it goes out at once, and the next
    // deadline counts from its copy less the lead.
    time.advance_us(100'000);
    const uint64_t late = time.now_us();
    submit_new_image();
    ASSERT_TRUE(recorder->wait_for_count(2));
    EXPECT_EQ(recorder->frames()[1].timestamp_us, late);
    EXPECT_EQ(loop->next_deadline_us(), late + 14'666);
}

TEST_F(FrameLoopTest, MinimizedRunsAtTenFramesAndRestoringBringsTheRateBack) {
    open(session_params(60, 30'000));
    const auto& transform = *encoders->transform(0);
    ::testing::internal::CaptureStderr();
    control->viewer_minimized.store(true);
    submit_new_image();
    EXPECT_EQ(loop->encoder()->shared->frame_duration(), 1'000'000u);
    EXPECT_EQ(last_value(transform, CodecProperty::MeanBitRate), 5'000'000u);
    EXPECT_EQ(loop->next_deadline_us() - time.now_us(), 98'000u) << "10 fps pacing";
    EXPECT_EQ(loop->stream(), (StreamSize{1920, 1080})) << "the size stays";
    EXPECT_EQ(control->bitrate_kbps.load(), 30'000u) << "the target stays";

    control->viewer_minimized.store(false);
    submit_new_image();
    EXPECT_EQ(loop->encoder()->shared->frame_duration(), 166'666u);
    EXPECT_EQ(last_value(transform, CodecProperty::MeanBitRate), 30'000'000u);
    EXPECT_EQ(loop->next_deadline_us() - time.now_us(), 16'146u);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] viewer minimized: 10 fps\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] viewer restored\n"), std::string::npos) << log;
}

TEST_F(FrameLoopTest, MinimizedBitrateHasAFloorOf2000) {
    open(session_params(60, 6'000));
    control->viewer_minimized.store(true);
    pass();
    EXPECT_EQ(last_value(*encoders->transform(0), CodecProperty::MeanBitRate), 2'000'000u);
}

TEST_F(FrameLoopTest, ViewportChangesResizeWithThresholdSpacingAndAKeyframeOfTheAnnouncedId) {
    open(session_params(60, 20'000, false, ViewportState{true, 1280, 720}));
    ASSERT_EQ(loop->stream(), (StreamSize{1280, 720}));
    submit_new_image();
    ASSERT_TRUE(recorder->wait_for_count(1));
    ::testing::internal::CaptureStderr();

    // 1280 -> 1250 is below the threshold of 64.
    control->set_viewport(1250, 703);
    pass();
    EXPECT_EQ(loop->stream(), (StreamSize{1280, 720}));
    EXPECT_EQ(encoders->transforms().size(), 1u);
    EXPECT_FALSE(control->resize_pending.load());

    // 1200 is taken: a new encoder, the announcement, then the last image as a keyframe.
    control->set_viewport(1200, 675);
    const uint64_t first_resize = time.now_us();
    pass();
    EXPECT_EQ(loop->stream(), (StreamSize{1200, 674}));
    ASSERT_EQ(encoders->transforms().size(), 2u);
    EXPECT_TRUE(encoders->transform(0)->was_shut_down());
    EXPECT_FLOAT_EQ(control->video_scale.load(), 1200.0f / 1920.0f);
    auto resizes = stream_resizes(peer.read_available());
    ASSERT_EQ(resizes.size(), 1u);
    EXPECT_EQ(resizes[0], (StreamResize{1200, 674, 2}));
    EXPECT_EQ(encoders->transform(1)->output_type()->avg_bitrate,
              encoder_bitrate_kbps(20'000, {1200, 674}, {1920, 1080}) * 1000);
    pass_until_submitted();
    ASSERT_TRUE(recorder->wait_for_count(2));
    EXPECT_EQ(recorder->frames()[1].frame_id, 2u);
    EXPECT_TRUE(recorder->frames()[1].keyframe);
    const auto inputs = encoders->transform(1)->inputs();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].width, 1200u);

    // A second change within the second waits for it.
    control->set_viewport(1000, 563);
    while (time.now_us() < first_resize + kResizeSpacingUs) {
        pass();
        ASSERT_EQ(encoders->transforms().size(), 2u) << "resized again after " << time.now_us() - first_resize;
        EXPECT_TRUE(control->resize_pending.load());
    }
    pass();
    EXPECT_EQ(encoders->transforms().size(), 3u);
    EXPECT_EQ(loop->stream(), (StreamSize{1000, 562}));
    pass_until_submitted();
    // Closing an encoder drops what it has not handed over yet; let frame 3 out first.
    ASSERT_TRUE(recorder->wait_for_count(3));

    // Back to the display's size is always taken.
    time.advance_us(kResizeSpacingUs);
    control->set_viewport(1920, 1080);
    pass();
    EXPECT_EQ(loop->stream(), (StreamSize{1920, 1080}));
    resizes = stream_resizes(peer.read_available());
    ASSERT_EQ(resizes.size(), 2u);
    EXPECT_EQ(resizes[0], (StreamResize{1000, 562, 3}));
    EXPECT_EQ(resizes[1], (StreamResize{1920, 1080, 4}));

    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] stream 1280x720 -> 1200x674 (window Some((1200, 675)))\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] stream 1000x562 -> 1920x1080 (window Some((1920, 1080)))\n"), std::string::npos) << log;
}

TEST_F(FrameLoopTest, ResizeWhileMinimizedOpensAtTenFramesAndReappliesTheMinimizedRate) {
    open(session_params(60, 30'000, false, ViewportState{true, 1920, 1080}));
    control->viewer_minimized.store(true);
    pass();
    control->set_viewport(960, 540);
    pass();
    ASSERT_EQ(encoders->transforms().size(), 2u);
    const auto& second = *encoders->transform(1);
    EXPECT_EQ(second.output_type()->fps_num, 10u);
    // 15,000 for a quarter of the area, a sixth of it for 10 of 60 frames.
    EXPECT_EQ(last_value(second, CodecProperty::MeanBitRate), 2'500'000u);
}

TEST_F(FrameLoopTest, HostileViewportsNeverSizeBeyondTheDisplay) {
    open(session_params(60, 20'000, false, ViewportState{true, 0xFFFF'FFFFu, 0xFFFF'FFFFu}));
    EXPECT_EQ(loop->stream(), (StreamSize{1920, 1080}));
    control->set_viewport(1, 0xFFFF'FFFFu);
    pass();
    EXPECT_EQ(loop->stream(), (StreamSize{640, 360}));
    time.advance_us(kResizeSpacingUs);
    control->set_viewport(0xFFFF'FFFFu, 3);
    pass();
    EXPECT_EQ(loop->stream(), (StreamSize{640, 360}));
    EXPECT_EQ(encoders->transforms().size(), 2u);
}

TEST_F(FrameLoopTest, StatisticsLineEveryFiveSeconds) {
    open(session_params(60, 20'000));
    ::testing::internal::CaptureStderr();
    for (int second = 0; second < 11; ++second) {
        submit_new_image();
        time.advance_us(1'000'000);
    }
    const std::string log = ::testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = log.find("] 1920x1080 capture "); at != std::string::npos;
         at = log.find("] 1920x1080 capture ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
    EXPECT_NE(log.find("target 20 Mbit/s\n"), std::string::npos) << log;
}

// ---- Adaptation through the loop: reports in the transport's ring, StreamTargets out.

struct Report {
    uint32_t session_id = kSessionId;
    uint32_t seq = 0;
    uint32_t rtt_us = 5'000;
};

struct AdaptStep {
    uint64_t advance_ms = 100;
    std::vector<Report> reports;
    uint64_t bytes_added = 187'500;   // 15 Mbit/s over 100 ms
    std::vector<uint32_t> want_kbps;  // the StreamTargets this pass sends
};

struct AdaptCase {
    const char* name;
    uint32_t start_kbps;
    std::vector<AdaptStep> steps;
};

class AdaptationThroughTheLoop : public FrameLoopTest, public ::testing::WithParamInterface<AdaptCase> {};

TEST_P(AdaptationThroughTheLoop, ReportsBecomeStreamTargetsWithRisingRevisions) {
    open(session_params(60, GetParam().start_kbps, true));
    uint32_t revision = 1;
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const AdaptStep& step = GetParam().steps[i];
        time.advance_us(step.advance_ms * 1000);
        transport->bytes_sent.fetch_add(step.bytes_added);
        for (const Report& r : step.reports) {
            ViewerReportSample sample;
            sample.session_id = r.session_id;
            sample.seq = r.seq;
            sample.rtt_min_us = r.rtt_us;
            transport->keep_viewer_report(sample);
        }
        pass();
        EXPECT_TRUE(transport->take_viewer_reports().empty());
        const auto targets = stream_targets(peer.read_available());
        ASSERT_EQ(targets.size(), step.want_kbps.size()) << "step " << i;
        for (size_t k = 0; k < targets.size(); ++k) {
            EXPECT_EQ(targets[k].kbps, step.want_kbps[k]) << "step " << i;
            EXPECT_EQ(targets[k].reason, StreamTargets::kReasonAdaptation);
            EXPECT_EQ(targets[k].fps, 60);
            EXPECT_EQ(targets[k].revision, ++revision) << "step " << i;
            EXPECT_EQ(control->bitrate_kbps.load(), step.want_kbps.back());
        }
    }
    EXPECT_EQ(loop->targets_revision(), revision);
}

constexpr uint32_t kOther = 0x0BAD'0000;

INSTANTIATE_TEST_SUITE_P(
    Adaptation, AdaptationThroughTheLoop,
    ::testing::Values(AdaptCase{"CutThenHoldThenCut",
                                20'000,
                                {{100, {{kSessionId, 1, 5'000}}, 187'500, {}},
                                 {100, {{kSessionId, 2, 30'000}}, 187'500, {16'000}},
                                 {300, {{kSessionId, 3, 30'000}}, 187'500, {}},
                                 {1'000, {{kSessionId, 4, 30'000}}, 187'500, {12'800}}}},
                      AdaptCase{"QueuedReportsAreHandledInOrder",
                                20'000,
                                {{100, {{kSessionId, 1}, {kSessionId, 2, 30'000}}, 187'500, {16'000}},
                                 {1'000, {{kSessionId, 3, 30'000}, {kSessionId, 4, 30'000}}, 187'500, {12'800}}}},
                      AdaptCase{"RaiseThenCutInOnePass",
                                20'000,
                                {{100, {{kSessionId, 1}}, 187'500, {}},
                                 {100, {{kSessionId, 2}}, 187'500, {}},
                                 {100, {{kSessionId, 3}, {kSessionId, 4, 30'000}}, 187'500, {23'000, 18'400}}}},
                      AdaptCase{"OtherSessionsAndRepeatsChangeNothing",
                                20'000,
                                {{100, {{kSessionId, 1}}, 187'500, {}},
                                 {100, {{kOther, 2, 30'000}, {kSessionId, 1, 30'000}}, 187'500, {}},
                                 {100, {{kSessionId, 2}, {kOther, 3}, {kSessionId, 2}}, 187'500, {}},
                                 {100, {{kSessionId, 3}}, 187'500, {23'000}}}}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(FrameLoopTest, AdaptationSetsTheEncoderUnlessMinimized) {
    open(session_params(60, 20'000, true, ViewportState{true, 960, 540}));
    const auto& transform = *encoders->transform(0);
    auto report = [&](uint32_t seq, uint32_t rtt) {
        ViewerReportSample sample;
        sample.session_id = kSessionId;
        sample.seq = seq;
        sample.rtt_min_us = rtt;
        transport->keep_viewer_report(sample);
    };
    ::testing::internal::CaptureStderr();
    report(1, 5'000);
    pass();
    report(2, 30'000);
    pass();
    // A quarter of the area: half of the new 16,000.
    EXPECT_EQ(last_value(transform, CodecProperty::MeanBitRate), 8'000'000u);

    control->viewer_minimized.store(true);
    pass();
    const size_t settings = count_values(transform, CodecProperty::MeanBitRate);
    time.advance_us(2'000'000);
    report(3, 30'000);
    pass();
    EXPECT_EQ(control->bitrate_kbps.load(), 12'800u);
    EXPECT_EQ(count_values(transform, CodecProperty::MeanBitRate), settings) << "only the target moves";
    EXPECT_EQ(stream_targets(peer.read_available()).size(), 2u);

    control->viewer_minimized.store(false);
    pass();
    EXPECT_EQ(last_value(transform, CodecProperty::MeanBitRate), 6'400'000u);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] bitrate 20 -> 16 Mbit/s: rtt min 30.0 ms (base 30.0), loss 0.0 %, using "), std::string::npos)
        << log;
}

// ---- Pictures in flight

TEST(CaptureRingTest, HoldsAsManyPicturesAsThePipelineLetsTheEncoderKeep) {
    ManualTime time(1'000'000);
    FakeCaptureBackend backend(time);
    DeviceCache cache;
    backend.add_output(CaptureOutput{"FAKE-1", "", "Fake adapter", 0, 640, 360});
    auto capture = open_capture(fake_display(), CaptureServices{backend, cache, time});
    ASSERT_TRUE(capture) << capture.error().full();
    backend.push_frame(640, 360, 0);
    auto got = capture->capture_frame(16);
    ASSERT_TRUE(got && *got);
    std::vector<Nv12Picture> held;
    for (size_t i = 0; i < kMaxPicturesInFlight; ++i) {
        auto picture = capture->convert_to_nv12(640, 360);
        ASSERT_TRUE(picture) << "picture " << i << ": " << picture.error().full();
        held.push_back(std::move(*picture));
    }
    held.erase(held.begin());
    auto next = capture->convert_to_nv12(640, 360);
    EXPECT_TRUE(next) << "the oldest slot came back";
}

TEST(PicturesInFlightTest, EncoderHoldingEveryPictureNeverStallsOrFailsTheConversion) {
    ManualTime time(1'000'000);
    FakeCaptureBackend backend(time);
    DeviceCache cache;
    backend.add_output(CaptureOutput{"FAKE-1", "", "Fake adapter", 0, 640, 360});
    ControlPeer peer;
    auto control = std::make_shared<SessionControl>(std::move(peer.host_end), session_params(60, 20'000), time);
    auto transport = std::make_shared<UdpTransport>(Socket(), 0);
    auto holding = std::make_shared<HoldingTransform>();
    SingleEncoder encoders(holding);
    auto capture = open_capture(fake_display(), CaptureServices{backend, cache, time});
    ASSERT_TRUE(capture) << capture.error().full();
    FrameLoop::Config config;
    config.control = control;
    config.transport = transport;
    config.session_id = kSessionId;
    auto loop = FrameLoop::open(std::move(config), *capture, encoders, time);
    ASSERT_TRUE(loop) << loop.error().full();
    loop->begin();

    auto pass_with_new_image = [&] {
        time.set_us(std::max(time.now_us(), loop->next_deadline_us()));
        backend.push_frame(640, 360, 0);
        ASSERT_TRUE(wait_real([&] { return loop->encoder()->credits() > 0; }));
        auto passed = loop->run_pass();
        ASSERT_TRUE(passed) << passed.error().full();
    };
    for (size_t i = 0; i < 3 * kMaxPicturesInFlight; ++i) pass_with_new_image();
    EXPECT_EQ(holding->inputs(), kMaxPicturesInFlight);
    EXPECT_EQ(loop->pictures_in_flight(), kMaxPicturesInFlight);
    EXPECT_TRUE(loop->image_pending()) << "the newest image waits";

    holding->release_pictures();
    pass_with_new_image();
    EXPECT_EQ(holding->inputs(), kMaxPicturesInFlight + 1);
    loop->close_encoder();
}

// ---- Whole pipeline runs with fakes

class PipelineRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend.add_output(CaptureOutput{"FAKE-1", "", "Fake adapter", 0x10DE, 1280, 720});
        backend.push_frame(1280, 720, 0);
    }

    PipelineServices services() {
        return PipelineServices{
            CaptureServices{backend, cache, system_time()},
            *encoders,
            codec_library,
            system_time(),
            gate,
            [rec = recorder](const std::shared_ptr<UdpTransport>&, uint32_t) { return rec->sink(rec); }};
    }

    // Starts "host-video" on a pipeline; returns the session's end of the reply.
    Receiver<Result<PipelineReady>> start(SessionControl::Params params, uint32_t w = 0, uint32_t h = 0) {
        control = std::make_shared<SessionControl>(std::move(peer.host_end), params, system_time());
        auto [reply_tx, reply_rx] = make_channel<Result<PipelineReady>>();
        auto inputs = std::make_shared<PipelineInputs>();
        inputs->control = control;
        inputs->transport = transport;
        inputs->display = fake_display();
        inputs->requested_width = w;
        inputs->requested_height = h;
        inputs->session_id = kSessionId;
        inputs->reply = std::move(reply_tx);
        auto thread = spawn_thread("host-video", ThreadPriority::Highest,
                                   [inputs, s = services()] { video_pipeline(std::move(*inputs), s); });
        EXPECT_TRUE(thread);
        if (thread) video = std::move(*thread);
        return std::move(reply_rx);
    }

    void stop_and_join() {
        if (control) control->stop.store(true);
        if (video.joinable()) video.join();
    }

    void TearDown() override { stop_and_join(); }

    FakeCaptureBackend backend{system_time()};
    DeviceCache cache;
    std::shared_ptr<FreshFakeEncoders> encoders = std::make_shared<FreshFakeEncoders>();
    FakeCodecLibrary codec_library;
    PipelineGate gate{1s};
    std::shared_ptr<FrameRecorder> recorder = std::make_shared<FrameRecorder>();
    std::shared_ptr<UdpTransport> transport = std::make_shared<UdpTransport>(Socket(), 0);
    ControlPeer peer;
    std::shared_ptr<SessionControl> control;
    Thread video;
};

TEST_F(PipelineRunTest, AnswersReadyStreamsAndClosesEverythingOnStop) {
    ::testing::internal::CaptureStderr();
    auto reply = start(session_params(60, 20'000), 640, 400);
    auto answer = reply.recv();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer) << answer->error().full();
    EXPECT_EQ((*answer)->encoder_name, "fake h264");
    EXPECT_EQ((*answer)->adapter_name, "Fake adapter");
    EXPECT_EQ((*answer)->width, 640u);
    EXPECT_EQ((*answer)->height, 360u);
    EXPECT_EQ((*answer)->codec, VideoCodec::H264);
    EXPECT_TRUE(gate.active());
    ASSERT_TRUE(recorder->wait_for_count(1));
    EXPECT_EQ(recorder->frames()[0].frame_id, 1u);

    stop_and_join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(gate.active());
    EXPECT_EQ(codec_library.starts.load(), 1);
    EXPECT_EQ(codec_library.stops.load(), 1);
    EXPECT_TRUE(encoders->transform(0)->was_shut_down());
    EXPECT_FALSE(control->take_end_reason()) << "a stop is no failure";
    EXPECT_NE(log.find("] pipeline ready: waited 0 ms for the previous one, capture "), std::string::npos) << log;
    EXPECT_NE(log.find(" (device created "), std::string::npos) << log;
}

TEST_F(PipelineRunTest, SessionReplacedWhileWaitingOpensNoCapture) {
    gate.enter();
    auto reply = start(session_params(60, 20'000));
    std::this_thread::sleep_for(50ms);
    control->stop.store(true);
    gate.mark_pipeline_closed();
    auto answer = reply.recv();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().full(), "session replaced while waiting");
    stop_and_join();
    EXPECT_EQ(backend.devices_created(), 0);
    EXPECT_EQ(codec_library.stops.load(), codec_library.starts.load());
    EXPECT_FALSE(gate.active());
}

TEST_F(PipelineRunTest, NewPipelineWaitsForThePreviousToClose) {
    gate.enter();
    ::testing::internal::CaptureStderr();
    auto reply = start(session_params(60, 20'000));
    EXPECT_FALSE(reply.recv_timeout(150ms)) << "answered while the previous pipeline was still open";
    gate.mark_pipeline_closed();
    auto answer = reply.recv();
    ASSERT_TRUE(answer && *answer);
    stop_and_join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("starting anyway"), std::string::npos) << log;
    const size_t at = log.find("] pipeline ready: waited ");
    ASSERT_NE(at, std::string::npos) << log;
    // Measured from the pipeline thread's start, a little after the test's.
    EXPECT_GE(std::stoul(log.substr(at + 25)), 100u) << log;
}

TEST_F(PipelineRunTest, StartsAnywayWhenThePreviousNeverCloses) {
    gate.enter();  // never closed
    ::testing::internal::CaptureStderr();
    auto reply = start(session_params(60, 20'000));
    auto answer = reply.recv();
    ASSERT_TRUE(answer && *answer);
    stop_and_join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("] previous video pipeline still closing after 3 s; starting anyway\n"), std::string::npos)
        << log;
    const size_t at = log.find("] pipeline ready: waited ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::stoul(log.substr(at + 25)), 1000u) << log;
}

TEST_F(PipelineRunTest, CodecLibraryFailureIsTheAnswer) {
    codec_library.fail_next_startup.store(true);
    auto reply = start(session_params(60, 20'000));
    auto answer = reply.recv();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error().full(), "codec library refused to start");
    stop_and_join();
    EXPECT_EQ(codec_library.stops.load(), 0) << "no stop after a failed start";
    EXPECT_EQ(backend.devices_created(), 0);
    EXPECT_FALSE(gate.active());
}

TEST_F(PipelineRunTest, CaptureFailureIsTheAnswer) {
    backend.remove_output("FAKE-1");
    auto reply = start(session_params(60, 20'000));
    auto answer = reply.recv();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_TRUE(answer->error().contains("显示器 Fake 已断开")) << answer->error().full();
    stop_and_join();
    EXPECT_EQ(codec_library.stops.load(), 1);
    EXPECT_TRUE(encoders->transforms().empty());
    EXPECT_FALSE(gate.active());
}

TEST_F(PipelineRunTest, EncoderFailureIsTheAnswer) {
    encoders = std::make_shared<FreshFakeEncoders>(FakeEncoderBehaviour{.output_type_error = "no such profile"});
    auto reply = start(session_params(60, 20'000));
    auto answer = reply.recv();
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_TRUE(answer->error().contains("no such profile")) << answer->error().full();
    stop_and_join();
    EXPECT_EQ(codec_library.stops.load(), 1);
    EXPECT_FALSE(gate.active());
}

TEST(PipelineFailureTest, FailureAfterStartEndsTheSessionWithItsReason) {
    FakeCaptureBackend backend(system_time());
    DeviceCache cache;
    backend.add_output(CaptureOutput{"FAKE-1", "", "Fake adapter", 0, 640, 360});
    backend.push_frame(640, 360, 0);
    SingleEncoder encoders(std::make_shared<HoldingTransform>(true));
    FakeCodecLibrary codec_library;
    PipelineGate gate;
    ControlPeer peer;
    auto control =
        std::make_shared<SessionControl>(std::move(peer.host_end), session_params(60, 20'000), system_time());
    auto [reply_tx, reply_rx] = make_channel<Result<PipelineReady>>();
    PipelineInputs inputs;
    inputs.control = control;
    inputs.transport = std::make_shared<UdpTransport>(Socket(), 0);
    inputs.display = fake_display();
    inputs.session_id = kSessionId;
    inputs.reply = std::move(reply_tx);
    const PipelineServices services{
        CaptureServices{backend, cache, system_time()}, encoders, codec_library, system_time(), gate, {}};
    ::testing::internal::CaptureStderr();
    video_pipeline(std::move(inputs), services);  // returns once the submit has failed
    const std::string log = ::testing::internal::GetCapturedStderr();

    auto answer = reply_rx.recv();
    ASSERT_TRUE(answer && *answer) << "the pipeline had started";
    EXPECT_EQ(control->take_end_reason(), "video pipeline: encoder ProcessInput");
    EXPECT_TRUE(peer.sees_end()) << "the control connection is shut down";
    EXPECT_NE(log.find("] video pipeline stopped: encoder ProcessInput: device lost\n"), std::string::npos) << log;
    EXPECT_EQ(codec_library.stops.load(), 1);
    EXPECT_FALSE(gate.active());
}

// ---- A real run: Xvfb, X11 capture, libx264

// The software encoders only, as on a machine without graphics devices.
class SoftwareEncoders final : public EncoderEnumerator {
public:
    std::vector<std::shared_ptr<EncoderCandidate>> find(VideoCodec codec) override {
        return ffmpeg_encoder_candidates(codec, EncoderDevices{});
    }
};

struct DecodedSize {
    int width = 0;
    int height = 0;
};

// Decodes one keyframe (which carries its parameter sets) on its own.
std::optional<DecodedSize> decode_keyframe(const EncodedFrame& frame) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return std::nullopt;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    std::optional<DecodedSize> size;
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    if (context != nullptr && packet != nullptr && picture != nullptr && avcodec_open2(context, codec, nullptr) == 0) {
        std::vector<uint8_t> data = frame.data;
        data.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        packet->data = data.data();
        packet->size = static_cast<int>(frame.data.size());
        if (avcodec_send_packet(context, packet) == 0) {
            avcodec_send_packet(context, nullptr);
            if (avcodec_receive_frame(context, picture) == 0) size = DecodedSize{picture->width, picture->height};
        }
    }
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return size;
}

TEST(PipelineXvfbTest, StreamsTheRequestedSizeHonoursKeyframeRequestsAndResizes) {
    auto server = vesko::testing::XvfbServer::start(1280, 720);
    ASSERT_TRUE(server) << server.error().full();
    const auto displays = enumerate_displays(server->display());
    ASSERT_EQ(displays.size(), 1u);
    auto backend = make_x11_capture_backend(server->display());
    DeviceCache cache;
    SoftwareEncoders encoders;
    PipelineGate gate;
    auto recorder = std::make_shared<FrameRecorder>();
    const PipelineServices services{
        CaptureServices{*backend, cache, system_time()},
        encoders,
        system_codec_library(),
        system_time(),
        gate,
        [recorder](const std::shared_ptr<UdpTransport>&, uint32_t) { return recorder->sink(recorder); }};

    ControlPeer peer;
    auto control = std::make_shared<SessionControl>(std::move(peer.host_end), session_params(30, 8'000), system_time());
    auto [reply_tx, reply_rx] = make_channel<Result<PipelineReady>>();
    auto inputs = std::make_shared<PipelineInputs>();
    inputs->control = control;
    inputs->transport = std::make_shared<UdpTransport>(Socket(), 0);
    inputs->display = displays[0];
    inputs->requested_width = 960;
    inputs->requested_height = 600;
    inputs->session_id = kSessionId;
    inputs->reply = std::move(reply_tx);
    auto video = spawn_thread("host-video", ThreadPriority::Highest,
                              [inputs, &services] { video_pipeline(std::move(*inputs), services); });
    ASSERT_TRUE(video);

    // "host-cursor" reads the scale while the pipeline changes it.
    std::atomic<bool> reading{true};
    std::set<float> scales_seen;
    std::thread cursor_reader([&] {
        while (reading.load()) {
            scales_seen.insert(control->video_scale.load());
            std::this_thread::sleep_for(100us);
        }
    });
    auto finish = [&] {
        control->stop.store(true);
        if (video->joinable()) video->join();
        reading.store(false);
        cursor_reader.join();
    };

    auto answer = reply_rx.recv();
    ASSERT_TRUE(answer);
    if (!*answer) {
        finish();
        FAIL() << answer->error().full();
    }
    EXPECT_EQ((*answer)->encoder_name, "libx264");
    EXPECT_EQ((*answer)->width, 960u);
    EXPECT_EQ((*answer)->height, 540u);

    // A still desktop still gives its first image.
    EXPECT_TRUE(recorder->wait_for_count(1));
    // A keyframe request re-sends it as a keyframe.
    const size_t before_request = recorder->frames().size();
    control->on_keyframe_request();
    EXPECT_TRUE(recorder->wait_until([&](const auto& frames) {
        return std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(before_request), frames.end(),
                           [](const EncodedFrame& f) { return f.keyframe; });
    }));
    // The viewer's window shrinks: the announcement, then a keyframe of that size.
    control->set_viewport(640, 360);
    auto announced = peer.next();
    std::optional<StreamResize> resize;
    if (announced && announced->type == StreamResize::kType) resize = decode_stream_resize(announced->payload);
    ASSERT_TRUE(resize.has_value()) << "no StreamResize";
    EXPECT_EQ(resize->width, 640);
    EXPECT_EQ(resize->height, 360);
    EXPECT_TRUE(recorder->wait_until([&](const auto& frames) {
        return std::any_of(frames.begin(), frames.end(),
                           [&](const EncodedFrame& f) { return f.frame_id == resize->first_frame_id; });
    }));
    finish();

    const auto frames = recorder->frames();
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(frames[0].keyframe);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].frame_id, i + 1) << "frame ids run on across the resize";
        if (!frames[i].keyframe) continue;
        const auto size = decode_keyframe(frames[i]);
        ASSERT_TRUE(size) << "frame " << frames[i].frame_id;
        if (frames[i].frame_id < resize->first_frame_id) {
            EXPECT_EQ(size->width, 960) << "frame " << frames[i].frame_id;
            EXPECT_EQ(size->height, 540);
        } else {
            EXPECT_EQ(size->width, 640) << "frame " << frames[i].frame_id;
            EXPECT_EQ(size->height, 360);
        }
    }
    const auto& first_of_new_size = frames[resize->first_frame_id - 1];
    EXPECT_TRUE(first_of_new_size.keyframe);
    for (const float scale : scales_seen) {
        EXPECT_TRUE(scale == 1.0f || scale == 0.75f || scale == 0.5f) << scale;
    }
    EXPECT_FLOAT_EQ(control->video_scale.load(), 0.5f);
    EXPECT_FALSE(gate.active());
}

}  // namespace
