#include "ui/state/background.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::device;

constexpr uint32_t kA = 0x0A000002;  // 10.0.0.2

// The loop on the test thread with a scripted network and clock. Every log entry is one
// step the loop took, so a test reads the order of scans, probes, posts and sleeps.
struct Loop {
    DiscoveryShared shared{std::make_shared<std::atomic<bool>>(false), std::make_shared<ProbeTargets>(),
                           std::make_shared<std::atomic<bool>>(false)};
    std::optional<Receiver<UiEvent>> rx;
    UiEventSender tx;
    std::vector<std::string> log;
    std::vector<DiscoveredDevice> scan_result;
    std::map<std::string, DiscoveredDevice> answers;  // probe host text -> answer
    int sleeps = 0;
    int stop_after_sleeps = 1000;
    std::function<void(int)> on_sleep;  // after each sleep, with the count

    Loop() {
        auto [s, r] = make_channel<UiEvent>();
        tx = UiEventSender(std::move(s), nullptr);
        rx.emplace(std::move(r));
    }

    DiscoveryIo io() {
        DiscoveryIo io;
        io.scan = [this](uint16_t port, std::chrono::milliseconds t) {
            log.push_back(fmt::format("scan {} {}", port, t.count()));
            return scan_result;
        };
        io.probe = [this](std::string_view host, uint16_t port, std::chrono::milliseconds t) {
            log.push_back(fmt::format("probe {}:{} {}", host, port, t.count()));
            auto it = answers.find(std::string(host));
            return it == answers.end() ? std::optional<DiscoveredDevice>() : it->second;
        };
        io.finish = [this](std::vector<DiscoveredDevice>& d) { log.push_back(fmt::format("finish {}", d.size())); };
        io.sleep = [this](std::chrono::milliseconds t) {
            ++sleeps;
            if (log.empty() || log.back().rfind("sleep", 0) != 0) log.push_back("sleep");
            EXPECT_EQ(t.count(), 100);
            if (on_sleep) on_sleep(sleeps);
            if (sleeps >= stop_after_sleeps) rx.reset();  // the UI goes away
        };
        return io;
    }

    // Drains what was posted into the log.
    std::vector<UiEvent> events() {
        std::vector<UiEvent> out;
        if (!rx) return out;
        while (auto e = rx->try_recv()) out.push_back(std::move(*e));
        return out;
    }
    void run() { discovery_loop(shared, tx, kDiscoveryPort, io()); }
};

std::string describe(const UiEvent& e) {
    if (auto* s = std::get_if<event::Scanning>(&e)) return s->active ? "scanning" : "idle";
    if (auto* d = std::get_if<event::Devices>(&e)) return fmt::format("devices {}", d->devices.size());
    return "other";
}

TEST(DiscoveryLoop, RoundWithoutSavedHostsThenFortySleeps) {
    Loop loop;
    loop.scan_result = {device(kA, 47800)};
    std::vector<std::string> seen;
    loop.on_sleep = [&](int n) {
        if (n == 1 || n == 40) {
            for (auto& e : loop.events()) seen.push_back(describe(e));
        }
    };
    loop.stop_after_sleeps = 40;
    loop.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"scanning", "devices 1", "idle"}));
    // The second round found the UI gone at Devices and ended there.
    EXPECT_EQ(loop.log,
              (std::vector<std::string>{"scan 47800 800", "finish 1", "sleep", "scan 47800 800", "finish 1"}));
    EXPECT_EQ(loop.sleeps, 40);
}

TEST(DiscoveryLoop, ProbesOnlySavedHostsTheScanMissed) {
    Loop loop;
    loop.scan_result = {device(kA, 47800)};
    loop.shared.targets->replace({{"10.0.0.2", 47800},    // answered the scan: not probed
                                  {"10.0.0.2", 47900},    // same address, other port: probed
                                  {"mac.local", 47800},   // a name: always probed; same host as the scan's
                                  {"10.0.0.3", 47800},    // another subnet: probed, found
                                  {"10.0.0.3", 47800}});  // the same again: not probed (the list has it now)
    loop.answers["10.0.0.2"] = device(kA, 47900);
    loop.answers["mac.local"] = device(kA, 47800);
    loop.answers["10.0.0.3"] = device(0x0A000003, 47800);
    loop.stop_after_sleeps = 1;
    loop.run();
    EXPECT_EQ(loop.log,
              (std::vector<std::string>{"scan 47800 800", "probe 10.0.0.2:47900 450", "probe mac.local:47800 450",
                                        "probe 10.0.0.3:47800 450", "finish 3", "sleep", "scan 47800 800",
                                        "probe 10.0.0.2:47900 450", "probe mac.local:47800 450",
                                        "probe 10.0.0.3:47800 450", "finish 3"}));
}

