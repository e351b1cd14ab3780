// The watchdog on a scripted clock: the threads it watches stamp when the script says so.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "viewer/session/watchdog.h"

using namespace vesko;

namespace {

// Each sleep moves the clock by the requested time plus any suspension the test
// queued, then lets the watched threads stamp.
class ScriptedTime final : public TimeSource {
public:
    uint64_t now_us() override { return now_; }
    void sleep_us(uint64_t us) override {
        now_ += us + suspend_;
        suspend_ = 0;
        if (on_wake) on_wake(now_);
    }
    uint64_t now_ = 1'000'000;
    uint64_t suspend_ = 0;
    std::function<void(uint64_t)> on_wake;
};

struct Rig {
    ScriptedTime time;
    std::atomic<uint8_t> stop{0};
    std::atomic<uint64_t> udp{0}, render{0}, ui{0};
    std::vector<std::string> lines;
    std::vector<uint64_t> line_times;
    std::vector<std::string> ends;  // end messages, in order
    uint64_t render_blocked_from = 0, render_blocked_until = 0;

    // Runs passes until the clock reaches end_us.
    void run(uint64_t end_us, uint64_t suspend_at = 0, uint64_t suspend_us = 0) {
        time.on_wake = [&](uint64_t now) {
            if (suspend_at != 0 && now >= suspend_at) {
                time.suspend_ = suspend_us;
                suspend_at = 0;
            }
            udp.store(now);
            if (now < render_blocked_from || now >= render_blocked_until) render.store(now);
            if (now >= end_us) stop.store(true);
        };
        watchdog_loop(
            time, stop, WatchdogStamps{&udp, &render, &ui}, [&] { ui.store(time.now_us()); },
            [&](std::string_view line) {
                lines.emplace_back(line);
                line_times.push_back(time.now_us());
            },
            [&](std::string message) { ends.push_back(std::move(message)); });
    }
};

}  // namespace

TEST(Watchdog, ABlockedRenderThreadStallsRepeatsAndRecovers) {
    Rig rig;
    rig.render_blocked_from = 2'000'000;
    rig.render_blocked_until = 4'000'000;
    rig.run(6'000'000);
    ASSERT_EQ(rig.lines.size(), 3u);
    EXPECT_EQ(rig.lines[0],
              "watchdog STALL: udp-rx idle 0 ms, render idle 600 ms, ui idle 0 ms, watchdog oversleep 0 ms");
    EXPECT_EQ(rig.lines[1],
              "watchdog still: udp-rx idle 0 ms, render idle 1600 ms, ui idle 0 ms, watchdog oversleep 0 ms");
    EXPECT_EQ(rig.lines[2], "watchdog recovered after 1600 ms");
    // The block began at the last stamp before 2 s (1.8 s).
    EXPECT_EQ(rig.line_times[0], 2'400'000u);
    EXPECT_EQ(rig.line_times[1] - rig.line_times[0], 1'000'000u);
}

// A render thread that stays stuck ends the session once; a shorter block or a suspension
// of the whole machine does not.
TEST(Watchdog, ARenderThreadStuckForSecondsEndsTheSessionOnce) {
    struct Case {
        const char* name;
        uint64_t blocked_until;  // the block starts after 2 s
        uint64_t suspend_us;     // at 2 s
        size_t ends;
    };
    const Case cases[] = {
        {"blocked 2 s", 4'000'000, 0, 0},
        {"blocked 3.4 s", 5'400'000, 0, 1},
        {"stuck for good", 30'000'000, 0, 1},
        {"suspended 10 s", 0, 9'800'000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.render_blocked_from = c.blocked_until != 0 ? 2'000'000 : 0;
        rig.render_blocked_until = c.blocked_until;
        rig.run(30'000'000, c.suspend_us != 0 ? 2'000'000 : 0, c.suspend_us);
        ASSERT_EQ(rig.ends.size(), c.ends);
        if (c.ends == 0) continue;
        EXPECT_EQ(rig.ends[0], kRenderStuckText);
        EXPECT_NE(std::find(rig.lines.begin(), rig.lines.end(), "watchdog ends the session: render idle 3000 ms"),
                  rig.lines.end());
    }
}

TEST(Watchdog, AZeroStampIsNeverIdle) {
    Rig rig;
    std::atomic<uint64_t> never{0};
    int passes = 0;
    rig.time.on_wake = [&](uint64_t now) {
        rig.render.store(now);
        if (++passes == 50) rig.stop.store(true);
    };
    watchdog_loop(
        rig.time, rig.stop, WatchdogStamps{&never, &rig.render, &never}, [] {},
        [&](std::string_view line) { rig.lines.emplace_back(line); });
    EXPECT_TRUE(rig.lines.empty());
    EXPECT_EQ(passes, 50);
}

TEST(Watchdog, ASuspensionIsTheWatchdogsOwnOversleep) {
    Rig rig;
    // Ten seconds away in the sleep after 2 s; the other threads stamp as soon as it wakes.
    rig.run(20'000'000, 2'000'000, 9'800'000);
    ASSERT_EQ(rig.lines.size(), 2u);
    EXPECT_EQ(rig.lines[0],
              "watchdog STALL: udp-rx idle 0 ms, render idle 0 ms, ui idle 0 ms, watchdog oversleep 9800 ms");
    EXPECT_EQ(rig.lines[1], "watchdog recovered after 200 ms");
}

TEST(Watchdog, StopsLoggingNewStallsAfterThreeHundredLines) {
    WatchdogMonitor monitor;
    uint64_t now = 1'000'000;
    const auto look = [&](bool stall) {
        now += kWatchdogPeriodUs;
        return monitor.observe({now, stall ? 500'000u : 0u, now, now, now});
    };
    for (int i = 0; i < 149; ++i) {
        ASSERT_TRUE(look(true));
        ASSERT_TRUE(look(false));
    }
    EXPECT_EQ(monitor.lines(), 298u);
    ASSERT_TRUE(look(true));  // STALL, 299
    for (int i = 0; i < 4; ++i) look(true);
    const auto still = look(true);  // a second after the STALL: 300
    ASSERT_TRUE(still);
    EXPECT_EQ(still->rfind("watchdog still:", 0), 0u);
    EXPECT_EQ(monitor.lines(), 300u);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(look(true));
    // The stall in progress still gets its recovery line.
    const auto recovered = look(false);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, "watchdog recovered after 3200 ms");
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(look(i % 2 == 0));
}

TEST(Watchdog, EndsAtOnceWhenStoppedBeforeItStarts) {
    Rig rig;
    rig.stop.store(true);
    int posts = 0;
    watchdog_loop(
        rig.time, rig.stop, WatchdogStamps{&rig.udp, &rig.render, &rig.ui}, [&] { ++posts; },
        [&](std::string_view line) { rig.lines.emplace_back(line); });
    EXPECT_EQ(posts, 0);
    EXPECT_EQ(rig.time.now_, 1'000'000u);
}
