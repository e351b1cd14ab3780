// Bitrate adaptation on explicit times: which report sequences lower the target, which
// raise it, by how much, and what holds a change back.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/adapt.h"

using namespace vesko;

namespace {

struct Step {
    uint64_t at_ms = 0;
    uint32_t seq = 0;
    uint32_t rtt_us = 0;
    uint32_t send_kbps = 15'000;  // what the host sent since the previous step
    uint32_t fragments_expected = 0;
    uint32_t fragments_lost = 0;
    std::optional<uint32_t> want;  // the new target this report sets, if any
};

struct Case {
    std::string name;
    uint32_t start_kbps = 20'000;
    uint32_t ceiling_kbps = 100'000;
    std::vector<Step> steps;
};

constexpr std::nullopt_t kNone = std::nullopt;

// The host's byte counter grows by what it sent at send_kbps over each step's interval.
struct Driver {
    explicit Driver(const Case& c) : controller(c.start_kbps, c.ceiling_kbps, 0) {}

    std::optional<BitrateChange> feed(const Step& step) {
        const uint64_t now_us = step.at_ms * 1000;
        bytes += uint64_t{step.send_kbps} * (now_us - last_us) / 8000;
        last_us = now_us;
        ViewerReportSample report;
        report.session_id = 7;
        report.seq = step.seq;
        report.rtt_min_us = step.rtt_us;
        report.fragments_expected = step.fragments_expected;
        report.fragments_lost = step.fragments_lost;
        return controller.on_report(report, now_us, bytes);
    }

    BitrateController controller;
    uint64_t bytes = 0;
    uint64_t last_us = 0;
};

class AdaptationTable : public ::testing::TestWithParam<Case> {};

TEST_P(AdaptationTable, ReportSequenceSetsTargets) {
    const Case& c = GetParam();
    Driver driver(c);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        const auto change = driver.feed(step);
        ASSERT_EQ(change.has_value(), step.want.has_value()) << "report " << i << " at " << step.at_ms << " ms"
                                                             << (change ? " set " + std::to_string(change->kbps) : "");
        if (change) {
            EXPECT_EQ(change->kbps, *step.want) << "report " << i;
            EXPECT_EQ(driver.controller.current_kbps(), *step.want);
        }
    }
}

