// The encoder with the real software codecs: what goes in comes back out of a decoder,
// keyframes come when asked for and carry their parameter sets, bitrate changes take hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "host/encoder.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "platform/linux/ffmpeg_handles.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

// Only the software encoder of one codec, whatever hardware the machine has: with both
// offered, a wish for HEVC would open libx264.
std::unique_ptr<EncoderEnumerator> software_encoders(VideoCodec only) {
    return only_encoders(only, ffmpeg_encoder_candidates(only, EncoderDevices{}));
}

// A test picture: NV12 planes with padded rows, so the strides are not the width.
struct TestPicture {
    uint32_t width, height, stride;
    std::vector<uint8_t> y, uv;
};

// A screen-like scene: a soft gradient, a grid of sharp text-like marks and a bright
// block that moves by 8 pixels per frame; with noise, a scene that never compresses to nothing.
std::shared_ptr<TestPicture> make_picture(uint32_t width, uint32_t height, uint32_t frame, bool noisy) {
    auto picture = std::make_shared<TestPicture>();
    picture->width = width;
    picture->height = height;
    picture->stride = width + 32;
    picture->y.assign(size_t{picture->stride} * height, 0);
    picture->uv.assign(size_t{picture->stride} * height / 2, 0);
    uint32_t seed = 12345 + frame * 7919;
    auto noise = [&] {
        seed = seed * 1103515245 + 12345;
        return static_cast<int>((seed >> 16) & 0x3F) - 32;
    };
    const uint32_t block_x = (frame * 8) % (width - 64);
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t x = 0; x < width; ++x) {
            int value = 40 + static_cast<int>((x + row) * 150 / (width + height));
            if ((x / 4 + row / 6) % 5 == 0 && (row % 24) < 12) value = 200;
            if (x >= block_x && x < block_x + 64 && row >= height / 3 && row < height / 3 + 64) value = 230;
            if (noisy) value += noise();
            picture->y[size_t{row} * picture->stride + x] = static_cast<uint8_t>(std::clamp(value, 16, 235));
        }
    }
    for (uint32_t row = 0; row < height / 2; ++row) {
        for (uint32_t x = 0; x < width / 2; ++x) {
            uint8_t* pair = &picture->uv[size_t{row} * picture->stride + 2 * x];
            pair[0] = static_cast<uint8_t>(96 + (x * 64) / (width / 2));
            pair[1] = static_cast<uint8_t>(160 - (row * 64) / (height / 2));
        }
    }
    return picture;
}

Nv12Picture view(const std::shared_ptr<TestPicture>& picture) {
    Nv12Picture view;
    view.y = picture->y.data();
    view.uv = picture->uv.data();
    view.y_stride = picture->stride;
    view.uv_stride = picture->stride;
    view.width = picture->width;
    view.height = picture->height;
    view.lease = picture;
    return view;
}

