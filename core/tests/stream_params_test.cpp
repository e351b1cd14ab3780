#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>

#include "core/viewer/stream_params.h"

using namespace vesko;

namespace {

struct Example {
    const char* name;
    Resolution resolution;
    Quality quality;
    uint16_t fps;
    uint32_t custom_mbps;
    std::optional<DisplaySize> native;
    bool hevc_ok;
    // expected
    uint16_t width;
    uint16_t height;
    uint32_t kbps;
    bool hevc;
};

Settings settings_of(const Example& e) {
    Settings s;
    s.resolution = e.resolution;
    s.quality = e.quality;
    s.fps = e.fps;
    s.custom_mbps = e.custom_mbps;
    return s;
}

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

}  // namespace

TEST(StreamParams, WorkedExamples) {
    using R = Resolution;
    using Q = Quality;
    const Example examples[] = {
        {"defaults, display unknown", R::R1440, Q::Ultra, 120, 80, std::nullopt, true, 2560, 1440, 66'355, false},
        {"16:10 display fitted by height", R::R1440, Q::Ultra, 120, 80, DisplaySize{2560, 1600}, true, 2560, 1440,
         59'719, false},
        {"4K Original on 4K", R::R2160, Q::Original, 144, 80, DisplaySize{3840, 2160}, true, 3840, 2160, 358'318, true},
        {"4K box never enlarges 1080p", R::R2160, Q::Original, 144, 80, DisplaySize{1920, 1080}, true, 3840, 2160,
         89'579, false},
        {"estimate raised to the floor", R::R720, Q::Smooth, 30, 80, std::nullopt, true, 1280, 720, 3'000, false},
        {"Native 5K", R::Native, Q::Ultra, 60, 80, DisplaySize{5120, 2880}, true, 0, 0, 132'710, true},
        {"Custom below range", R::R1440, Q::Custom, 120, 1, std::nullopt, true, 2560, 1440, 2'000, false},
        {"Custom above range", R::R1440, Q::Custom, 120, 1'000, std::nullopt, true, 2560, 1440, 400'000, false},
        // 3200 x 1800 is the expected picture only on a display at least that large.
        {"R1800 without HEVC decoding", R::R1800, Q::Ultra, 120, 80, DisplaySize{3840, 2160}, false, 3200, 1800,
         103'680, false},
        {"R1800 with HEVC decoding", R::R1800, Q::Ultra, 120, 80, DisplaySize{3840, 2160}, true, 3200, 1800, 103'680,
         true},
        {"R1800 on the assumed 1440p display", R::R1800, Q::Ultra, 120, 80, std::nullopt, true, 3200, 1800, 66'355,
         false},
        // Edges of the arithmetic.
        {"zero-sized display", R::R1080, Q::Original, 144, 80, DisplaySize{0, 0}, true, 1920, 1080, 3'000, false},
        {"zero-height display", R::R1080, Q::Original, 144, 80, DisplaySize{1920, 0}, true, 1920, 1080, 3'000, false},
        {"estimate above the ceiling", R::Native, Q::Original, 240, 80, DisplaySize{7680, 4320}, true, 0, 0, 400'000,
         true},
        {"estimate beyond 32 bits", R::Native, Q::Original, 65'535, 80, DisplaySize{kU32Max, kU32Max}, true, 0, 0,
         400'000, true},
        {"huge display in a preset box", R::R720, Q::Ultra, 60, 80, DisplaySize{kU32Max, 1}, true, 1280, 720, 3'000,
         false},
        {"zero fps", R::R1440, Q::Ultra, 0, 80, std::nullopt, true, 2560, 1440, 3'000, false},
    };
    for (const auto& e : examples) {
        const StreamParams p = stream_params_from_settings(settings_of(e), "pw", 3, e.native, e.hevc_ok);
        EXPECT_EQ(p.width, e.width) << e.name;
        EXPECT_EQ(p.height, e.height) << e.name;
        EXPECT_EQ(p.bitrate_kbps, e.kbps) << e.name;
        EXPECT_EQ(p.codec == VideoCodec::Hevc, e.hevc) << e.name;
    }
}

TEST(StreamParams, BitrateRuleAlone) {
    Settings s;  // Ultra, 120 fps
    EXPECT_EQ(bitrate_kbps(s, 2304, 1440), 59'719u);
    EXPECT_EQ(bitrate_kbps(s, 0, 0), 3'000u);
    EXPECT_EQ(bitrate_kbps(s, kU32Max, kU32Max), 400'000u);
    s.quality = Quality::Custom;
    s.custom_mbps = 80;
    EXPECT_EQ(bitrate_kbps(s, 0, 0), 80'000u);  // the picture size does not matter
    s.custom_mbps = kU32Max;
    EXPECT_EQ(bitrate_kbps(s, 1, 1), 400'000u);
    s.custom_mbps = 0;
    EXPECT_EQ(bitrate_kbps(s, 1, 1), 2'000u);
}

TEST(StreamParams, ExplicitCodecIgnoresSizeAndDecoder) {
    Settings s;
    s.codec = Codec::Hevc;
    EXPECT_EQ(stream_params_from_settings(s, "", 0, DisplaySize{640, 480}, false).codec, VideoCodec::Hevc);
    s.codec = Codec::H264;
    s.resolution = Resolution::Native;
    EXPECT_EQ(stream_params_from_settings(s, "", 0, DisplaySize{7680, 4320}, true).codec, VideoCodec::H264);
}

TEST(StreamParams, CopiesTheSwitchesAndLeavesViewportEmpty) {
    Settings s;
    s.fps = 90;
    s.audio = false;
    s.clipboard = true;
    s.cursor_in_video = true;
    s.swap_ctrl_cmd = false;
    const StreamParams p = stream_params_from_settings(s, "12\xc3\xa9 34", 7, std::nullopt, true);
    EXPECT_EQ(p.password, "12\xc3\xa9 34");
    EXPECT_EQ(p.display_id, 7u);
    EXPECT_EQ(p.fps, 90);
    EXPECT_FALSE(p.audio);
    EXPECT_TRUE(p.clipboard);
    EXPECT_TRUE(p.cursor_in_video);
    EXPECT_FALSE(p.swap_ctrl_cmd);
    EXPECT_FALSE(p.viewport.has_value());
}

namespace {

// R2160, Original, 144 fps on a 4K display that decodes HEVC: HEVC at 358,318 kbit/s.
SessionParams big_session() {
    SessionParams sp;
    sp.host = "192.168.1.20";
    sp.port = 47800;
    sp.password = "123456";
    sp.settings.resolution = Resolution::R2160;
    sp.settings.quality = Quality::Original;
    sp.settings.fps = 144;
    sp.native_size = DisplaySize{3840, 2160};
    sp.display_id = 2;
    sp.hevc_ok = true;
    return sp;
}

}  // namespace

TEST(StreamParamsForSession, WithoutOverridesEqualsTheSettingsRule) {
    const SessionParams sp = big_session();
    const StreamParams p = stream_params_for_session(sp, false);
    EXPECT_EQ(p, stream_params_from_settings(sp.settings, sp.password, sp.display_id, sp.native_size, sp.hevc_ok));
    EXPECT_EQ(p.bitrate_kbps, 358'318u);
    EXPECT_EQ(p.codec, VideoCodec::Hevc);
    EXPECT_EQ(p.password, "123456");
    EXPECT_EQ(p.display_id, 2u);
}

TEST(StreamParamsForSession, ExactSizeDecidesAutoCodecButNotBitrate) {
    SessionParams sp = big_session();
    sp.exact_size = VideoSize{1920, 1080};
    StreamParams p = stream_params_for_session(sp, false);
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
    EXPECT_EQ(p.codec, VideoCodec::H264);
    EXPECT_EQ(p.bitrate_kbps, 358'318u);

    struct Case {
        VideoSize size;
        bool hevc_ok;
        bool hevc;
    };
    const Case cases[] = {
        {{2560, 1600}, true, false},  // exactly 4,096,000 pixels is not more
        {{2561, 1600}, true, true},   {{2561, 1600}, false, false},
        {{65535, 65535}, true, true},  // the product needs more than 32 bits
        {{0, 0}, true, false},
    };
    for (const auto& c : cases) {
        sp.exact_size = c.size;
        sp.hevc_ok = c.hevc_ok;
        p = stream_params_for_session(sp, false);
        EXPECT_EQ(p.codec == VideoCodec::Hevc, c.hevc) << c.size.width << "x" << c.size.height;
        EXPECT_EQ(p.width, c.size.width);
        EXPECT_EQ(p.height, c.size.height);
    }

    // A codec chosen by name is left alone.
    sp.settings.codec = Codec::Hevc;
    sp.exact_size = VideoSize{640, 480};
    EXPECT_EQ(stream_params_for_session(sp, false).codec, VideoCodec::Hevc);
}

TEST(StreamParamsForSession, BitrateOverrideIsSentUnchanged) {
    SessionParams sp = big_session();
    for (uint32_t kbps : {500'000u, 1u, 0u, kU32Max}) {
        sp.bitrate_override = kbps;
        EXPECT_EQ(stream_params_for_session(sp, false).bitrate_kbps, kbps);
    }
}

TEST(StreamParamsForSession, GameModeDrawsThePointerIntoThePicture) {
    SessionParams sp = big_session();
    sp.settings.cursor_in_video = false;
    EXPECT_FALSE(stream_params_for_session(sp, false).cursor_in_video);
    EXPECT_TRUE(stream_params_for_session(sp, true).cursor_in_video);
    sp.settings.cursor_in_video = true;
    EXPECT_TRUE(stream_params_for_session(sp, false).cursor_in_video);
}