// rtt 5 ms is a quiet link; 30 ms is above the 25 ms limit.
const std::vector<Case> kCases = {
    {"HighRttCutsTwentyPercentThenHoldsOneSecond",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 30'000, 15'000, 0, 0, 16'000},
      {200, 3, 30'000, 15'000, 0, 0, kNone},
      {1'099, 4, 30'000, 15'000, 0, 0, kNone},
      {1'100, 5, 30'000, 15'000, 0, 0, 12'800}}},
    {"CutStopsAtFiveThousand",
     6'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 30'000, 15'000, 0, 0, 5'000},
      {1'100, 3, 30'000, 15'000, 0, 0, kNone}}},
    {"RateBelowFiveThousandIsNeverCut",
     4'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone}, {100, 2, 30'000, 15'000, 0, 0, kNone}}},
    {"TwoGoodReportsRaiseFifteenPercent",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 0, 0, kNone},
      {200, 3, 5'000, 15'000, 0, 0, 23'000},
      {300, 4, 5'000, 15'000, 0, 0, kNone},
      {400, 5, 5'000, 15'000, 0, 0, 26'450}}},
    {"ClimbSlowsNearTheRateBeforeTheCut",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 30'000, 15'000, 0, 0, 16'000},
      {1'200, 3, 5'000, 15'000, 0, 0, kNone},
      {1'300, 4, 5'000, 15'000, 0, 0, 18'400},
      {1'400, 5, 5'000, 15'000, 0, 0, kNone},
      {1'500, 6, 5'000, 15'000, 0, 0, 19'136}}},
    {"NoIncreaseDuringTheHold",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 30'000, 15'000, 0, 0, 16'000},
      {200, 3, 5'000, 15'000, 0, 0, kNone},
      {300, 4, 5'000, 15'000, 0, 0, kNone},
      {1'100, 5, 5'000, 15'000, 0, 0, 18'400}}},
    {"RepeatedSequenceNumberChangesNothing",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 0, 0, kNone},
      {150, 2, 30'000, 15'000, 0, 0, kNone},
      {200, 2, 5'000, 15'000, 0, 0, kNone},
      {300, 3, 5'000, 15'000, 0, 0, 23'000}}},
    {"FortyPercentLossTwiceCutsDespiteLowRtt",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 1'000, 400, kNone},
      {200, 3, 5'000, 15'000, 2'000, 800, 16'000}}},
    {"FortyPercentLossOnceOnlyBlocksTheIncrease",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 1'000, 0, kNone},
      {200, 3, 5'000, 15'000, 2'000, 400, kNone},
      {300, 4, 5'000, 15'000, 3'000, 400, kNone},
      {400, 5, 5'000, 15'000, 4'000, 400, 23'000}}},
    {"LossOverFewerThan200FragmentsIsIgnored",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 199, 199, kNone},
      {200, 3, 5'000, 15'000, 398, 398, 23'000}}},
    {"CountersWrapAround",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0xFFFF'FF00u, 0xFFFF'FF80u, kNone},
      {100, 2, 5'000, 15'000, 0x0000'0300u, 0x0000'0100u, kNone},
      {200, 3, 5'000, 15'000, 0x0000'0700u, 0x0000'0280u, 16'000}}},
    {"QueueingAboveTenMillisecondsOverTheBaseCuts",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 0, 0, kNone},
      {200, 3, 16'000, 15'000, 0, 0, 16'000}}},
    {"ModerateQueueingResetsTheGoodCount",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 0, 0, kNone},
      {200, 3, 14'000, 15'000, 0, 0, kNone},
      {300, 4, 5'000, 15'000, 0, 0, kNone},
      {400, 5, 5'000, 15'000, 0, 0, 23'000}}},
    {"ExcessOf3999IsStillGood",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone}, {100, 2, 5'000, 15'000, 0, 0, kNone}, {200, 3, 8'999, 15'000, 0, 0, 23'000}}},
    {"ExcessOf4000IsNotGood",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 0, 0, kNone},
      {200, 3, 9'000, 15'000, 0, 0, kNone},
      {300, 4, 5'000, 15'000, 0, 0, kNone}}},
    {"BaseExactlyTwentySecondsOldStillCounts",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 2'000, 15'000, 0, 0, kNone},
      {20'100, 3, 13'000, 15'000, 0, 0, 16'000}}},
    {"BaseOlderThanTwentySecondsIsForgotten",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 2'000, 15'000, 0, 0, kNone},
      {20'101, 3, 13'000, 15'000, 0, 0, 23'000}}},
    {"ZeroRttIsNoMeasurement",
     20'000,
     100'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 0, 0, kNone},
      {200, 3, 0, 15'000, 0, 0, kNone},
      {300, 4, 5'000, 15'000, 0, 0, kNone},
      {400, 5, 5'000, 15'000, 0, 0, 23'000}}},
    {"SendingUnderSixtyPercentBlocksTheIncrease",
     20'000,
     100'000,
     {{0, 1, 5'000, 11'000, 0, 0, kNone},
      {100, 2, 5'000, 11'000, 0, 0, kNone},
      {200, 3, 5'000, 11'000, 0, 0, kNone},
      {300, 4, 5'000, 12'500, 0, 0, 23'000}}},
    {"CeilingCapsTheIncrease",
     20'000,
     21'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone},
      {100, 2, 5'000, 15'000, 0, 0, kNone},
      {200, 3, 5'000, 15'000, 0, 0, 21'000},
      {300, 4, 5'000, 15'000, 0, 0, kNone},
      {400, 5, 5'000, 15'000, 0, 0, kNone}}},
    {"StartAboveTheCeilingRunsAtTheCeiling",
     50'000,
     30'000,
     {{0, 1, 5'000, 15'000, 0, 0, kNone}, {100, 2, 30'000, 15'000, 0, 0, 24'000}}},
};

INSTANTIATE_TEST_SUITE_P(Reports, AdaptationTable, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return test.param.name; });

TEST(BitrateControllerTest, NothingChangesBeforeTheLoopStarts) {
    BitrateController controller(20'000, 100'000, 5'000'000);
    ViewerReportSample report;
    report.seq = 1;
    report.rtt_min_us = 30'000;
    EXPECT_FALSE(controller.on_report(report, 1'000'000, 0));
    report.seq = 2;
    EXPECT_FALSE(controller.on_report(report, 2'000'000, 0)) << "held until the loop's start";
    report.seq = 3;
    ASSERT_TRUE(controller.on_report(report, 5'000'000, 0));
    EXPECT_EQ(controller.current_kbps(), 16'000u);
}

TEST(BitrateControllerTest, ReasonNamesRttBaseLossAndSendRate) {
    BitrateController controller(20'000, 100'000, 0);
    ViewerReportSample report;
    report.seq = 1;
    report.rtt_min_us = 5'000;
    ASSERT_FALSE(controller.on_report(report, 0, 0));
    report.seq = 2;
    report.rtt_min_us = 4'200;
    report.fragments_expected = 1'000;
    report.fragments_lost = 400;
    ASSERT_FALSE(controller.on_report(report, 100'000, 187'500));
    report.seq = 3;
    report.rtt_min_us = 31'260;
    report.fragments_expected = 2'000;
    report.fragments_lost = 800;
    // 375,000 bytes in 100 ms: 30 Mbit/s.
    const auto change = controller.on_report(report, 200'000, 562'500);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->kbps, 16'000u);
    EXPECT_EQ(change->reason, "rtt min 31.3 ms (base 4.2), loss 40.0 %, using 30 Mbit/s");
    EXPECT_EQ(bitrate_change_line(20'000, change->kbps, change->reason),
              "bitrate 20 -> 16 Mbit/s: rtt min 31.3 ms (base 4.2), loss 40.0 %, using 30 Mbit/s");
}

TEST(BitrateControllerTest, SendRateIsMeasuredOverAtLeastFiftyMilliseconds) {
    // 125,000 bytes 1 ms after the previous report count as sent over 50 ms: 20 Mbit/s, not 1 Gbit/s.
    BitrateController controller(20'000, 100'000, 0);
    ViewerReportSample report;
    report.rtt_min_us = 5'000;
    report.seq = 1;
    ASSERT_FALSE(controller.on_report(report, 0, 0));
    report.seq = 2;
    ASSERT_FALSE(controller.on_report(report, 100'000, 250'000));
    report.seq = 3;
    const auto change = controller.on_report(report, 101'000, 375'000);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->reason, "rtt min 5.0 ms (base 5.0), loss 0.0 %, using 20 Mbit/s");
}

}  // namespace
