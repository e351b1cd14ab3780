// The picture size an access unit's SPS declares, read before the decoder sees it, against
// real encoder streams and hand-written parameter sets.
#include "core/viewer/declared_size.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/testing/test_streams.h"
#include "viewer/tests/support/h264_writer.h"
#include "viewer/tests/support/hevc_writer.h"

namespace vesko {
namespace {

Bytes h264_sps(uint32_t width, uint32_t height, bool frame_mbs_only = true) {
    return testing::write_h264_sps(width, height, frame_mbs_only);
}

Bytes hevc_sps(uint32_t width, uint32_t height) {
    testing::WrittenSps sps;
    sps.width = width;
    sps.height = height;
    return testing::write_sps(sps);
}

// An IDR slice's first bytes after the parameter set, as a keyframe carries them.
Bytes with_slice(Bytes unit, VideoCodec codec) {
    const Bytes slice =
        codec == VideoCodec::H264 ? Bytes{0, 0, 0, 1, 0x65, 0x88, 0x84} : Bytes{0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x06};
    unit.insert(unit.end(), slice.begin(), slice.end());
    return unit;
}

TEST(DeclaredSize, RealStreamsDeclareTheirCodedSize) {
    struct Case {
        VideoCodec codec;
        uint32_t width, height;
        DeclaredSize coded;
    };
    const Case cases[] = {
        {VideoCodec::H264, 320, 240, {320, 240}},   {VideoCodec::H264, 1920, 1080, {1920, 1088}},
        {VideoCodec::Hevc, 320, 240, {320, 240}},   {VideoCodec::Hevc, 1920, 1080, {1920, 1088}},
        {VideoCodec::Hevc, 1366, 768, {1376, 768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                     std::string(codec_label(c.codec)));
        testing::TestStreamShape shape;
        shape.codec = c.codec;
        shape.width = c.width;
        shape.height = c.height;
        shape.frames = 2;
        auto units = testing::encode_test_stream(shape);
        ASSERT_TRUE(units) << units.error().full();
        auto declared = declared_picture_size(c.codec, (*units)[0].data);
        ASSERT_TRUE(declared) << declared.error().full();
        EXPECT_EQ(*declared, c.coded);
        // The frame after the keyframe carries no SPS.
        auto none = declared_picture_size(c.codec, (*units)[1].data);
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, std::nullopt);
        EXPECT_TRUE(check_declared_size(c.codec, (*units)[0].data, c.width, c.height));
        EXPECT_FALSE(check_declared_size(c.codec, (*units)[0].data, c.width / 2, c.height / 2));
    }
}

TEST(DeclaredSize, APictureBeyondTheAnnouncedSizeAndItsSlackIsRefused) {
    struct Case {
        VideoCodec codec;
        Bytes unit;
        bool fits;  // announced 1920x1080
    };
    const Case cases[] = {
        {VideoCodec::H264, with_slice(h264_sps(14400, 14400), VideoCodec::H264), false},
        {VideoCodec::Hevc, with_slice(hevc_sps(14400, 14400), VideoCodec::Hevc), false},
        {VideoCodec::H264, h264_sps(1920, 1088), true},
        {VideoCodec::H264, h264_sps(1920 + 64, 1080 + 64 - 8), true},
        {VideoCodec::H264, h264_sps(1920 + 80, 1088), false},
        {VideoCodec::H264, h264_sps(1920, 1152 + 16, false), false},  // field coding doubles the height
        {VideoCodec::Hevc, hevc_sps(1920 + 64, 1080 + 64), true},
        {VideoCodec::Hevc, hevc_sps(1920, 1080 + 72), false},
        {VideoCodec::Hevc, hevc_sps(14400, 720), false},
    };
    for (const Case& c : cases) {
        const Status checked = check_declared_size(c.codec, c.unit, 1920, 1080);
        EXPECT_EQ(checked.has_value(), c.fits) << (checked ? "fits" : checked.error().full());
    }
    const Status refused = check_declared_size(VideoCodec::H264, cases[0].unit, 1920, 1080);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "the stream's SPS declares 14400x14400, larger than the announced 1920x1080");
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidData);
}

TEST(DeclaredSize, AnSpsCutShortBeforeItsSizeIsAnError) {
    for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc}) {
        Bytes sps = codec == VideoCodec::H264 ? h264_sps(1920, 1088) : hevc_sps(1920, 1080);
        sps.resize(codec == VideoCodec::H264 ? 8 : 12);
        const Status checked = check_declared_size(codec, sps, 1920, 1080);
        ASSERT_FALSE(checked) << codec_label(codec);
        EXPECT_EQ(checked.error().full().rfind("SPS: ", 0), 0u) << checked.error().full();
    }
}

}  // namespace
}  // namespace vesko
