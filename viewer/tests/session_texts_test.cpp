// The statistics summary, the band's status text and the window title.
#include <gtest/gtest.h>

#include "viewer/session/session_texts.h"

using namespace vesko;

namespace {

HostInfoSnapshot hevc_host() {
    HostInfoSnapshot host;
    host.host_name = "studio";
    host.width = 2560;
    host.height = 1440;
    host.fps = 120;
    host.codec = VideoCodec::Hevc;
    return host;
}

StatsSnapshot second(uint64_t presented, uint32_t target, double latency, uint64_t bytes) {
    StatsSnapshot stats;
    stats.frames_presented = presented;
    stats.target_fps = target;
    stats.e2e_mean_ms = latency;
    stats.e2e_samples = presented;
    stats.bytes_received = bytes;
    return stats;
}

}  // namespace

TEST(StatsSummary, Table) {
    HostInfoSnapshot h264 = hevc_host();
    h264.codec = VideoCodec::H264;
    struct Case {
        const char* name;
        StatsSnapshot stats;
        HostInfoSnapshot host;
        uint32_t stream_w, stream_h;
        const char* text;
    };
    const Case cases[] = {
        {"example", second(118, 120, 12.4, 5'250'000), hevc_host(), 2560, 1440,
         "2560×1440 HEVC  ·  118 fps  ·  延迟 12 ms  ·  42 Mbit/s"},
        {"target lowered", second(59, 60, 8.0, 1'000'000), hevc_host(), 2560, 1440,
         "2560×1440 HEVC  ·  59/60 fps  ·  延迟 8 ms  ·  8 Mbit/s"},
        {"no target: the host's rate", second(120, 0, 3.0, 0), hevc_host(), 2560, 1440,
         "2560×1440 HEVC  ·  120 fps  ·  延迟 3 ms  ·  0 Mbit/s"},
        {"size not known yet", second(30, 120, 0.0, 0), h264, 0, 0,
         "2560×1440 H.264  ·  30 fps  ·  延迟 0 ms  ·  0 Mbit/s"},
        {"presenter's size", second(30, 120, 0.0, 0), h264, 1920, 1080,
         "1920×1080 H.264  ·  30 fps  ·  延迟 0 ms  ·  0 Mbit/s"},
        // Ties round to even: 12.5 -> 12, 13.5 -> 14; 2.5 Mbit/s -> 2.
        {"ties to even", second(1, 120, 12.5, 312'500), hevc_host(), 2560, 1440,
         "2560×1440 HEVC  ·  1 fps  ·  延迟 12 ms  ·  2 Mbit/s"},
        {"tie up", second(1, 120, 13.5, 437'500), hevc_host(), 2560, 1440,
         "2560×1440 HEVC  ·  1 fps  ·  延迟 14 ms  ·  4 Mbit/s"},
        // No picture in the second: no latency was measured, which is not 0 ms.
        {"nothing measured", second(0, 120, 0.0, 0), hevc_host(), 2560, 1440,
         "2560×1440 HEVC  ·  0 fps  ·  延迟 —  ·  0 Mbit/s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stats_summary(c.stats, c.host, c.stream_w, c.stream_h), c.text) << c.name;
    }
}

TEST(StatusText, GameModePrefixAndStats) {
    EXPECT_EQ(title_status_text(true, true, "1 fps"), "游戏模式  ·  1 fps");
    EXPECT_EQ(title_status_text(true, false, "1 fps"), "游戏模式  ·  ");
    EXPECT_EQ(title_status_text(false, true, "1 fps"), "1 fps");
    EXPECT_EQ(title_status_text(false, false, "1 fps"), "");
}

TEST(WindowTitle, EmDashBetweenSpaces) {
    EXPECT_EQ(window_title("studio"), "vesko — studio");
    EXPECT_EQ(window_title("192.168.1.20:9800"), "vesko — 192.168.1.20:9800");
}
