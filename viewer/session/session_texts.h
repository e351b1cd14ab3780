// The session window's own texts: the one-line statistics summary, the status
// text of the band and edge toolbar, and the window title.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/menu/menu_model.h"
#include "core/viewer/session_stats.h"
#include "core/viewer/viewer_session.h"

namespace vesko {

// One second's statistics as the stream's figures: the picture size (stream_width/height,
// 0 until the presenter knows it, falls back to the host's announced size), frames
// presented against the target, mean latency (none without a measurement) and the
// received bit rate.
StreamNow stream_now(const StatsSnapshot& stats, const HostInfoSnapshot& host, uint32_t stream_width,
                     uint32_t stream_height);

// The summary of stream_now's figures, with the codec.
std::string stats_summary(const StreamNow& now, const HostInfoSnapshot& host);
std::string stats_summary(const StatsSnapshot& stats, const HostInfoSnapshot& host, uint32_t stream_width,
                          uint32_t stream_height);

// The band's status text: the game-mode word while game mode is on, then the
// summary while statistics are shown.
std::string title_status_text(bool game_mode, bool show_stats, std::string_view stats_short);

// "vesko — {name}": the attached host's name, or the host as the user gave it.
std::string window_title(std::string_view host);

}  // namespace vesko
