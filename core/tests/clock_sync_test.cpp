#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "core/viewer/clock_sync.h"

using namespace vesko;

struct PongCase {
    const char* name;
    Pong pong;
    uint64_t now_us;
    uint64_t rtt_us;
    int64_t offset_us;
};

class PongArithmetic : public testing::TestWithParam<PongCase> {};

TEST_P(PongArithmetic, GivesRttAndOffset) {
    const PongCase& c = GetParam();
    EXPECT_EQ(pong_sample(c.pong, c.now_us), (ClockSample{c.rtt_us, c.offset_us}));
}

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, PongArithmetic,
    testing::Values(
        PongCase{"short", {1000, std::nullopt, 5000}, 3000, 2000, 3000},
        PongCase{"short_odd_rtt_halves_down", {1000, std::nullopt, 500}, 1003, 3, -501},
        PongCase{"short_received_before_echo", {5000, std::nullopt, 100}, 3000, 0, -4900},
        PongCase{"short_host_behind", {10'000, std::nullopt, 2'000}, 12'000, 2'000, -9'000},
        PongCase{"long", {1000, 4000, 4500}, 3000, 1500, 2250},
        PongCase{"long_received_before_echo", {5000, 6000, 6100}, 3000, 0, 2050},
        PongCase{"long_hold_longer_than_round_trip", {1000, 2000, 9000}, 2000, 0, 4000},
        PongCase{"long_send_before_recv_holds_nothing", {1000, 4000, 3900}, 3000, 2000, 1950},
        PongCase{"long_negative_odd_rounds_down", {1000, 0, 1}, 1002, 1, -1001},
        PongCase{"long_host_far_behind", {50'000, 100, 300}, 51'000, 800, -50'300},
        PongCase{"short_absurd_send_time_pins", {0, std::nullopt, kMaxU64}, 0, 0, std::numeric_limits<int64_t>::max()},
        PongCase{"long_absurd_times_pin", {kMaxU64, 0, 0}, kMaxU64, 0, std::numeric_limits<int64_t>::min()}),
    [](const testing::TestParamInfo<PongCase>& test) { return std::string(test.param.name); });

namespace {

// Feeds sync a short Pong that yields exactly (rtt, offset), sent at now; moves now on.
void exchange(ClockSync& sync, uint64_t& now, uint64_t rtt, int64_t offset) {
    const uint64_t echo = now;
    now += rtt;
    const Pong pong{echo, std::nullopt, static_cast<uint64_t>(static_cast<int64_t>(echo + rtt / 2) + offset)};
    ASSERT_EQ(sync.add_sample(pong, now), rtt);
}

}  // namespace

TEST(ClockSync, InvalidUntilFirstPong) {
    ClockSync sync;
    EXPECT_FALSE(sync.valid());
    EXPECT_EQ(sync.to_viewer_clock(123'456), std::nullopt);
    EXPECT_EQ(sync.add_sample({1000, std::nullopt, 5000}, 3000), 2000u);
    EXPECT_TRUE(sync.valid());
    EXPECT_EQ(sync.offset_us(), 3000);
    EXPECT_EQ(sync.to_viewer_clock(10'000), 7'000u);
    EXPECT_EQ(sync.to_viewer_clock(3'000), 0u);
    // A capture before our clock's origin carries no capture time.
    EXPECT_EQ(sync.to_viewer_clock(2'999), std::nullopt);
}

TEST(ClockSync, NegativeOffsetMovesCaptureLater) {
    ClockSync sync;
    uint64_t now = 1'000'000;
    exchange(sync, now, 400, -250'000);
    EXPECT_EQ(sync.to_viewer_clock(10), 250'010u);
    EXPECT_EQ(sync.to_viewer_clock(kMaxU64), std::nullopt);
}

TEST(ClockSync, UsesFastestOfLast32AndOldestAmongEquals) {
    ClockSync sync;
    uint64_t now = 1'000'000;
    exchange(sync, now, 100, 11);  // the fastest, first in
    for (int i = 0; i < 31; ++i) exchange(sync, now, 500, 22 + i);
    EXPECT_EQ(sync.offset_us(), 11);

    // The 33rd sample pushes the first one out; the oldest of the equal rtts wins.
    exchange(sync, now, 500, 99);
    EXPECT_EQ(sync.offset_us(), 22);

    exchange(sync, now, 499, -7);
    EXPECT_EQ(sync.offset_us(), -7);
    exchange(sync, now, 499, 5);
    EXPECT_EQ(sync.offset_us(), -7);
}

TEST(SmoothedRtt, FollowsDropsAtOnceAndRisesSlowly) {
    struct Step {
        uint64_t rtt, srtt;
    };
    const std::vector<Step> steps = {
        {5000, 5000}, {20000, 7075}, {3000, 3000}, {3000, 3000}, {3201, 3201}, {4000, 3500}, {0, 0},
    };
    uint64_t srtt = 0;
    for (const Step& s : steps) {
        srtt = smooth_rtt(srtt, s.rtt);
        EXPECT_EQ(srtt, s.srtt) << "after rtt " << s.rtt;
    }
    EXPECT_EQ(smooth_rtt(kMaxU64, kMaxU64), kMaxU64);
}
