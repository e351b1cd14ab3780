// The encoder's choice of transform, its event protocol, keyframe and header handling,
// and its closing, against fake transforms.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "core/log/logs.h"
#include "host/encoder.h"
#include "platform/fake/fake_encoder.h"

using namespace vesko;
using namespace vesko::testing;
using namespace std::chrono_literals;

namespace {

class FrameCollector {
public:
    FrameSink sink() {
        return [this](EncodedFrame frame) {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
            arrived_.notify_all();
        };
    }
    bool wait_for(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
    }
    std::vector<EncodedFrame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<EncodedFrame> frames_;
};

constexpr uint32_t kWidth = 64;
constexpr uint32_t kHeight = 36;

// A picture of the encoder's size; the fake never reads it.
Nv12Picture test_picture() {
    static const std::vector<uint8_t> planes(size_t{kWidth} * kHeight * 3 / 2, 128);
    Nv12Picture picture;
    picture.y = planes.data();
    picture.uv = planes.data() + size_t{kWidth} * kHeight;
    picture.y_stride = kWidth;
    picture.uv_stride = kWidth;
    picture.width = kWidth;
    picture.height = kHeight;
    return picture;
}

// Keeps the process log in a private data folder so a test can read what was written.
class EncoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("vesko-encoder-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        ::setenv("APPDATA", dir_.c_str(), 1);
        open_log_file("host.log");
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::string log_text() const {
        std::ifstream in(dir_ / "vesko" / "host.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::shared_ptr<FakeEncoderTransform> add(VideoCodec codec, std::string name, std::string vendor,
                                              FakeEncoderBehaviour behaviour = {}) {
        auto transform = std::make_shared<FakeEncoderTransform>(std::move(behaviour));
        encoders_.add(codec, std::make_shared<FakeEncoderCandidate>(std::move(name), std::move(vendor), transform));
        return transform;
    }

    Result<VideoEncoder> open(VideoCodec wished = VideoCodec::H264, uint32_t vendor_id = 0x10DE, uint32_t kbps = 20000,
                              std::shared_ptr<FrameIdCounter> ids = make_frame_id_counter()) {
        return open_video_encoder(encoders_, vendor_id, kWidth, kHeight, 60, kbps, wished, std::move(ids),
                                  collector_.sink(), stats_);
    }

    // Waits for a credit and submits one picture.
    static void submit(VideoEncoder& encoder, uint64_t capture_us) {
        ASSERT_TRUE(encoder.wait_for_credit(5s));
        ASSERT_TRUE(encoder.shared->submit(test_picture(), capture_us));
    }

    std::filesystem::path dir_;
    FakeEncoderEnumerator encoders_;
    FrameCollector collector_;
    std::shared_ptr<EncoderStats> stats_ = std::make_shared<EncoderStats>();
};

// Waits until the event thread has let go of the transform; the test and the candidate
// that offers it keep theirs.
bool wait_released(const std::shared_ptr<FakeEncoderTransform>& transform, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (transform.use_count() > 2) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(EncoderTest, AdaptersVendorComesFirstAndEqualRanksKeepTheirOrder) {
    FakeEncoderBehaviour broken;
    broken.output_type_error = "no such profile";
    auto other_vendor = add(VideoCodec::H264, "Other", "VEN_1002");
    auto first_own = add(VideoCodec::H264, "Own A", "VEN_10DE", broken);
    auto second_own = add(VideoCodec::H264, "Own B", "VEN_10DE");

    auto encoder = open(VideoCodec::H264, 0x10DE);
    ASSERT_TRUE(encoder) << fmt::format("{:#}", encoder.error());
    EXPECT_EQ(encoder->name, "Own B");
    EXPECT_TRUE(first_own->was_shut_down());
    EXPECT_TRUE(other_vendor->messages().empty());
    EXPECT_EQ(encoder->codec, VideoCodec::H264);
}

TEST_F(EncoderTest, FailingHevcEncodersFallBackToH264) {
    FakeEncoderBehaviour broken;
    broken.output_type_error = "HEVC output refused";
    add(VideoCodec::Hevc, "Hevc A", "VEN_10DE", broken);
    add(VideoCodec::Hevc, "Hevc B", "VEN_8086", broken);
    add(VideoCodec::H264, "Avc Other", "VEN_8086");
    add(VideoCodec::H264, "Avc Own", "VEN_10DE");

    auto encoder = open(VideoCodec::Hevc, 0x10DE);
    ASSERT_TRUE(encoder) << fmt::format("{:#}", encoder.error());
    EXPECT_EQ(encoder->name, "Avc Own");
    EXPECT_EQ(encoder->codec, VideoCodec::H264);
    encoder_shutdown(std::move(*encoder));
    EXPECT_NE(log_text().find("] encoder: Avc Own H.264 64x36@60\n"), std::string::npos) << log_text();
}

TEST(EncoderOrder, HardwareOfBothCodecsThenSoftwareH264ThenSoftwareHevc) {
    struct Offer {
        VideoCodec codec;
        const char* name;
        bool hardware;
    };
    const Offer hevc_hw{VideoCodec::Hevc, "hevc_vaapi", true};
    const Offer h264_hw{VideoCodec::H264, "h264_vaapi", true};
    const Offer x264{VideoCodec::H264, "libx264", false};
    const Offer x265{VideoCodec::Hevc, "libx265", false};
    struct Case {
        const char* label;
        std::vector<Offer> offered;
        VideoCodec wished;
        std::string order;
    };
    const std::vector<Case> cases = {
        {"all, HEVC wished",
         {x265, x264, hevc_hw, h264_hw},
         VideoCodec::Hevc,
         "HEVC hevc_vaapi, H.264 h264_vaapi, H.264 libx264, HEVC libx265"},
        {"all, H.264 wished", {x265, x264, hevc_hw, h264_hw}, VideoCodec::H264, "H.264 h264_vaapi, H.264 libx264"},
        {"software, HEVC wished", {x265, x264}, VideoCodec::Hevc, "H.264 libx264, HEVC libx265"},
        {"software, H.264 wished", {x265, x264}, VideoCodec::H264, "H.264 libx264"},
        {"no libx264, HEVC wished", {x265}, VideoCodec::Hevc, "HEVC libx265"},
        {"no libx264, H.264 wished", {x265}, VideoCodec::H264, ""},
        {"hardware H.264 only, HEVC wished", {h264_hw, x265}, VideoCodec::Hevc, "H.264 h264_vaapi, HEVC libx265"},
    };
    for (const Case& c : cases) {
        FakeEncoderEnumerator encoders;
        for (const Offer& offer : c.offered) {
            auto candidate =
                std::make_shared<FakeEncoderCandidate>(offer.name, "", std::make_shared<FakeEncoderTransform>());
            if (!offer.hardware) candidate->mark_software();
            encoders.add(offer.codec, candidate);
        }
        std::string order;
        for (const EncoderAttempt& attempt : encoder_attempts(encoders, "VEN_10DE", c.wished)) {
            if (!order.empty()) order += ", ";
            order += fmt::format("{} {}", codec_label(attempt.codec), attempt.candidate->friendly_name());
        }
        EXPECT_EQ(order, c.order) << c.label;
    }
}

TEST_F(EncoderTest, SoftwareHevcOnlyWhenLibx264CannotOpen) {
    FakeEncoderBehaviour broken;
    broken.begin_streaming_error = "avcodec_open2: no such encoder";
    struct Case {
        bool x264_opens;
        const char* name;
        VideoCodec codec;
    };
    for (const Case c : {Case{true, "libx264", VideoCodec::H264}, Case{false, "libx265", VideoCodec::Hevc}}) {
        FakeEncoderEnumerator encoders;
        auto x265 = std::make_shared<FakeEncoderCandidate>("libx265", "", std::make_shared<FakeEncoderTransform>());
        auto x264 = std::make_shared<FakeEncoderCandidate>(
            "libx264", "", std::make_shared<FakeEncoderTransform>(c.x264_opens ? FakeEncoderBehaviour{} : broken));
        x265->mark_software();
        x264->mark_software();
        encoders.add(VideoCodec::Hevc, x265);
        encoders.add(VideoCodec::H264, x264);
        auto encoder = open_video_encoder(encoders, 0, kWidth, kHeight, 60, 20000, VideoCodec::Hevc,
                                          make_frame_id_counter(), collector_.sink(), stats_);
        ASSERT_TRUE(encoder) << fmt::format("{:#}", encoder.error());
        EXPECT_EQ(encoder->name, c.name);
        EXPECT_EQ(encoder->codec, c.codec);
    }
}

TEST_F(EncoderTest, OpeningFailuresNameEveryCandidate) {
    struct Case {
        const char* label;
        FakeEncoderBehaviour behaviour;
        std::string expected;
    };
    FakeEncoderBehaviour output, input, begin;
    output.output_type_error = "bad type";
    input.input_type_error = "no NV12";
    begin.begin_streaming_error = "avcodec_open2: device busy";
    const std::vector<Case> cases = {
        {"output", output, "硬件编码器都无法使用：Enc: SetOutputType: bad type; Dead: cannot load"},
        {"input", input, "硬件编码器都无法使用：Enc: SetInputType (NV12): no NV12; Dead: cannot load"},
        {"begin", begin, "硬件编码器都无法使用：Enc: avcodec_open2: device busy; Dead: cannot load"},
    };
    for (const Case& c : cases) {
        FakeEncoderEnumerator encoders;
        auto transform = std::make_shared<FakeEncoderTransform>(c.behaviour);
        encoders.add(VideoCodec::H264, std::make_shared<FakeEncoderCandidate>("Enc", "VEN_10DE", transform));
        encoders.add(VideoCodec::H264, std::make_shared<FakeEncoderCandidate>("Dead", "", std::string("cannot load")));
        auto encoder = open_video_encoder(encoders, 0x10DE, kWidth, kHeight, 60, 20000, VideoCodec::H264,
                                          make_frame_id_counter(), collector_.sink(), stats_);
        ASSERT_FALSE(encoder) << c.label;
        EXPECT_EQ(encoder.error().full(), c.expected) << c.label;
        EXPECT_TRUE(transform->was_shut_down()) << c.label;
    }

    FakeEncoderEnumerator none;
    auto encoder = open_video_encoder(none, 0x10DE, kWidth, kHeight, 60, 20000, VideoCodec::Hevc,
                                      make_frame_id_counter(), collector_.sink(), stats_);
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().full(), "这台电脑没有可用的硬件视频编码器");
}

TEST_F(EncoderTest, ConfiguresCodecValuesAroundTheMediaTypes) {
    auto transform = add(VideoCodec::H264, "Enc", "VEN_10DE");
    // 5,000,000 kbit/s does not fit in 32 bits of bits per second.
    auto encoder = open(VideoCodec::H264, 0x10DE, 5'000'000);
    ASSERT_TRUE(encoder);
    const uint32_t max = 4'294'967'295u;
    const std::vector<std::pair<CodecProperty, uint32_t>> once = {
        {CodecProperty::LowLatencyMode, 1}, {CodecProperty::RateControlMode, 0}, {CodecProperty::MeanBitRate, max},
        {CodecProperty::GopSize, 36000},    {CodecProperty::BPictureCount, 0},
    };
    auto expected = once;
    expected.insert(expected.end(), once.begin(), once.end());
    auto log = transform->value_log();
    ASSERT_GE(log.size(), expected.size());
    log.resize(expected.size());
    EXPECT_EQ(log, expected);

    const auto output = transform->output_type().value();
    EXPECT_EQ(output.subtype, MediaSubtype::H264);
    EXPECT_EQ(output.avg_bitrate, max);
    EXPECT_EQ(output.profile, 100u);
    EXPECT_EQ(output.fps_num, 60u);
    EXPECT_TRUE(output.limited_range && output.bt709);
    const auto input = transform->input_type().value();
    EXPECT_EQ(input.subtype, MediaSubtype::Nv12);
    EXPECT_EQ(input.width, kWidth);
    EXPECT_EQ(input.height, kHeight);
    const std::vector<TransformMessage> started = {TransformMessage::BeginStreaming, TransformMessage::StartOfStream};
    EXPECT_EQ(transform->messages(), started);
}

TEST_F(EncoderTest, EqualCaptureTimesGetIncreasingSampleTimes) {
    auto transform = add(VideoCodec::H264, "Enc", "VEN_10DE");
    auto encoder = open();
    ASSERT_TRUE(encoder);
    submit(*encoder, 1000);
    submit(*encoder, 1000);
    encoder->set_frame_duration(frame_duration_for(10));
    submit(*encoder, 900);
    const auto inputs = transform->inputs();
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(inputs[0].time, 10000);
    EXPECT_EQ(inputs[1].time, 10001);
    EXPECT_EQ(inputs[2].time, 10002);
    EXPECT_EQ(inputs[0].duration, 166666);
    EXPECT_EQ(inputs[2].duration, 1'000'000);
}

TEST_F(EncoderTest, SubmitWithoutAnInputRequestFails) {
    FakeEncoderBehaviour silent;
    silent.initial_requests = 0;
    silent.request_after_input = false;
    auto transform = add(VideoCodec::H264, "Enc", "VEN_10DE", silent);
    auto encoder = open();
    ASSERT_TRUE(encoder);
    EXPECT_FALSE(encoder->wait_for_credit(20ms));
    const Status submitted = encoder->shared->submit(test_picture(), 1000);
    ASSERT_FALSE(submitted);
    EXPECT_EQ(submitted.error().full(), "encoder did not ask for input");
    EXPECT_TRUE(transform->inputs().empty());

    transform->push_event(static_cast<uint32_t>(TransformEvent::NeedInput));
    ASSERT_TRUE(encoder->wait_for_credit(5s));
    EXPECT_TRUE(encoder->shared->submit(test_picture(), 2000));
    EXPECT_EQ(encoder->credits(), 0u);
}

TEST_F(EncoderTest, FirstFrameAndRequestedFramesAreForcedKeyframes) {
    FakeEncoderBehaviour behaviour;
    behaviour.keyframe_clean_point = true;
    auto transform = add(VideoCodec::H264, "Enc", "VEN_10DE", behaviour);
    auto encoder = open();
    ASSERT_TRUE(encoder);
    submit(*encoder, 1000);
    submit(*encoder, 2000);
    encoder->request_keyframe();
    submit(*encoder, 3000);
    submit(*encoder, 4000);
    ASSERT_TRUE(collector_.wait_for(4));

    const auto inputs = transform->inputs();
    ASSERT_EQ(inputs.size(), 4u);
    EXPECT_TRUE(inputs[0].keyframe);
    EXPECT_FALSE(inputs[1].keyframe);
    EXPECT_TRUE(inputs[2].keyframe);
    EXPECT_FALSE(inputs[3].keyframe);
    const auto frames = collector_.frames();
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_FALSE(frames[1].keyframe);
    EXPECT_TRUE(frames[2].keyframe);
    EXPECT_EQ(frames[3].timestamp_us, 4000u);
    EXPECT_EQ(stats_->keyframes.load(), 2u);
    EXPECT_EQ(stats_->frames.load(), 4u);
}

TEST_F(EncoderTest, KeyframesWithoutParameterSetsGetTheSequenceHeader) {
    const std::vector<uint8_t> header = {0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x42, 0x01, 0, 0, 0, 1, 0x44, 0x01};
    const std::vector<uint8_t> idr_only = {0, 0, 1, 0x26, 0x01, 0xaf};                        // IDR_W_RADL
    const std::vector<uint8_t> cra_with_sps = {0, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x2a, 0x01};  // SPS, CRA
    const std::vector<uint8_t> trail = {0, 0, 1, 0x02, 0x01, 0xd0};                           // TRAIL_R
    struct Case {
        const char* label;
        std::vector<uint8_t> in;
        bool clean_point;
        bool keyframe;
        std::vector<uint8_t> out;
    };
    std::vector<uint8_t> with_header = header;
    with_header.insert(with_header.end(), idr_only.begin(), idr_only.end());
    std::vector<uint8_t> trail_with_header = header;
    trail_with_header.insert(trail_with_header.end(), trail.begin(), trail.end());
    const std::vector<Case> cases = {
        {"idr without sps", idr_only, false, true, with_header},
        {"key with sps", cra_with_sps, false, true, cra_with_sps},
        {"plain frame", trail, false, false, trail},
        {"clean point attribute", trail, true, true, trail_with_header},
    };

    FakeEncoderBehaviour behaviour;
    behaviour.echo_inputs = false;
    behaviour.sequence_header = header;
    auto transform = add(VideoCodec::Hevc, "Hevc", "VEN_10DE", behaviour);
    auto encoder = open(VideoCodec::Hevc);
    ASSERT_TRUE(encoder);
    ASSERT_EQ(encoder->codec, VideoCodec::Hevc);
    for (size_t i = 0; i < cases.size(); ++i) {
        transform->push_output(OutputSample{cases[i].in, static_cast<int64_t>(i + 1) * 10, cases[i].clean_point});
    }
    ASSERT_TRUE(collector_.wait_for(cases.size()));
    const auto frames = collector_.frames();
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(frames[i].keyframe, cases[i].keyframe) << cases[i].label;
        EXPECT_EQ(frames[i].data, cases[i].out) << cases[i].label;
        EXPECT_EQ(frames[i].timestamp_us, i + 1) << cases[i].label;
    }
}

TEST_F(EncoderTest, OutputErrorsAreLoggedAndTheNextOutputStillArrives) {
    FakeEncoderBehaviour behaviour;
    behaviour.echo_inputs = false;
    auto transform = add(VideoCodec::H264, "Enc", "VEN_10DE", behaviour);
    auto encoder = open();
    ASSERT_TRUE(encoder);
    transform->push_output(fail("buffer too small"));
    transform->push_output(OutputSample{{}, 5, false});  // an empty buffer is no frame
    transform->push_output(OutputSample{{0, 0, 1, 0x41, 0x9a}, 20, false});
    ASSERT_TRUE(collector_.wait_for(1));
    encoder_shutdown(std::move(*encoder));
    const auto frames = collector_.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].timestamp_us, 2u);
    EXPECT_EQ(frames[0].frame_id, 1u);
    EXPECT_NE(log_text().find("] encoder output: ProcessOutput: buffer too small\n"), std::string::npos);
}

