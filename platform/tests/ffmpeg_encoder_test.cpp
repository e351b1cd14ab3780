// The libavcodec encoders: which candidates a machine offers, and the event protocol the
// transform wraps around libavcodec's send and receive calls.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "platform/linux/ffmpeg_encoder.h"

using namespace vesko;

namespace {

class FakeSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("vesko-sysfs-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void write(const std::filesystem::path& relative, const std::string& text) {
        std::filesystem::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text;
    }

    std::filesystem::path root_;
};

TEST_F(FakeSysfs, FindsRenderNodesInOrderAndTheNvidiaDriver) {
    write("sys/class/drm/renderD129/device/vendor", "0x1002\n");
    write("sys/class/drm/renderD128/device/vendor", "0x8086\n");
    write("sys/class/drm/renderD130/device/vendor", "garbage\n");
    write("sys/class/drm/card0/device/vendor", "0x8086\n");
    write("sys/class/drm/renderDx/device/vendor", "0x8086\n");
    write("proc/driver/nvidia/version", "NVRM version\n");

    const EncoderDevices devices = scan_encoder_devices(root_ / "sys", root_ / "proc");
    EXPECT_TRUE(devices.nvidia);
    ASSERT_EQ(devices.render_nodes.size(), 3u);
    EXPECT_EQ(devices.render_nodes[0].path, "/dev/dri/renderD128");
    EXPECT_EQ(devices.render_nodes[0].vendor_id, 0x8086u);
    EXPECT_EQ(devices.render_nodes[1].path, "/dev/dri/renderD129");
    EXPECT_EQ(devices.render_nodes[1].vendor_id, 0x1002u);
    EXPECT_EQ(devices.render_nodes[2].vendor_id, 0u);

    const EncoderDevices nothing = scan_encoder_devices(root_ / "none", root_ / "none");
    EXPECT_FALSE(nothing.nvidia);
    EXPECT_TRUE(nothing.render_nodes.empty());
}

std::vector<std::pair<std::string, std::string>> describe(const std::vector<std::shared_ptr<EncoderCandidate>>& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& candidate : list) out.emplace_back(candidate->friendly_name(), candidate->hardware_vendor_id());
    return out;
}

TEST(FfmpegCandidates, HardwareFirstSoftwareLast) {
    EncoderDevices devices;
    devices.nvidia = true;
    devices.render_nodes = {{"/dev/dri/renderD128", 0x8086}, {"/dev/dri/renderD129", 0x1002}};
    using Rows = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(describe(ffmpeg_encoder_candidates(VideoCodec::H264, devices)),
              (Rows{{"h264_nvenc", "VEN_10DE"},
                    {"h264_qsv", "VEN_8086"},
                    {"h264_vaapi (/dev/dri/renderD128)", "VEN_8086"},
                    {"h264_vaapi (/dev/dri/renderD129)", "VEN_1002"},
                    {"libx264", ""}}));
    const auto h264 = ffmpeg_encoder_candidates(VideoCodec::H264, devices);
    for (size_t i = 0; i < h264.size(); ++i) {
        EXPECT_EQ(h264[i]->hardware(), i + 1 < h264.size()) << h264[i]->friendly_name();
    }
    EXPECT_EQ(describe(ffmpeg_encoder_candidates(VideoCodec::Hevc, EncoderDevices{})), (Rows{{"libx265", ""}}));
    // Quick Sync only with an Intel device.
    devices.nvidia = false;
    devices.render_nodes = {{"/dev/dri/renderD128", 0x1002}};
    EXPECT_EQ(describe(ffmpeg_encoder_candidates(VideoCodec::Hevc, devices)),
              (Rows{{"hevc_vaapi (/dev/dri/renderD128)", "VEN_1002"}, {"libx265", ""}}));
}

constexpr uint32_t kWidth = 160;
constexpr uint32_t kHeight = 96;

struct Planes {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(size_t{kWidth} * kHeight * 3 / 2, 100);
};

Nv12Picture picture_of(const std::shared_ptr<Planes>& planes) {
    Nv12Picture picture;
    picture.y = planes->bytes.data();
    picture.uv = planes->bytes.data() + size_t{kWidth} * kHeight;
    picture.y_stride = kWidth;
    picture.uv_stride = kWidth;
    picture.width = kWidth;
    picture.height = kHeight;
    picture.lease = planes;
    return picture;
}

MediaType type_of(MediaSubtype subtype) {
    MediaType type;
    type.subtype = subtype;
    type.width = kWidth;
    type.height = kHeight;
    type.fps_num = 30;
    type.avg_bitrate = 1'000'000;
    return type;
}

// libx264 driven by hand, one event at a time, on the test's thread.
class X264Transform : public ::testing::Test {
protected:
    void SetUp() override {
        auto candidates = ffmpeg_encoder_candidates(VideoCodec::H264, EncoderDevices{});
        ASSERT_EQ(candidates.size(), 1u);
        auto activated = candidates[0]->activate();
        ASSERT_TRUE(activated);
        transform_ = *activated;
        ASSERT_TRUE(transform_->codec_api()->set_value(CodecProperty::LowLatencyMode, 1));
        ASSERT_TRUE(transform_->codec_api()->set_value(CodecProperty::BPictureCount, 0));
        ASSERT_TRUE(transform_->set_output_type(type_of(MediaSubtype::H264)));
        ASSERT_TRUE(transform_->set_input_type(type_of(MediaSubtype::Nv12)));
    }
    void TearDown() override {
        if (transform_) transform_->shutdown();
    }

