// The viewer's watchdog: every 200 ms it looks at the progress stamps of the
// receive thread, the render thread and the window's event loop, and at its own
// sleep, and writes one trace line when a stall starts, at most one a second
// while it lasts and one when it ends. It changes nothing in the session, with one
// exception: a render thread that stays stuck (a decoder or presenter that never
// returns) ends the session with a message, since the picture would stay frozen for
// good and nothing else would notice.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"

namespace vesko {

inline constexpr uint64_t kWatchdogPeriodUs = 200'000;
inline constexpr uint64_t kWatchdogStallUs = 400'000;
inline constexpr uint64_t kWatchdogRepeatUs = 1'000'000;
inline constexpr uint32_t kWatchdogLineLimit = 300;
// Render idle time that ends the session; well above the slowest keyframe decode.
inline constexpr uint64_t kWatchdogRenderEndUs = 3'000'000;
inline constexpr std::string_view kRenderStuckText = "画面已停止更新（解码或显示没有响应），会话已结束";

// One look: the stamps (microseconds on the process clock, 0 for not yet) and
// how much longer than the period the watchdog slept.
struct WatchdogSample {
    uint64_t now_us = 0;
    uint64_t oversleep_us = 0;
    uint64_t udp_rx_stamp = 0;
    uint64_t render_stamp = 0;
    uint64_t ui_stamp = 0;
};

class WatchdogMonitor {
public:
    // The trace line this look calls for, if any.
    std::optional<std::string> observe(const WatchdogSample& sample);

    // The session's end message, once, when the render thread has been idle for
    // kWatchdogRenderEndUs while the watchdog itself slept on time (after a suspension
    // every thread looks idle).
    std::optional<std::string> render_end(const WatchdogSample& sample);

    bool in_stall() const { return in_stall_; }
    uint32_t lines() const { return lines_; }

private:
    bool in_stall_ = false;
    uint64_t stall_start_ = 0;
    uint64_t last_line_ = 0;
    uint32_t lines_ = 0;
    bool render_ended_ = false;
};

struct WatchdogStamps {
    const std::atomic<uint64_t>* udp_rx = nullptr;
    const std::atomic<uint64_t>* render = nullptr;
    const std::atomic<uint64_t>* ui = nullptr;
};

// The thread body: returns once stop is non-zero. post asks the window to stamp
// ui_stamp from its event loop; trace writes a line; end_session (if any) ends the
// session with the message.
void watchdog_loop(TimeSource& time, const std::atomic<uint8_t>& stop, const WatchdogStamps& stamps,
                   const std::function<void()>& post, const std::function<void(std::string_view)>& trace,
                   const std::function<void(std::string)>& end_session = {});

}  // namespace vesko