TEST_F(EncoderTest, LatencyCountsOnlyFramesWhoseSubmitWasSeen) {
    FakeEncoderBehaviour behaviour;
    behaviour.echo_inputs = false;
    auto transform = add(VideoCodec::H264, "Enc", "VEN_10DE", behaviour);
    auto encoder = open();
    ASSERT_TRUE(encoder);
    // Never submitted: counted, no latency.
    transform->push_output(OutputSample{{0, 0, 1, 0x41}, 777, false});
    ASSERT_TRUE(collector_.wait_for(1));
    EXPECT_EQ(stats_->frames.load(), 1u);
    EXPECT_EQ(stats_->encode_latency_sum_us.load(), 0u);

    submit(*encoder, 1000);  // sample time 10000
    std::this_thread::sleep_for(20ms);
    transform->push_output(OutputSample{{0, 0, 1, 0x41}, 10000, false});
    ASSERT_TRUE(collector_.wait_for(2));
    EXPECT_EQ(stats_->frames.load(), 2u);
    EXPECT_GE(stats_->encode_latency_sum_us.load(), 20'000u);
}

TEST_F(EncoderTest, FrameIdsContinueAcrossEncodersOfOneCounter) {
    add(VideoCodec::H264, "First", "VEN_10DE");
    auto ids = make_frame_id_counter();
    auto first = open(VideoCodec::H264, 0x10DE, 20000, ids);
    ASSERT_TRUE(first);
    for (uint64_t i = 1; i <= 3; ++i) submit(*first, i * 1000);
    ASSERT_TRUE(collector_.wait_for(3));
    encoder_shutdown(std::move(*first));

    FakeEncoderEnumerator next;
    next.add(VideoCodec::H264,
             std::make_shared<FakeEncoderCandidate>("Second", "", std::make_shared<FakeEncoderTransform>()));
    auto second =
        open_video_encoder(next, 0, kWidth, kHeight, 60, 20000, VideoCodec::H264, ids, collector_.sink(), stats_);
    ASSERT_TRUE(second);
    for (uint64_t i = 4; i <= 5; ++i) submit(*second, i * 1000);
    ASSERT_TRUE(collector_.wait_for(5));
    const auto frames = collector_.frames();
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(frames[i].frame_id, i + 1);
    EXPECT_TRUE(frames[3].keyframe) << "a new encoder starts with a keyframe";
}

TEST_F(EncoderTest, QuickCloseWithCompletedDrainLogsNothing) {
    auto transform = add(VideoCodec::H264, "Enc", "VEN_10DE");
    auto encoder = open();
    ASSERT_TRUE(encoder);
    submit(*encoder, 1000);
    encoder_shutdown(std::move(*encoder));
    EXPECT_EQ(log_text().find("encoder closed"), std::string::npos) << log_text();
    EXPECT_TRUE(wait_released(transform, 2s));
    const auto messages = transform->messages();
    const std::vector<TransformMessage> closing = {TransformMessage::EndOfStream, TransformMessage::Drain,
                                                   TransformMessage::EndStreaming};
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(std::vector<TransformMessage>(messages.end() - 3, messages.end()), closing);
    EXPECT_TRUE(transform->was_shut_down());
}

TEST_F(EncoderTest, ClosingProblemsAreLogged) {
    struct Case {
        const char* label;
        FakeEncoderBehaviour behaviour;
        std::string line;
        std::chrono::milliseconds at_least;
    };
    FakeEncoderBehaviour refused, never, stuck;
    refused.drain_error = "drain refused by test";
    never.drain_completes = false;
    stuck.drain_completes = false;
    stuck.shutdown_ends_events = false;
    const std::vector<Case> cases = {
        {"refused", refused, " ms (drain refused: drain refused by test, event thread exited)\n", 0ms},
        {"never drains", never, " ms (drain timed out, event thread exited)\n", 500ms},
        {"stuck", stuck, " ms (drain timed out, event thread still running)\n", 2500ms},
    };
    for (const Case& c : cases) {
        open_log_file("host.log");
        FakeEncoderEnumerator encoders;
        auto transform = std::make_shared<FakeEncoderTransform>(c.behaviour);
        encoders.add(VideoCodec::H264, std::make_shared<FakeEncoderCandidate>("Enc", "", transform));
        auto encoder = open_video_encoder(encoders, 0, kWidth, kHeight, 60, 20000, VideoCodec::H264,
                                          make_frame_id_counter(), collector_.sink(), stats_);
        ASSERT_TRUE(encoder) << c.label;
        const auto start = std::chrono::steady_clock::now();
        encoder_shutdown(std::move(*encoder));
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least) << c.label;
        const std::string log = log_text();
        EXPECT_NE(log.find("] encoder closed in "), std::string::npos) << c.label << ": " << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.label << ": " << log;
        transform->unblock();  // the stuck thread leaves on its own now
        EXPECT_TRUE(wait_released(transform, 5s)) << c.label;
    }
}