    TransformEvent next() {
        auto event = transform_->next_event();
        EXPECT_TRUE(event);
        return event ? *event : TransformEvent{0};
    }

    InputSample sample(int64_t time, const std::shared_ptr<Planes>& planes) {
        return InputSample{picture_of(planes), time, 333'333};
    }

    std::shared_ptr<EncoderTransform> transform_;
};

TEST_F(X264Transform, InputFollowsRequestsAndOutputFollowsInput) {
    auto planes = std::make_shared<Planes>();
    EXPECT_EQ(transform_->process_input(sample(1, planes)).error().message(), "encoder is not streaming");
    ASSERT_TRUE(transform_->send_message(TransformMessage::BeginStreaming));
    ASSERT_TRUE(transform_->send_message(TransformMessage::StartOfStream));
    ASSERT_EQ(next(), TransformEvent::NeedInput);

    ASSERT_TRUE(transform_->codec_api()->set_value(CodecProperty::ForceKeyFrame, 1));
    ASSERT_TRUE(transform_->process_input(sample(1000, planes)));
    EXPECT_EQ(transform_->process_input(sample(2000, planes)).error().message(), "input without a request");
    // The picture left the queue: a new request comes before its output.
    ASSERT_EQ(next(), TransformEvent::NeedInput);
    ASSERT_EQ(next(), TransformEvent::HaveOutput);
    auto output = transform_->process_output();
    ASSERT_TRUE(output && output->has_value());
    EXPECT_EQ((*output)->time, 1000);
    EXPECT_TRUE((*output)->clean_point);
    EXPECT_FALSE((*output)->data.empty());
    auto nothing = transform_->process_output();
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(nothing->has_value());
    EXPECT_EQ(planes.use_count(), 1) << "the picture's lease is returned once it is encoded";

    ASSERT_TRUE(transform_->process_input(sample(2000, planes)));
    ASSERT_EQ(next(), TransformEvent::NeedInput);
    ASSERT_EQ(next(), TransformEvent::HaveOutput);
    output = transform_->process_output();
    ASSERT_TRUE(output && output->has_value());
    EXPECT_EQ((*output)->time, 2000);
    EXPECT_FALSE((*output)->clean_point);
}

TEST_F(X264Transform, PicturesThatDoNotFitAreRefused) {
    ASSERT_TRUE(transform_->send_message(TransformMessage::StartOfStream));
    ASSERT_EQ(next(), TransformEvent::NeedInput);
    auto planes = std::make_shared<Planes>();
    struct Case {
        const char* label;
        Nv12Picture picture;
        std::string error;
    };
    Nv12Picture larger = picture_of(planes), narrow = picture_of(planes), empty = picture_of(planes);
    larger.width = kWidth * 2;
    narrow.uv_stride = kWidth - 2;
    empty.uv = nullptr;
    const std::vector<Case> cases = {
        {"size", larger, "picture 320x96 does not match the input size 160x96"},
        {"stride", narrow, "picture strides 160 and 158 do not fit its width 160"},
        {"planes", empty, "picture without planes"},
    };
    for (const Case& c : cases) {
        const Status status = transform_->process_input(InputSample{c.picture, 1, 1});
        ASSERT_FALSE(status) << c.label;
        EXPECT_EQ(status.error().message(), c.error) << c.label;
    }
    // None of them used the request.
    EXPECT_TRUE(transform_->process_input(sample(1, planes)));
}

TEST_F(X264Transform, DrainDeliversEverythingThenCompletes) {
    ASSERT_TRUE(transform_->send_message(TransformMessage::StartOfStream));
    ASSERT_EQ(next(), TransformEvent::NeedInput);
    auto planes = std::make_shared<Planes>();
    ASSERT_TRUE(transform_->process_input(sample(10, planes)));
    ASSERT_TRUE(transform_->send_message(TransformMessage::EndOfStream));
    ASSERT_TRUE(transform_->send_message(TransformMessage::Drain));
    // No new request once the stream has ended.
    ASSERT_EQ(next(), TransformEvent::HaveOutput);
    ASSERT_EQ(next(), TransformEvent::DrainComplete);
    auto output = transform_->process_output();
    ASSERT_TRUE(output && output->has_value());
    EXPECT_EQ((*output)->time, 10);
    EXPECT_EQ(transform_->process_input(sample(20, planes)).error().message(), "encoder input has ended");

    transform_->shutdown();
    EXPECT_FALSE(transform_->next_event());
}

TEST_F(X264Transform, SettingsThatCannotChangeWhileStreamingAreRefused) {
    CodecSettings& codec_api = *transform_->codec_api();
    EXPECT_EQ(codec_api.set_value(CodecProperty::RateControlMode, 2).error().message(),
              "rate control mode 2 is not supported");
    ASSERT_TRUE(transform_->send_message(TransformMessage::BeginStreaming));
    EXPECT_EQ(codec_api.set_value(CodecProperty::BPictureCount, 2).error().message(),
              "BPictureCount cannot change while streaming");
    EXPECT_TRUE(codec_api.set_value(CodecProperty::BPictureCount, 0));
    EXPECT_TRUE(codec_api.set_value(CodecProperty::MeanBitRate, 500'000));
    EXPECT_EQ(codec_api.get_value(CodecProperty::MeanBitRate).value(), 500'000u);
    EXPECT_FALSE(codec_api.get_value(CodecProperty::GopSize));
}

}  // namespace