class FrameCollector {
public:
    FrameSink sink() {
        return [this](EncodedFrame frame) {
            std::lock_guard lock(mutex_);
            frames_.push_back(std::move(frame));
            arrived_.notify_all();
        };
    }
    bool wait_for(size_t count, std::chrono::milliseconds timeout) {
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

struct CodecCase {
    const char* label;
    VideoCodec codec;
    const char* encoder;
    const char* decoder;
};

class SoftwareCodec : public ::testing::TestWithParam<CodecCase> {
protected:
    static constexpr uint32_t kWidth = 640;
    static constexpr uint32_t kHeight = 360;
    static constexpr uint32_t kFps = 30;
    static constexpr uint64_t kFirstCaptureUs = 5'000'000;

    Result<VideoEncoder> open(uint32_t kbps) {
        return open_video_encoder(*encoders_, 0x10DE, kWidth, kHeight, kFps, kbps, GetParam().codec,
                                  make_frame_id_counter(), collector_.sink(), stats_);
    }

    // Submits frames first..first+count-1 and waits until each has come out.
    void encode(VideoEncoder& encoder, uint32_t first, uint32_t count, bool noisy) {
        for (uint32_t i = first; i < first + count; ++i) {
            ASSERT_TRUE(encoder.wait_for_credit(10s)) << "no input credit for frame " << i;
            auto picture = make_picture(kWidth, kHeight, i, noisy);
            sources_.push_back(picture);
            ASSERT_TRUE(encoder.shared->submit(view(picture), kFirstCaptureUs + uint64_t{i} * 1'000'000 / kFps));
        }
        ASSERT_TRUE(collector_.wait_for(first + count, 20s)) << "frames out: " << collector_.frames().size();
    }

    std::unique_ptr<EncoderEnumerator> encoders_ = software_encoders(GetParam().codec);
    FrameCollector collector_;
    std::shared_ptr<EncoderStats> stats_ = std::make_shared<EncoderStats>();
    std::vector<std::shared_ptr<TestPicture>> sources_;
};

// Decodes the access units one by one, each as one packet.
std::vector<ffmpeg::FramePtr> decode(const char* decoder_name, const std::vector<EncodedFrame>& frames) {
    std::vector<ffmpeg::FramePtr> pictures;
    const AVCodec* decoder = avcodec_find_decoder_by_name(decoder_name);
    EXPECT_NE(decoder, nullptr);
    if (decoder == nullptr) return pictures;
    ffmpeg::ContextPtr context(avcodec_alloc_context3(decoder));
    context->thread_count = 1;
    EXPECT_EQ(avcodec_open2(context.get(), decoder, nullptr), 0);
    AVPacket* packet = av_packet_alloc();
    auto take = [&] {
        for (;;) {
            AVFrame* frame = av_frame_alloc();
            if (avcodec_receive_frame(context.get(), frame) != 0) {
                av_frame_free(&frame);
                return;
            }
            pictures.emplace_back(frame);
        }
    };
    for (const EncodedFrame& frame : frames) {
        packet->data = const_cast<uint8_t*>(frame.data.data());
        packet->size = static_cast<int>(frame.data.size());
        EXPECT_EQ(avcodec_send_packet(context.get(), packet), 0);
        take();
    }
    avcodec_send_packet(context.get(), nullptr);
    take();
    av_packet_free(&packet);
    return pictures;
}

double psnr(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, uint32_t width, uint32_t height,
            uint32_t b_step) {
    double squared = 0;
    for (uint32_t row = 0; row < height; ++row) {
        for (uint32_t x = 0; x < width; ++x) {
            const double d = double(a[size_t{row} * a_stride + x]) - double(b[size_t{row} * b_stride + x * b_step]);
            squared += d * d;
        }
    }
    const double mse = squared / (double(width) * height);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool contains(const std::vector<uint8_t>& types, std::initializer_list<uint8_t> wanted) {
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](uint8_t type) { return std::find(types.begin(), types.end(), type) != types.end(); });
}

bool is_idr(const std::vector<uint8_t>& types, VideoCodec codec) {
    return std::any_of(types.begin(), types.end(), [&](uint8_t type) {
        return codec == VideoCodec::Hevc ? (type == 19 || type == 20) : type == 5;
    });
}

bool has_parameter_sets(const std::vector<uint8_t>& types, VideoCodec codec) {
    return codec == VideoCodec::Hevc ? contains(types, {32, 33, 34}) : contains(types, {7, 8});
}

// Average bytes per frame of frames [from, to).
double mean_size(const std::vector<EncodedFrame>& frames, size_t from, size_t to) {
    double total = 0;
    for (size_t i = from; i < to; ++i) total += double(frames[i].data.size());
    return total / double(to - from);
}

// Pictures decoded from the stream look like the ones that went in: every frame's luma
// and both chroma planes above 30 dB PSNR at 12 Mbit/s for 640x360. (The first keyframe is
// the hardest: the one-frame rate buffer caps it at one frame interval's worth of bits.)
TEST_P(SoftwareCodec, DecodedPicturesMatchTheSource) {
    constexpr uint32_t kFrames = 30;
    auto encoder = open(12000);
    ASSERT_TRUE(encoder) << fmt::format("{:#}", encoder.error());
    EXPECT_EQ(encoder->name, GetParam().encoder);
    EXPECT_EQ(encoder->codec, GetParam().codec);
    encode(*encoder, 0, kFrames, false);
    encoder_shutdown(std::move(*encoder));

    const auto frames = collector_.frames();
    ASSERT_EQ(frames.size(), kFrames);
    for (uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(frames[i].frame_id, i + 1);
        EXPECT_EQ(frames[i].timestamp_us, kFirstCaptureUs + uint64_t{i} * 1'000'000 / kFps);
    }
    const auto pictures = decode(GetParam().decoder, frames);
    ASSERT_EQ(pictures.size(), kFrames);
    double worst = 99;
    for (uint32_t i = 0; i < kFrames; ++i) {
        const AVFrame& out = *pictures[i];
        ASSERT_EQ(out.width, int(kWidth));
        ASSERT_EQ(out.height, int(kHeight));
        ASSERT_EQ(out.format, AV_PIX_FMT_YUV420P);
        const TestPicture& in = *sources_[i];
        const uint32_t half_w = kWidth / 2, half_h = kHeight / 2;
        const auto [y_stride, u_stride, v_stride] =
            std::array{static_cast<uint32_t>(out.linesize[0]), static_cast<uint32_t>(out.linesize[1]),
                       static_cast<uint32_t>(out.linesize[2])};
        const double luma = psnr(out.data[0], y_stride, in.y.data(), in.stride, kWidth, kHeight, 1);
        const double cb = psnr(out.data[1], u_stride, in.uv.data(), in.stride, half_w, half_h, 2);
        const double cr = psnr(out.data[2], v_stride, in.uv.data() + 1, in.stride, half_w, half_h, 2);
        worst = std::min({worst, luma, cb, cr});
    }
    EXPECT_GT(worst, 30.0);
    EXPECT_EQ(stats_->frames.load(), kFrames);
    EXPECT_EQ(stats_->keyframes.load(), 1u);
}

// The first frame and a requested one are IDR pictures preceded by the parameter sets;
// the frames between them are not keyframes.
TEST_P(SoftwareCodec, RequestedKeyframeIsAnIdrWithParameterSets) {
    const VideoCodec codec = GetParam().codec;
    auto encoder = open(3000);
    ASSERT_TRUE(encoder) << fmt::format("{:#}", encoder.error());
    encode(*encoder, 0, 10, false);
    encoder->request_keyframe();
    encode(*encoder, 10, 5, false);
    encoder_shutdown(std::move(*encoder));

    const auto frames = collector_.frames();
    ASSERT_EQ(frames.size(), 15u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto types = annexb_nal_types(frames[i].data, codec);
        const bool wanted_key = i == 0 || i == 10;
        EXPECT_EQ(frames[i].keyframe, wanted_key) << "frame " << i;
        EXPECT_EQ(is_idr(types, codec), wanted_key) << "frame " << i;
        EXPECT_EQ(has_parameter_sets(types, codec), wanted_key) << "frame " << i;
        // Annex-B from the first byte: a start code, no length prefix.
        ASSERT_GE(frames[i].data.size(), 4u);
        EXPECT_TRUE(
            (frames[i].data[0] == 0 && frames[i].data[1] == 0 && frames[i].data[2] == 1) ||
            (frames[i].data[0] == 0 && frames[i].data[1] == 0 && frames[i].data[2] == 0 && frames[i].data[3] == 1));
    }
    EXPECT_EQ(stats_->keyframes.load(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Encoders, SoftwareCodec,
                         ::testing::Values(CodecCase{"H264", VideoCodec::H264, "libx264", "h264"},
                                           CodecCase{"HEVC", VideoCodec::Hevc, "libx265", "hevc"}),
                         [](const auto& test) { return std::string(test.param.label); });

// A lower mean bitrate set while streaming shrinks the frames to the new budget. (With a
// buffer of one frame, libx264 stays well below the target even on noise: about half.)
TEST(SoftwareCodecBitrate, H264BitrateChangeTakesEffect) {
    const auto encoders = software_encoders(VideoCodec::H264);
    FrameCollector collector;
    constexpr uint32_t kWidth = 640, kHeight = 360, kFps = 30;
    auto encoder = open_video_encoder(*encoders, 0, kWidth, kHeight, kFps, 2000, VideoCodec::H264,
                                      make_frame_id_counter(), collector.sink(), std::make_shared<EncoderStats>());
    ASSERT_TRUE(encoder) << fmt::format("{:#}", encoder.error());
    std::vector<std::shared_ptr<TestPicture>> keep;
    auto run = [&](uint32_t first, uint32_t count) {
        for (uint32_t i = first; i < first + count; ++i) {
            ASSERT_TRUE(encoder->wait_for_credit(10s));
            auto picture = make_picture(kWidth, kHeight, i, true);
            ASSERT_TRUE(encoder->shared->submit(view(picture), 1'000'000 + uint64_t{i} * 1'000'000 / kFps));
        }
        ASSERT_TRUE(collector.wait_for(first + count, 20s));
    };
    run(0, 60);
    encoder->set_mean_bitrate(bits_per_second(400));
    run(60, 60);
    encoder_shutdown(std::move(*encoder));

    const auto frames = collector.frames();
    ASSERT_EQ(frames.size(), 120u);
    const double before = mean_size(frames, 30, 60);
    const double after = mean_size(frames, 90, 120);
    const double budget_before = 2'000'000.0 / 8 / kFps;
    const double budget_after = 400'000.0 / 8 / kFps;
    EXPECT_GT(before, budget_before * 0.35) << "the noisy scene should use its budget";
    EXPECT_LT(before, budget_before * 1.1);
    EXPECT_LT(after, budget_after * 1.1);
    EXPECT_LT(after, before / 2.5);
}

// libx265 cannot change its rate while streaming: the codec interface says so.
TEST(SoftwareCodecBitrate, HevcRefusesRuntimeBitrateChange) {
    auto candidates = ffmpeg_encoder_candidates(VideoCodec::Hevc, EncoderDevices{});
    ASSERT_EQ(candidates.size(), 1u);
    auto transform = candidates[0]->activate();
    ASSERT_TRUE(transform);
    CodecSettings* codec_api = (*transform)->codec_api();
    ASSERT_NE(codec_api, nullptr);
    configure_encoder(*codec_api, 30, 2000);
    MediaType output = encoder_media_type(MediaSubtype::Hevc, 320, 240, 30);
    ASSERT_TRUE((*transform)->set_output_type(output));
    ASSERT_TRUE((*transform)->set_input_type(encoder_media_type(MediaSubtype::Nv12, 320, 240, 30)));
    ASSERT_TRUE((*transform)->send_message(TransformMessage::BeginStreaming));
    const Status changed = codec_api->set_value(CodecProperty::MeanBitRate, 1'000'000);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().message(), "libx265 cannot change its bitrate while streaming");
    EXPECT_EQ(codec_api->get_value(CodecProperty::MeanBitRate).value(), 2'000'000u);
    (*transform)->shutdown();
}

}  // namespace
