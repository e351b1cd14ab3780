#include "viewer/session/session_texts.h"

#include <fmt/format.h>

namespace vesko {

StreamNow stream_now(const StatsSnapshot& stats, const HostInfoSnapshot& host, uint32_t stream_width,
                     uint32_t stream_height) {
    const bool known = stream_width != 0 && stream_height != 0;
    StreamNow now;
    now.width = known ? stream_width : host.width;
    now.height = known ? stream_height : host.height;
    now.frames_presented = stats.frames_presented;
    now.target_fps = stats.target_fps != 0 ? stats.target_fps : host.fps;
    now.announced_fps = host.fps;
    if (stats.e2e_samples != 0) now.latency_ms = stats.e2e_mean_ms;
    now.received_mbits = static_cast<double>(stats.bytes_received) * 8.0 / 1'000'000.0;
    return now;
}

std::string stats_summary(const StreamNow& now, const HostInfoSnapshot& host) {
    const char* codec = host.codec == VideoCodec::Hevc ? "HEVC" : "H.264";
    // "{:.0f}" prints the exact binary value rounded to nearest, ties to even.
    const std::string latency = now.latency_ms ? fmt::format("{:.0f} ms", *now.latency_ms) : std::string("—");
    return fmt::format("{}×{} {}  ·  {}  ·  延迟 {}  ·  {:.0f} Mbit/s", now.width, now.height, codec,
                       frame_rate_text(now), latency, now.received_mbits);
}

std::string stats_summary(const StatsSnapshot& stats, const HostInfoSnapshot& host, uint32_t stream_width,
                          uint32_t stream_height) {
    return stats_summary(stream_now(stats, host, stream_width, stream_height), host);
}

std::string title_status_text(bool game_mode, bool show_stats, std::string_view stats_short) {
    std::string text;
    if (game_mode) text += "游戏模式  ·  ";
    if (show_stats) text += stats_short;
    return text;
}

std::string window_title(std::string_view host) { return fmt::format("vesko — {}", host); }

}  // namespace vesko
