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

// Each of these SPS units declares 14400x14400 as the codec library reads it, while a
// reading that takes the other branch at profile_idc, or keeps an emulation-prevention
// byte, finds a picture of a few macroblocks and lets the unit through.
TEST(DeclaredSize, AnSpsIsReadAsTheCodecLibraryReadsIt) {
    struct Case {
        const char* what;
        Bytes unit;
    };
    // profile_idc 134: pic_order_cnt_type 1 and no chroma fields, as the library reads 134,
    // 135 and 139; read with chroma fields it is 16x32.
    const Bytes without_chroma_fields = {0x00, 0x00, 0x00, 0x01, 0x67, 0x86, 0x00, 0x28, 0xD1,
                                         0xA6, 0x8A, 0x80, 0x0E, 0x10, 0x01, 0xC2, 0x64};
    Bytes profile_135 = without_chroma_fields;
    profile_135[5] = 135;
    Bytes profile_139 = without_chroma_fields;
    profile_139[5] = 139;
    const Case cases[] = {
        {"134 without chroma fields", without_chroma_fields},
        {"135 without chroma fields", profile_135},
        {"139 without chroma fields", profile_139},
        // The withdrawn High 4:4:4 profile, which the library reads with chroma fields;
        // read without them it is 16x64.
        {"144 with chroma fields",
         {0x00, 0x00, 0x00, 0x01, 0x67, 0x90, 0x00, 0x28, 0xAC, 0xEA, 0x00, 0xE1, 0x00, 0x1C, 0x26, 0x40}},
        // profile_idc and the constraint flags 0, so an emulation-prevention byte follows
        // them; kept, it shifts the reading by a byte to 16x32.
        {"emulation prevention after profile_idc 0",
         {0x00, 0x00, 0x00, 0x01, 0x67, 0x00, 0x00, 0x03, 0x10, 0xAA, 0xC0, 0x1C, 0x20, 0x03, 0x84, 0xC8}},
        // Without its emulation-prevention byte this SPS names more than 16 reference
        // frames, which the library refuses; it then reads the escaped bytes and finds
        // 14400x14400, where the unescaped reading found 1792x32.
        {"read again from the escaped bytes", {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x28, 0x64, 0x40, 0x00, 0x00,
                                               0x03, 0x7F, 0xDD, 0xFA, 0x68, 0x00, 0xE1, 0x00, 0x1C, 0x26, 0x40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto declared = declared_picture_size(VideoCodec::H264, c.unit);
        ASSERT_TRUE(declared) << declared.error().full();
        EXPECT_EQ(*declared, (DeclaredSize{14400, 14400}));
        EXPECT_FALSE(check_declared_size(VideoCodec::H264, c.unit, 1920, 1080));
    }
}

// Read again from its escaped bytes, this SPS has a picture order offset with 32 leading
// zero bits, which the library reads as a 63-bit code (and so finds 14400x14400) and this
// reader cannot; the unescaped reading alone finds 16x32.
TEST(DeclaredSize, AnSpsWhoseEscapedBytesCannotBeReadIsRefused) {
    const Bytes unit = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xC0, 0x28, 0xD0, 0x00, 0x00, 0x00,
                        0x03, 0xA8, 0x99, 0xDE, 0x16, 0x80, 0x0E, 0x10, 0x01, 0xC2, 0x64};
    const Status checked = check_declared_size(VideoCodec::H264, unit, 1920, 1080);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().full().rfind("SPS: ", 0), 0u) << checked.error().full();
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
