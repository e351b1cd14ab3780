#include "viewer/decode/video_decoder.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/test_streams.h"
#include "viewer/tests/support/fake_video.h"

namespace vesko {
namespace {

using testing::DecoderScript;
using testing::FakeTransform;

TEST(ForceD3d11va, SetOnlyForValidNonEmptyValuesOtherThanZero) {
    EXPECT_FALSE(force_d3d11va_set(nullptr));
    EXPECT_FALSE(force_d3d11va_set(""));
    EXPECT_FALSE(force_d3d11va_set("0"));
    EXPECT_TRUE(force_d3d11va_set("1"));
    EXPECT_TRUE(force_d3d11va_set("yes"));
    EXPECT_TRUE(force_d3d11va_set("00"));
    EXPECT_FALSE(force_d3d11va_set("\xff\xfe"));
    EXPECT_FALSE(force_d3d11va_set("1\xc3"));
}

TEST(SampleTime, FrameIdStepsOfAMillisecond) {
    EXPECT_EQ(sample_time_of(7), 70'000);
    EXPECT_EQ(sample_time_of(0xFFFF'FFFFu), 42'949'672'950'000);
}

TEST(LibavDecoder, SampleDurationFromTheFrameRate) {
    EXPECT_EQ(make_libav_decoder(nullptr, 0).sample_duration, 10'000'000);
    EXPECT_EQ(make_libav_decoder(nullptr, 60).sample_duration, 166'666);
}

class EnvGuard {
public:
    explicit EnvGuard(const char* value) {
        if (value != nullptr) {
            ::setenv("VESKO_FORCE_D3D11VA", value, 1);
        } else {
            ::unsetenv("VESKO_FORCE_D3D11VA");
        }
    }
    ~EnvGuard() { ::unsetenv("VESKO_FORCE_D3D11VA"); }
};

TEST(OpenVideoDecoder, LabelsSayWhatDecodes) {
    EnvGuard env(nullptr);
    auto h264 = open_video_decoder(VideoCodec::H264, 1920, 1080, 60);
    ASSERT_TRUE(h264) << h264.error().full();
    // This machine has no render node: libavcodec decodes in software.
    EXPECT_EQ(h264->label, "H.264 (CPU)");
    auto hevc = open_video_decoder(VideoCodec::Hevc, 1920, 1080, 60);
    ASSERT_TRUE(hevc) << hevc.error().full();
    EXPECT_EQ(hevc->label, "HEVC (CPU)");
    EXPECT_EQ(libav_decoder_label(VideoCodec::Hevc, true), "HEVC (VAAPI)");
    EXPECT_EQ(libav_decoder_label(VideoCodec::H264, true), "H.264 (VAAPI)");
}

TEST(OpenVideoDecoder, ForcedBuiltinDecoderFailsWithItsOwnError) {
    for (const char* value : {"1", "yes", "00"}) {
        EnvGuard env(value);
        auto decoder = open_video_decoder(VideoCodec::Hevc, 1920, 1080, 60);
        ASSERT_FALSE(decoder) << value;
        EXPECT_EQ(decoder.error().full(), "the GPU has no HEVC Main hardware decoder");
    }
    for (const char* value : {"", "0"}) {
        EnvGuard env(value);
        EXPECT_TRUE(open_video_decoder(VideoCodec::Hevc, 1920, 1080, 60)) << value;
    }
    EnvGuard env("1");
    EXPECT_TRUE(open_video_decoder(VideoCodec::H264, 1920, 1080, 60));  // H.264 never goes to the built-in decoder
}

TEST(DecoderErrors, Texts) {
    EXPECT_EQ(no_decoder_error(VideoCodec::H264, Error("gone")).full(), "no H.264 decoder: gone");
    EXPECT_EQ(no_decoder_error(VideoCodec::Hevc, Error("gone")).full(), "no HEVC decoder: gone");
    EXPECT_EQ(hevc_unsupported_error(Error("no GPU").context("D3D11")).full(),
              "这台电脑不能解码 HEVC：显卡没有 HEVC 硬件解码（D3D11: no GPU），也没有安装「HEVC "
              "视频扩展」。请把编码改为 H.264");
    auto builtin = create_builtin_decoder(1920, 1080);
    ASSERT_FALSE(builtin);
    EXPECT_EQ(builtin.error().full(), "the GPU has no HEVC Main hardware decoder");
}

// A decoder on the scripted transform.
VideoDecoder fake_decoder(const std::shared_ptr<DecoderScript>& script) {
    return VideoDecoder{make_libav_decoder(std::make_unique<FakeTransform>(script), 60), "fake", false};
}

const std::vector<uint8_t> kUnit{0, 0, 0, 1, 0x65};

TEST(DecodeAccessUnit, TwoPicturesFromOneUnitReturnTheSecond) {
    auto script = std::make_shared<DecoderScript>();
    script->extra_events.push_back(DecoderScript::Event::ExtraPicture);
    auto decoder = fake_decoder(script);
    DecodeOutput out = decode_access_unit(decoder, kUnit, 7);
    ASSERT_EQ(out.kind, DecodeOutput::Kind::MediaFoundation);
    EXPECT_EQ(out.picture->sample_time, 70'000);
    EXPECT_EQ(script->inputs, (std::vector<int64_t>{70'000}));
}

TEST(DecodeAccessUnit, NotAcceptingDrainsFirstAndOffersTheInputOnceMore) {
    auto script = std::make_shared<DecoderScript>();
    script->delay = 1;
    auto decoder = fake_decoder(script);
    EXPECT_EQ(decode_access_unit(decoder, kUnit, 1).kind, DecodeOutput::Kind::NoPicture);
    script->delay = 0;
    script->refuse_next_input = true;
    DecodeOutput out = decode_access_unit(decoder, kUnit, 2);
    ASSERT_EQ(out.kind, DecodeOutput::Kind::MediaFoundation);
    // The first drain took frame 1's picture, the second frame 2's: the newest wins.
    EXPECT_EQ(out.picture->sample_time, 20'000);
    EXPECT_EQ(script->inputs, (std::vector<int64_t>{10'000, 20'000}));
}

TEST(DecodeAccessUnit, StreamChangeInADrainSetsOutputChanged) {
    auto script = std::make_shared<DecoderScript>();
    script->extra_events.push_back(DecoderScript::Event::StreamChange);
    auto decoder = fake_decoder(script);
    DecodeOutput out = decode_access_unit(decoder, kUnit, 1);
    EXPECT_EQ(out.kind, DecodeOutput::Kind::MediaFoundation);
    EXPECT_TRUE(decoder.output_changed);
    decoder.output_changed = false;
    decode_access_unit(decoder, kUnit, 2);
    EXPECT_FALSE(decoder.output_changed);
}

TEST(DecodeAccessUnit, AMisbehavingDecoderCannotHoldTheDrainForEver) {
    for (auto event :
         {DecoderScript::Event::StreamChange, DecoderScript::Event::NoSample, DecoderScript::Event::ExtraPicture}) {
        auto script = std::make_shared<DecoderScript>();
        script->stuck = event;
        auto decoder = fake_decoder(script);
        DecodeOutput out = decode_access_unit(decoder, kUnit, 1);
        ASSERT_EQ(out.kind, DecodeOutput::Kind::Failed);
        EXPECT_EQ(out.error->message(), "ProcessOutput");
    }
}

TEST(DecodeAccessUnit, InputFailuresCarryTheirContext) {
    auto script = std::make_shared<DecoderScript>();
    script->fail_inputs = 1;
    auto decoder = fake_decoder(script);
    DecodeOutput out = decode_access_unit(decoder, kUnit, 1);
    ASSERT_EQ(out.kind, DecodeOutput::Kind::Failed);
    EXPECT_EQ(out.error->full(), "ProcessInput: scripted failure");
}

// Refuses chosen inputs of a real decoder once, as a decoder with pending output does.
class RefusingTransform final : public DecoderTransform {
public:
    RefusingTransform(std::unique_ptr<DecoderTransform> inner, std::vector<int64_t> refuse)
        : inner_(std::move(inner)), refuse_(std::move(refuse)) {}
    Result<DecoderInputStatus> process_input(std::span<const uint8_t> unit, int64_t time) override {
        if (std::erase(refuse_, time) > 0) return DecoderInputStatus::NotAccepting;
        return inner_->process_input(unit, time);
    }
    Result<DecoderOutputEvent> process_output() override { return inner_->process_output(); }
    void flush() override { inner_->flush(); }
    bool hardware() const override { return inner_->hardware(); }

private:
    std::unique_ptr<DecoderTransform> inner_;
    std::vector<int64_t> refuse_;
};

class RealStreamTest : public ::testing::TestWithParam<VideoCodec> {
protected:
    bool hevc() const { return GetParam() == VideoCodec::Hevc; }
    std::vector<testing::EncodedAccessUnit> encode(uint32_t width, uint32_t height, uint32_t frames,
                                                   uint32_t keyframe_interval = 0) {
        testing::TestStreamShape shape;
        shape.codec = GetParam();
        shape.width = width;
        shape.height = height;
        shape.frames = frames;
        shape.keyframe_interval = keyframe_interval;
        auto units = testing::encode_test_stream(shape);
        EXPECT_TRUE(units) << units.error().full();
        return units ? std::move(*units) : std::vector<testing::EncodedAccessUnit>{};
    }
    VideoDecoder open(std::vector<int64_t> refuse = {}) {
        DecoderSetup setup;
        setup.codec = GetParam();
        setup.allow_hardware = false;
        auto transform = open_ffmpeg_decoder(setup);
        EXPECT_TRUE(transform) << transform.error().full();
        std::unique_ptr<DecoderTransform> inner = std::move(*transform);
        if (!refuse.empty()) inner = std::make_unique<RefusingTransform>(std::move(inner), std::move(refuse));
        return VideoDecoder{make_libav_decoder(std::move(inner), 60), "real", false};
    }
};

TEST_P(RealStreamTest, EveryUnitGivesItsOwnPictureAtOnce) {
    const auto units = encode(320, 240, 8);
    ASSERT_EQ(units.size(), 8u);
    EXPECT_TRUE(units[0].keyframe);
    auto decoder = open();
    for (uint32_t i = 0; i < units.size(); ++i) {
        const uint32_t id = 1000 + i;
        DecodeOutput out = decode_access_unit(decoder, units[i].data, id);
        ASSERT_EQ(out.kind, DecodeOutput::Kind::MediaFoundation) << i << (out.error ? out.error->full() : "");
        const DecodedPicture& picture = *out.picture;
        EXPECT_EQ(picture.sample_time, sample_time_of(id));
        EXPECT_EQ(picture.layout, PictureLayout::I420);
        EXPECT_GE(picture.width, 320u);
        EXPECT_GE(picture.height, 240u);
        // The moving block is white, the luma ramp's left edge is dark.
        const uint32_t bx = i * 7 % (320 - 40) + 20;
        const uint32_t by = i * 3 % (240 - 40) + 20;
        EXPECT_NEAR(picture.planes[0][static_cast<size_t>(by) * picture.strides[0] + bx], 235, 12) << i;
    }
    EXPECT_FALSE(decoder.output_changed);
}

TEST_P(RealStreamTest, ASizeChangeMidStreamSetsOutputChangedOnce) {
    auto first = encode(320, 240, 4);
    const auto second = encode(640, 360, 4);
    auto decoder = open();
    uint32_t id = 1;
    std::vector<uint32_t> changed_at;
    first.insert(first.end(), second.begin(), second.end());
    for (const auto& unit : first) {
        DecodeOutput out = decode_access_unit(decoder, unit.data, id);
        ASSERT_TRUE(out.has_picture()) << id;
        EXPECT_EQ(out.picture->sample_time, sample_time_of(id));
        if (decoder.output_changed) changed_at.push_back(id);
        decoder.output_changed = false;
        EXPECT_EQ(out.picture->width >= 640, id >= 5) << id;
        ++id;
    }
    EXPECT_EQ(changed_at, (std::vector<uint32_t>{5}));
}

TEST_P(RealStreamTest, AForcedNotAcceptingStillDecodesTheUnit) {
    const auto units = encode(320, 240, 6);
    auto decoder = open({sample_time_of(3), sample_time_of(4)});
    for (uint32_t i = 0; i < units.size(); ++i) {
        DecodeOutput out = decode_access_unit(decoder, units[i].data, i);
        ASSERT_EQ(out.kind, DecodeOutput::Kind::MediaFoundation) << i;
        EXPECT_EQ(out.picture->sample_time, sample_time_of(i));
    }
}

TEST_P(RealStreamTest, AfterAFlushTheNextKeyframeDecodes) {
    const auto units = encode(320, 240, 10, 5);
    ASSERT_TRUE(units[5].keyframe);
    auto decoder = open();
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(decode_access_unit(decoder, units[i].data, i).has_picture());
    flush_decoder(decoder);
    for (uint32_t i = 5; i < 10; ++i) {
        DecodeOutput out = decode_access_unit(decoder, units[i].data, i);
        ASSERT_EQ(out.kind, DecodeOutput::Kind::MediaFoundation) << i << (out.error ? out.error->full() : "");
        EXPECT_EQ(out.picture->sample_time, sample_time_of(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealStreamTest, ::testing::Values(VideoCodec::H264, VideoCodec::Hevc),
                         [](const ::testing::TestParamInfo<VideoCodec>& codec) {
                             return codec.param == VideoCodec::Hevc ? "Hevc" : "H264";
                         });

// Damaged HEVC streams (about one bit in 200 flipped) that deadlocked libavcodec's HEVC
// decoder with eight slice threads on one run or another decode to their end with the
// viewer's own settings. A decode that hangs is left on its thread and fails the test.
TEST(DamagedHevc, EveryDamagedStreamDecodesToItsEnd) {
    testing::TestStreamShape shape;
    shape.codec = VideoCodec::Hevc;
    shape.width = 1920;
    shape.height = 1080;
    shape.frames = 60;
    shape.keyframe_interval = 30;
    shape.kbps = 25'000;
    shape.noisy = true;
    const auto clean = testing::encode_test_stream(shape);
    ASSERT_TRUE(clean) << clean.error().full();
    struct Done {
        std::mutex mutex;  // guards finished
        std::condition_variable changed;
        uint32_t finished = 0;
    };
    auto done = std::make_shared<Done>();
    constexpr uint32_t kSeeds = 16;
    std::thread decoding([done, clean = *clean] {
        for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
            auto damaged = clean;
            testing::flip_bits(damaged, seed, 200);
            DecoderSetup setup;
            setup.codec = VideoCodec::Hevc;
            setup.allow_hardware = false;
            auto transform = open_ffmpeg_decoder(setup);
            if (!transform) return;
            VideoDecoder decoder{make_libav_decoder(std::move(*transform), 60), "real", false};
            for (uint32_t i = 0; i < damaged.size(); ++i) (void)decode_access_unit(decoder, damaged[i].data, i);
            std::lock_guard lock(done->mutex);
            done->finished = seed;
            done->changed.notify_all();
        }
    });
    std::unique_lock lock(done->mutex);
    const bool all = done->changed.wait_for(lock, std::chrono::seconds(120), [&] { return done->finished == kSeeds; });
    const uint32_t finished = done->finished;
    lock.unlock();
    if (all) {
        decoding.join();
    } else {
        decoding.detach();
    }
    EXPECT_TRUE(all) << "the decoder hung on the stream of seed " << finished + 1;
}

}  // namespace
}  // namespace vesko
