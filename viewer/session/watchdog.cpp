#include "viewer/session/watchdog.h"

#include <fmt/format.h>

namespace vesko {

namespace {

// A stamp ahead of now (written between the two readings) is no idle time.
uint64_t idle_since(uint64_t now, uint64_t stamp) { return stamp != 0 && stamp <= now ? now - stamp : 0; }

uint64_t load(const std::atomic<uint64_t>* stamp) { return stamp ? stamp->load(std::memory_order_relaxed) : 0; }

}  // namespace

std::optional<std::string> WatchdogMonitor::observe(const WatchdogSample& s) {
    const uint64_t udp = idle_since(s.now_us, s.udp_rx_stamp);
    const uint64_t render = idle_since(s.now_us, s.render_stamp);
    const uint64_t ui = idle_since(s.now_us, s.ui_stamp);
    const bool stall = udp > kWatchdogStallUs || render > kWatchdogStallUs || ui > kWatchdogStallUs ||
                       s.oversleep_us > kWatchdogStallUs;
    if (stall && lines_ < kWatchdogLineLimit) {
        const char* word = nullptr;
        if (!in_stall_) {
            word = "STALL";
            in_stall_ = true;
            stall_start_ = s.now_us;
        } else if (s.now_us - last_line_ >= kWatchdogRepeatUs) {
            word = "still";
        } else {
            return std::nullopt;
        }
        last_line_ = s.now_us;
        ++lines_;
        return fmt::format("watchdog {}: udp-rx idle {} ms, render idle {} ms, ui idle {} ms, watchdog oversleep {} ms",
                           word, udp / 1000, render / 1000, ui / 1000, s.oversleep_us / 1000);
    }
    // The line limit stops new stall lines; a stall in progress still gets its recovery.
    if (!stall && in_stall_) {
        in_stall_ = false;
        ++lines_;
        return fmt::format("watchdog recovered after {} ms", (s.now_us - stall_start_) / 1000);
    }
    return std::nullopt;
}

std::optional<std::string> WatchdogMonitor::render_end(const WatchdogSample& s) {
    if (render_ended_ || s.oversleep_us > kWatchdogStallUs) return std::nullopt;
    if (idle_since(s.now_us, s.render_stamp) < kWatchdogRenderEndUs) return std::nullopt;
    render_ended_ = true;
    return std::string(kRenderStuckText);
}

void watchdog_loop(TimeSource& time, const std::atomic<uint8_t>& stop, const WatchdogStamps& stamps,
                   const std::function<void()>& post, const std::function<void(std::string_view)>& trace,
                   const std::function<void(std::string)>& end_session) {
    WatchdogMonitor monitor;
    while (stop.load() == 0) {
        const uint64_t t0 = time.now_us();
        time.sleep_us(kWatchdogPeriodUs);
        const uint64_t t1 = time.now_us();
        if (stop.load() != 0) return;
        const uint64_t slept = t1 >= t0 ? t1 - t0 : 0;
        const uint64_t oversleep = slept > kWatchdogPeriodUs ? slept - kWatchdogPeriodUs : 0;
        post();
        const WatchdogSample sample{time.now_us(), oversleep, load(stamps.udp_rx), load(stamps.render),
                                    load(stamps.ui)};
        if (std::optional<std::string> line = monitor.observe(sample)) trace(*line);
        if (std::optional<std::string> message = monitor.render_end(sample)) {
            trace(fmt::format("watchdog ends the session: render idle {} ms",
                              idle_since(sample.now_us, sample.render_stamp) / 1000));
            if (end_session) end_session(std::move(*message));
        }
    }
}

}  // namespace vesko
