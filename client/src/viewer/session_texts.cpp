#include "client/src/viewer/session_texts.h"

#include <fmt/format.h>

namespace vesko {

std::string stats_summary(const StatsSnapshot& stats, const HostInfoSnapshot& host, uint32_t stream_width,
                          uint32_t stream_height) {
    const bool known = stream_width != 0 && stream_height != 0;
    const uint32_t width = known ? stream_width : host.width;
    const uint32_t height = known ? stream_height : host.height;
    const char* codec = host.codec == VideoCodec::Hevc ? "HEVC" : "H.264";
    const uint32_t target = stats.target_fps != 0 ? stats.target_fps : host.fps;
    const std::string fps = target == host.fps ? fmt::format("{} fps", stats.frames_presented)
                                               : fmt::format("{}/{} fps", stats.frames_presented, target);
    const double mbits = static_cast<double>(stats.bytes_received) * 8.0 / 1'000'000.0;
    // "{:.0f}" prints the exact binary value rounded to nearest, ties to even.
    return fmt::format("{}×{} {}  ·  {}  ·  延迟 {:.0f} ms  ·  {:.0f} Mbit/s", width, height, codec, fps,
                       stats.e2e_mean_ms, mbits);
}

std::string title_status_text(bool game_mode, bool show_stats, std::string_view stats_short) {
    std::string text;
    if (game_mode) text += "游戏模式  ·  ";
    if (show_stats) text += stats_short;
    return text;
}

std::string window_title(std::string_view host) { return fmt::format("vesko — {}", host); }

}  // namespace vesko