TEST(DiscoveryLoop, TwoSavedEntriesForOneHostListItOnce) {
    Loop loop;
    loop.shared.targets->replace({{"mac.local", 47800}, {"10.0.0.2", 47800}});
    loop.answers["mac.local"] = device(kA, 47800);
    loop.answers["10.0.0.2"] = device(kA, 47800);
    std::vector<UiEvent> first;
    loop.on_sleep = [&](int n) {
        if (n == 1) first = loop.events();
    };
    loop.stop_after_sleeps = 1;
    loop.run();
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(std::get<event::Devices>(first[1]).devices.size(), 1u);
    // 10.0.0.2 is already listed (by the name's answer): not probed.
    EXPECT_EQ(loop.log[1], "probe mac.local:47800 450");
    EXPECT_EQ(loop.log[2], "finish 1");
}

TEST(DiscoveryLoop, RescanCutsTheWaitAndPauseSilencesRounds) {
    Loop loop;
    loop.on_sleep = [&](int n) {
        if (n == 3) loop.shared.rescan->store(true);  // noticed before the fourth sleep
        if (n == 4) loop.shared.paused->store(true);
        if (n == 50) {
            EXPECT_EQ(loop.events().size(), 6u) << "two rounds, then silence while paused";
            loop.shared.paused->store(false);
            loop.shared.rescan->store(true);
        }
    };
    loop.stop_after_sleeps = 51;
    loop.run();
    // Round, 3 sleeps, rescan round, 1 sleep (paused from then on), 46 paused sleeps, rescan round;
    // the 51st sleep drops the UI, the next round ends the loop at Devices.
    std::vector<std::string> rounds;
    for (auto& l : loop.log) {
        if (l.rfind("scan", 0) == 0) rounds.push_back(l);
    }
    EXPECT_EQ(rounds.size(), 4u);
    EXPECT_FALSE(loop.shared.rescan->load()) << "each request is consumed";
}

TEST(DiscoveryLoop, RoundReportsTheUiGone) {
    Loop loop;
    loop.rx.reset();
    EXPECT_FALSE(discovery_round(loop.shared, loop.tx, kDiscoveryPort, loop.io()));
}

}  // namespace
}  // namespace vesko::ui

namespace vesko::ui {
namespace {

// A host on this PC answers its probe, though the found list leaves this PC out: the round
// still says it answered, so its saved row can show it online.
TEST(DiscoveryLoop, SavedHostsOnThisPcAnswerThoughTheListLeavesThemOut) {
    Loop loop;
    loop.shared.targets->replace({{"127.0.0.1", 47800}, {"10.0.0.5", 47810}, {"10.0.0.9", 47800}});
    loop.answers["127.0.0.1"] = device(0x7F000001, 47800);
    loop.answers["10.0.0.5"] = device(0x0A000005, 47810);  // this PC's own address
    DiscoveryIo io = loop.io();
    io.finish = [](std::vector<DiscoveredDevice>& d) { d.clear(); };  // both are this PC
    ASSERT_TRUE(discovery_round(loop.shared, loop.tx, kDiscoveryPort, io));
    const auto events = loop.events();
    ASSERT_EQ(events.size(), 3u);
    const auto& devices = std::get<event::Devices>(events[1]);
    EXPECT_TRUE(devices.devices.empty());
    using P = std::pair<std::string, uint16_t>;
    EXPECT_EQ(devices.answered, (std::vector<P>{{"127.0.0.1", 47800}, {"10.0.0.5", 47810}}));
}

}  // namespace
}  // namespace vesko::ui