TEST_F(EncoderTest, ClosingWakesAnOwnerWaitingForACredit) {
    FakeEncoderBehaviour silent;
    silent.initial_requests = 0;
    add(VideoCodec::H264, "Enc", "VEN_10DE", silent);
    auto encoder = open();
    ASSERT_TRUE(encoder);
    std::shared_ptr<EncoderShared> shared = encoder->shared;
    std::atomic<bool> woke{false};
    // Read before the waiter starts: a waiter that only gets to run after the close still
    // sees the word move.
    const uint32_t seen = shared->credit_wake().load();
    std::thread waiter([&] { woke = shared->credit_wake().wait_for_change(seen, 10s); });
    std::this_thread::sleep_for(20ms);
    encoder_shutdown(std::move(*encoder));
    waiter.join();
    EXPECT_TRUE(woke.load());
    EXPECT_TRUE(shared->draining());
}

TEST_F(EncoderTest, InputRequestsWhileDrainingAreNotCounted) {
    FakeEncoderBehaviour behaviour;
    behaviour.initial_requests = 0;
    behaviour.drain_completes = false;
    auto transform = add(VideoCodec::H264, "Enc", "VEN_10DE", behaviour);
    auto encoder = open();
    ASSERT_TRUE(encoder);
    std::shared_ptr<EncoderShared> shared = encoder->shared;
    std::thread closer([&] { encoder_shutdown(std::move(*encoder)); });
    while (!shared->draining()) std::this_thread::sleep_for(1ms);
    transform->push_event(static_cast<uint32_t>(TransformEvent::NeedInput));
    closer.join();
    EXPECT_EQ(shared->credits(), 0u);
}

