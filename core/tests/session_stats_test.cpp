#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/datagrams.h"
#include "core/viewer/session_stats.h"

using namespace vesko;

namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

uint32_t u32_at(const Bytes& b, size_t off) {
    return uint32_t{b[off]} | uint32_t{b[off + 1]} << 8 | uint32_t{b[off + 2]} << 16 | uint32_t{b[off + 3]} << 24;
}

uint16_t u16_at(const Bytes& b, size_t off) { return static_cast<uint16_t>(b[off] | b[off + 1] << 8); }

// 1 ..= n in a fixed shuffled order, so the percentile has to sort.
std::vector<uint64_t> shuffled_ramp(size_t n) {
    std::vector<uint64_t> v(n);
    std::iota(v.begin(), v.end(), 1);
    std::shuffle(v.begin(), v.end(), std::mt19937(42));
    return v;
}

}  // namespace

TEST(SessionStats, StartsWithTargetsFromHelloAck) {
    SessionStats stats(0, 8000);
    EXPECT_EQ(stats.target_fps.load(), 1u);
    EXPECT_EQ(stats.target_kbps.load(), 8000u);
    SessionStats other(60, 0);
    EXPECT_EQ(other.target_fps.load(), 60u);
}

TEST(SessionStats, SnapshotTakesCountersAndMeans) {
    SessionStats stats(60, 20'000);
    stats.frames_assembled += 30;
    stats.bytes_received += 1'000'000;
    stats.nacks_sent += 2;
    stats.frames_dropped += 1;
    stats.keyframe_requests += 1;
    stats.frames_presented += 29;
    stats.record_end_to_end(10'000);
    stats.record_end_to_end(30'000);
    stats.transfer_sum_us += 9'000;
    stats.transfer_count += 3;
    stats.record_queue_time(500);
    stats.record_decode_time(2'000);
    stats.record_decode_time(3'000);
    stats.record_present_time(250);
    stats.record_rtt(1'500);
    stats.target_kbps = 15'000;

    const StatsSnapshot s = stats_snapshot(stats);
    EXPECT_EQ(s.frames_assembled, 30u);
    EXPECT_EQ(s.bytes_received, 1'000'000u);
    EXPECT_EQ(s.nacks_sent, 2u);
    EXPECT_EQ(s.frames_dropped, 1u);
    EXPECT_EQ(s.keyframe_requests, 1u);
    EXPECT_EQ(s.frames_presented, 29u);
    EXPECT_DOUBLE_EQ(s.e2e_mean_ms, 20.0);
    EXPECT_DOUBLE_EQ(s.e2e_max_ms, 30.0);
    EXPECT_DOUBLE_EQ(s.transfer_ms, 3.0);
    EXPECT_DOUBLE_EQ(s.queue_ms, 0.5);
    EXPECT_DOUBLE_EQ(s.decode_ms, 2.5);
    EXPECT_DOUBLE_EQ(s.present_ms, 0.25);
    EXPECT_DOUBLE_EQ(s.rtt_ms, 1.5);
    EXPECT_EQ(s.target_fps, 60u);
    EXPECT_EQ(s.target_kbps, 15'000u);

    // Everything but the rtt and the targets starts over.
    const StatsSnapshot next = stats_snapshot(stats);
    EXPECT_EQ(next.frames_assembled, 0u);
    EXPECT_EQ(next.frames_presented, 0u);
    EXPECT_DOUBLE_EQ(next.e2e_mean_ms, 0.0);
    EXPECT_DOUBLE_EQ(next.e2e_max_ms, 0.0);
    EXPECT_DOUBLE_EQ(next.decode_ms, 0.0);
    EXPECT_DOUBLE_EQ(next.rtt_ms, 1.5);
    EXPECT_EQ(next.target_fps, 60u);
    EXPECT_EQ(stats.e2e_count.load(), 0u);
    EXPECT_EQ(stats.present_sum_us.load(), 0u);
}

TEST(SessionStats, SnapshotDoesNotTouchReportState) {
    SessionStats stats;
    stats.record_decode_time(700);
    stats.report_presented += 5;
    stats.raise_max_batch(3);
    stats_snapshot(stats);
    const StatsReport r = build_stats_report(stats, {});
    EXPECT_EQ(r.decode_mean, 700u);
    EXPECT_EQ(r.frames_presented, 5u);
    EXPECT_EQ(r.max_batch, 3u);
}

struct SeriesCase {
    const char* name;
    std::vector<uint64_t> values;
    uint32_t mean;
    uint32_t p95;
};

class ReportSeries : public testing::TestWithParam<SeriesCase> {};

TEST_P(ReportSeries, MeanAndP95) {
    const SeriesCase& c = GetParam();
    SessionStats stats;
    for (uint64_t v : c.values) stats.record_present_time(v);
    const StatsReport r = build_stats_report(stats, {});
    EXPECT_EQ(r.present_mean, c.mean);
    EXPECT_EQ(r.present_p95, c.p95);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportSeries,
    testing::Values(SeriesCase{"empty", {}, 0, 0}, SeriesCase{"one_sample", {1234}, 1234, 1234},
                    SeriesCase{"two_samples", {10, 20}, 15, 20}, SeriesCase{"integer_mean", {1, 2, 2}, 1, 2},
                    SeriesCase{"twenty", shuffled_ramp(20), 10, 19}, SeriesCase{"hundred", shuffled_ramp(100), 50, 95},
                    SeriesCase{"full_interval", shuffled_ramp(512), 256, 487},
                    SeriesCase{"samples_capped_at_u32", {5'000'000'000, 5'000'000'000}, kMaxU32, kMaxU32}),
    [](const testing::TestParamInfo<SeriesCase>& test) { return std::string(test.param.name); });

TEST(SessionStats, SeriesStopAt512ButSumsKeepCounting) {
    SessionStats stats;
    for (int i = 0; i < 512; ++i) stats.record_decode_time(100);
    stats.record_decode_time(1'000'000);  // the 513th of the interval
    EXPECT_EQ(stats.decode_count.load(), 513u);
    EXPECT_EQ(stats.decode_sum_us.load(), 512u * 100 + 1'000'000);

    const StatsReport r = build_stats_report(stats, {});
    EXPECT_EQ(r.decode_mean, 100u);
    EXPECT_EQ(r.decode_p95, 100u);

    // The report started a new interval with room again.
    stats.record_decode_time(1'000'000);
    EXPECT_EQ(build_stats_report(stats, {}).decode_mean, 1'000'000u);
}

TEST(SessionStats, ReportEachSeriesOnItsOwn) {
    SessionStats stats;
    for (uint64_t v : {900u, 300u, 600u}) stats.record_rtt(v);
    stats.record_network_delay(11);
    stats.record_assembly_time(22);
    stats.record_queue_time(33);
    stats.record_decode_time(44);
    stats.record_present_time(55);
    stats.record_end_to_end(66);
    EXPECT_EQ(stats.last_rtt_us.load(), 600u);

    const StatsReport r = build_stats_report(stats, {});
    EXPECT_EQ(r.rtt_min, 300u);
    EXPECT_EQ(r.rtt_p95, 900u);
    EXPECT_EQ(r.network_mean, 11u);
    EXPECT_EQ(r.assembly_mean, 22u);
    EXPECT_EQ(r.queue_mean, 33u);
    EXPECT_EQ(r.decode_mean, 44u);
    EXPECT_EQ(r.present_mean, 55u);
    EXPECT_EQ(r.e2e_mean, 66u);
    EXPECT_EQ(r.e2e_p95, 66u);

    const StatsReport empty = build_stats_report(stats, {});
    EXPECT_EQ(empty.rtt_min, 0u);
    EXPECT_EQ(empty.rtt_p95, 0u);
    EXPECT_EQ(empty.e2e_mean, 0u);
    EXPECT_EQ(stats.last_rtt_us.load(), 600u);
}

TEST(SessionStats, ReportExchangesMaximaWithZeroAndCaps) {
    SessionStats stats;
    stats.raise_max_decoder_lag(4);
    stats.raise_max_decoder_lag(2);
    stats.raise_max_batch(70'000);
    stats.report_dropped_net += 7;

    const StatsReport first = build_stats_report(stats, {});
    EXPECT_EQ(first.max_decoder_lag, 4u);
    EXPECT_EQ(first.max_batch, 65535u);
    EXPECT_EQ(stats.max_decoder_lag.load(), 0u);
    EXPECT_EQ(stats.max_batch.load(), 0u);

    stats.raise_max_decoder_lag(1);
    const StatsReport second = build_stats_report(stats, {});
    EXPECT_EQ(second.max_decoder_lag, 1u);
    EXPECT_EQ(second.max_batch, 0u);
    // Cumulative counters are not reset by a report.
    EXPECT_EQ(second.dropped_net, 7u);
}

TEST(SessionStats, ReportFlagsAndTick) {
    struct Case {
        bool clock_valid, vsync, tearing;
        uint8_t flags;
    };
    for (const Case c : {Case{false, false, false, 0}, Case{true, false, false, 1}, Case{false, true, false, 2},
                         Case{false, false, true, 4}, Case{true, true, true, 7}}) {
        SessionStats stats;
        stats.vsync = c.vsync;
        stats.tearing_supported = c.tearing;
        const StatsReport r = build_stats_report(stats, {c.clock_valid, 503, 9, 1234});
        EXPECT_EQ(r.flags, c.flags);
        EXPECT_EQ(r.version, 2u);
        EXPECT_EQ(r.interval_ms, 503u);
        EXPECT_EQ(r.seq, 9u);
        EXPECT_EQ(r.last_delivered, 1234u);
    }
}

TEST(SessionStats, ReportBytesCarryEveryFieldAtItsOffset) {
    SessionStats stats;
    stats.vsync = true;
    stats.record_rtt(1'000);
    stats.record_rtt(3'000);
    stats.record_network_delay(5'000);
    stats.record_assembly_time(6'000);
    stats.record_queue_time(7'000);
    stats.record_decode_time(8'000);
    stats.record_present_time(9'000);
    stats.record_end_to_end(10'000);
    stats.report_assembled += 101;
    stats.report_presented += 102;
    stats.report_dropped_net += 103;
    stats.report_dropped_decoder += 104;
    stats.report_nacks += 105;
    stats.report_keyframe_requests += 106;
    stats.report_fragments_expected += 107;
    stats.report_fragments_lost += 108;
    stats.raise_max_decoder_lag(109);
    stats.raise_max_batch(110);
    stats.report_large_expected += 111;
    stats.report_large_lost += 112;

    const StatsReport report = build_stats_report(stats, {true, 0x1234, 0xA1B2C3D4, 0x0BADF00D});
    const Bytes b = encode_stats_report(0xCAFEBABE, report);
    ASSERT_EQ(b.size(), 120u);
    EXPECT_EQ(b[0], 'S');
    EXPECT_EQ(b[1], 'L');
    EXPECT_EQ(b[2], 25);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(u32_at(b, 4), 0xCAFEBABEu);
    EXPECT_EQ(b[8], 2);
    EXPECT_EQ(b[9], kStatsClockValid | kStatsVsync);
    EXPECT_EQ(u16_at(b, 10), 0x1234u);
    EXPECT_EQ(u32_at(b, 12), 0xA1B2C3D4u);
    EXPECT_EQ(u32_at(b, 16), 0x0BADF00Du);

    const std::vector<std::pair<size_t, uint32_t>> u32_fields = {
        {20, 1'000}, {24, 3'000}, {28, 5'000}, {32, 5'000}, {36, 6'000},  {40, 6'000},  {44, 7'000}, {48, 7'000},
        {52, 8'000}, {56, 8'000}, {60, 9'000}, {64, 9'000}, {68, 10'000}, {72, 10'000}, {76, 101},   {80, 102},
        {84, 103},   {88, 104},   {92, 105},   {96, 106},   {100, 107},   {104, 108},   {112, 111},  {116, 112},
    };
    for (const auto& [offset, value] : u32_fields) EXPECT_EQ(u32_at(b, offset), value) << "offset " << offset;
    EXPECT_EQ(u16_at(b, 108), 109u);
    EXPECT_EQ(u16_at(b, 110), 110u);
}

TEST(ReportInterval, MonotonicMillisecondsCapped) {
    EXPECT_EQ(report_interval_ms(1'000'000, 1'500'999), 500u);
    EXPECT_EQ(report_interval_ms(0, 70'000'000), 65535u);
    EXPECT_EQ(report_interval_ms(2'000, 1'000), 0u);
}

TEST(PendingResize, PacksWidthHeightAndFirstFrame) {
    const PendingResize r{1920, 1080, 500};
    const uint64_t packed = pack_pending_resize(r);
    EXPECT_EQ(packed, uint64_t{1920} << 48 | uint64_t{1080} << 32 | 500);
    EXPECT_EQ(unpack_pending_resize(packed), r);
    EXPECT_EQ(unpack_pending_resize(0), std::nullopt);

    EXPECT_FALSE(resize_reached(r, 480));
    EXPECT_TRUE(resize_reached(r, 500));
    EXPECT_TRUE(resize_reached(r, 501));
    // Ids compare as a signed difference, so a resize across the wrap still lands.
    EXPECT_TRUE(resize_reached({1280, 720, 0xFFFFFFF0}, 5));
    EXPECT_FALSE(resize_reached({1280, 720, 5}, 0xFFFFFFF0));
}

TEST(PendingResize, ClearKeepsANewerResize) {
    SessionStats stats;
    stats.set_pending_resize({1920, 1080, 500});
    const uint64_t seen = stats.pending_resize.load();
    // "tcp-rx" announces another resize while the first is being acted on.
    stats.set_pending_resize({1280, 720, 900});
    EXPECT_FALSE(stats.clear_pending_resize(seen));
    EXPECT_EQ(unpack_pending_resize(stats.pending_resize.load()), (PendingResize{1280, 720, 900}));
    EXPECT_TRUE(stats.clear_pending_resize(stats.pending_resize.load()));
    EXPECT_EQ(stats.pending_resize.load(), 0u);
}

TEST(PendingResize, ConcurrentAnnounceAndClearLosesNoLatestResize) {
    SessionStats stats;
    constexpr uint32_t kResizes = 20'000;
    std::atomic<bool> done{false};
    std::vector<uint64_t> cleared;
    std::thread clearer([&] {
        while (!done.load()) {
            const uint64_t seen = stats.pending_resize.load();
            if (seen != 0 && stats.clear_pending_resize(seen)) cleared.push_back(seen);
        }
    });
    uint64_t last = 0;
    for (uint32_t id = 1; id <= kResizes; ++id) {
        stats.set_pending_resize({1920, 1080, id});
        last = pack_pending_resize({1920, 1080, id});
    }
    done = true;
    clearer.join();
    // The newest announcement is either still pending or was acted on; never dropped unseen.
    const uint64_t now = stats.pending_resize.load();
    EXPECT_TRUE(now == last || (now == 0 && !cleared.empty() && cleared.back() == last));
}

TEST(SessionStats, ConcurrentWritersLoseNothing) {
    SessionStats stats;
    constexpr int kThreads = 4;
    constexpr uint32_t kPerThread = 5'000;
    std::atomic<bool> writing{true};
    std::atomic<int> running{kThreads};

    uint64_t presented_seen = 0;
    uint32_t batch_seen = 0;
    uint64_t e2e_max_seen = 0;
    std::thread reader([&] {
        // Snapshots and reports run while the writers add; nothing may fall between them.
        while (writing.load()) {
            const StatsSnapshot s = stats_snapshot(stats);
            presented_seen += s.frames_presented;
            e2e_max_seen = std::max(e2e_max_seen, static_cast<uint64_t>(std::llround(s.e2e_max_ms * 1000.0)));
            batch_seen = std::max<uint32_t>(batch_seen, build_stats_report(stats, {}).max_batch);
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (uint32_t i = 1; i <= kPerThread; ++i) {
                stats.frames_presented += 1;
                stats.report_presented += 1;
                stats.raise_max_batch(i % 1000 + static_cast<uint32_t>(t));
                stats.record_end_to_end(i * 10 + static_cast<uint32_t>(t));
                stats.record_decode_time(1);
            }
            if (--running == 0) writing = false;
        });
    }
    for (auto& w : writers) w.join();
    reader.join();

    const StatsSnapshot tail = stats_snapshot(stats);
    EXPECT_EQ(presented_seen + tail.frames_presented, uint64_t{kThreads} * kPerThread);
    EXPECT_EQ(stats.report_presented.load(), uint32_t{kThreads} * kPerThread);
    const uint32_t batch_max = std::max<uint32_t>(batch_seen, build_stats_report(stats, {}).max_batch);
    EXPECT_EQ(batch_max, 999u + kThreads - 1);
    EXPECT_EQ(std::max(e2e_max_seen, static_cast<uint64_t>(std::llround(tail.e2e_max_ms * 1000.0))),
              uint64_t{kPerThread} * 10 + kThreads - 1);
}