TEST(EncoderHelpers, AnnexBNalTypes) {
    struct Case {
        const char* label;
        std::vector<uint8_t> data;
        VideoCodec codec;
        std::vector<uint8_t> types;
    };
    const std::vector<Case> cases = {
        {"h264 four-byte codes",
         {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0, 0, 1, 0x65, 0x88},
         VideoCodec::H264,
         {7, 8, 5}},
        {"h264 nal_ref_idc ignored", {0, 0, 1, 0x25, 0x00, 0, 0, 1, 0x01}, VideoCodec::H264, {5, 1}},
        {"hevc",
         {0, 0, 0, 1, 0x40, 0x01, 0, 0, 1, 0x42, 0x01, 0, 0, 1, 0x44, 0x01, 0, 0, 1, 0x26, 0x01},
         VideoCodec::Hevc,
         {32, 33, 34, 19}},
        {"start code at the very end", {0x11, 0, 0, 1}, VideoCodec::H264, {}},
        {"empty", {}, VideoCodec::Hevc, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(annexb_nal_types(c.data, c.codec), c.types) << c.label;
}

TEST(EncoderHelpers, RatesAndDurations) {
    EXPECT_EQ(bits_per_second(20000), 20'000'000u);
    EXPECT_EQ(bits_per_second(4'294'967), 4'294'967'000u);
    EXPECT_EQ(bits_per_second(4'294'968), 4'294'967'295u);
    EXPECT_EQ(frame_duration_for(60), 166'666u);
    EXPECT_EQ(frame_duration_for(0), 10'000'000u);
    EXPECT_EQ(vendor_text(0x10de), "VEN_10DE");
    EXPECT_EQ(vendor_text(0x2), "VEN_0002");
}

TEST(EncoderHelpers, CountingSinkCountsFrames) {
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    FrameSink sink = counting_frame_sink(counter);
    sink(EncodedFrame{{1, 2, 3}, 1, 1, true});
    sink(EncodedFrame{});
    EXPECT_EQ(counter->load(), 2u);
}

}  // namespace
