#include "core/viewer/session_stats.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "core/base/saturate.h"

namespace vesko {

namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();

template <class T>
void atomic_max(std::atomic<T>& target, T value) {
    T seen = target.load();
    while (seen < value && !target.compare_exchange_weak(seen, value)) {
    }
}

}  // namespace

double mean_ms(uint64_t sum_us, uint64_t count) {
    if (count == 0) return 0;
    return static_cast<double>(sum_us) / static_cast<double>(count) / 1000.0;
}

uint64_t pack_pending_resize(const PendingResize& r) {
    return uint64_t{r.width} << 48 | uint64_t{r.height} << 32 | r.first_frame_id;
}

std::optional<PendingResize> unpack_pending_resize(uint64_t packed) {
    if (packed == 0) return std::nullopt;
    return PendingResize{static_cast<uint16_t>(packed >> 48), static_cast<uint16_t>(packed >> 32),
                         static_cast<uint32_t>(packed)};
}

bool resize_reached(const PendingResize& resize, uint32_t keyframe_id) {
    return static_cast<int32_t>(keyframe_id - resize.first_frame_id) >= 0;
}

SessionStats::SessionStats(uint32_t hello_fps, uint32_t hello_kbps)
    : target_fps(std::max<uint32_t>(hello_fps, 1)), target_kbps(hello_kbps) {}

void SessionStats::append(std::vector<uint32_t>& series, uint64_t value_us) {
    std::lock_guard lock(series_mutex_);
    if (series.size() < kSeriesCapacity) {
        series.push_back(static_cast<uint32_t>(std::min(value_us, kMaxU32)));
    }
}

void SessionStats::record_rtt(uint64_t v) {
    last_rtt_us = v;
    append(series_.rtt, v);
}

void SessionStats::record_network_delay(uint64_t v) { append(series_.network, v); }

void SessionStats::record_assembly_time(uint64_t v) { append(series_.assembly, v); }

void SessionStats::record_queue_time(uint64_t v) {
    queue_sum_us += v;
    queue_count += 1;
    append(series_.queue, v);
}

void SessionStats::record_decode_time(uint64_t v) {
    decode_sum_us += v;
    decode_count += 1;
    append(series_.decode, v);
}

void SessionStats::record_present_time(uint64_t v) {
    present_sum_us += v;
    present_count += 1;
    append(series_.present, v);
}

void SessionStats::record_end_to_end(uint64_t v) {
    e2e_sum_us += v;
    e2e_count += 1;
    atomic_max(e2e_max_us, v);
    append(series_.end_to_end, v);
}

void SessionStats::raise_max_decoder_lag(uint32_t frames) { atomic_max(max_decoder_lag, frames); }

void SessionStats::raise_max_batch(uint32_t frames) { atomic_max(max_batch, frames); }

void SessionStats::set_pending_resize(const PendingResize& resize) { pending_resize = pack_pending_resize(resize); }

bool SessionStats::clear_pending_resize(uint64_t expected) {
    return pending_resize.compare_exchange_strong(expected, 0);
}

SessionStats::Series SessionStats::take_series() {
    Series out;
    std::lock_guard lock(series_mutex_);
    std::swap(out, series_);
    return out;
}

StatsSnapshot stats_snapshot(SessionStats& s) {
    StatsSnapshot out;
    out.frames_assembled = s.frames_assembled.exchange(0);
    out.bytes_received = s.bytes_received.exchange(0);
    out.nacks_sent = s.nacks_sent.exchange(0);
    out.frames_dropped = s.frames_dropped.exchange(0);
    out.keyframe_requests = s.keyframe_requests.exchange(0);
    out.frames_presented = s.frames_presented.exchange(0);
    const uint64_t e2e_max = s.e2e_max_us.exchange(0);
    const uint64_t e2e_sum = s.e2e_sum_us.exchange(0);
    const uint64_t e2e_count = s.e2e_count.exchange(0);
    const uint64_t transfer_sum = s.transfer_sum_us.exchange(0);
    const uint64_t transfer_count = s.transfer_count.exchange(0);
    const uint64_t queue_sum = s.queue_sum_us.exchange(0);
    const uint64_t queue_count = s.queue_count.exchange(0);
    const uint64_t decode_sum = s.decode_sum_us.exchange(0);
    const uint64_t decode_count = s.decode_count.exchange(0);
    const uint64_t present_sum = s.present_sum_us.exchange(0);
    const uint64_t present_count = s.present_count.exchange(0);
    out.e2e_mean_ms = mean_ms(e2e_sum, e2e_count);
    out.e2e_samples = e2e_count;
    out.e2e_max_ms = static_cast<double>(e2e_max) / 1000.0;
    out.transfer_ms = mean_ms(transfer_sum, transfer_count);
    out.queue_ms = mean_ms(queue_sum, queue_count);
    out.decode_ms = mean_ms(decode_sum, decode_count);
    out.present_ms = mean_ms(present_sum, present_count);
    out.rtt_ms = static_cast<double>(s.last_rtt_us.load()) / 1000.0;
    out.target_fps = s.target_fps.load();
    out.target_kbps = s.target_kbps.load();
    return out;
}

namespace {

// The value at index ceil(95 n / 100) - 1 of the sorted samples, n >= 1.
uint32_t p95_of_sorted(const std::vector<uint32_t>& sorted) {
    const uint64_t n = sorted.size();
    const uint64_t rank = (95 * n + 99) / 100;
    return sorted[static_cast<size_t>(std::min(rank == 0 ? 0 : rank - 1, n - 1))];
}

// Sorts the series; zeros for an empty one.
std::pair<uint32_t, uint32_t> mean_and_p95(std::vector<uint32_t>& series) {
    if (series.empty()) return {0, 0};
    uint64_t sum = 0;
    for (uint32_t v : series) sum += v;
    const uint64_t mean = sum / series.size();
    std::sort(series.begin(), series.end());
    return {static_cast<uint32_t>(std::min(mean, kMaxU32)), p95_of_sorted(series)};
}

}  // namespace

StatsReport build_stats_report(SessionStats& s, const StatsReportTick& tick) {
    SessionStats::Series series = s.take_series();
    const uint32_t decoder_lag = s.max_decoder_lag.exchange(0);
    const uint32_t batch = s.max_batch.exchange(0);

    StatsReport r;
    r.flags = static_cast<uint8_t>((tick.clock_valid ? kStatsClockValid : 0) | (s.vsync.load() ? kStatsVsync : 0) |
                                   (s.tearing_supported.load() ? kStatsTearing : 0));
    r.interval_ms = tick.interval_ms;
    r.seq = tick.seq;
    r.last_delivered = tick.last_delivered;

    if (!series.rtt.empty()) {
        std::sort(series.rtt.begin(), series.rtt.end());
        r.rtt_min = series.rtt.front();
        r.rtt_p95 = p95_of_sorted(series.rtt);
    }
    std::tie(r.network_mean, r.network_p95) = mean_and_p95(series.network);
    std::tie(r.assembly_mean, r.assembly_p95) = mean_and_p95(series.assembly);
    std::tie(r.queue_mean, r.queue_p95) = mean_and_p95(series.queue);
    std::tie(r.decode_mean, r.decode_p95) = mean_and_p95(series.decode);
    std::tie(r.present_mean, r.present_p95) = mean_and_p95(series.present);
    std::tie(r.e2e_mean, r.e2e_p95) = mean_and_p95(series.end_to_end);

    r.frames_assembled = s.report_assembled.load();
    r.frames_presented = s.report_presented.load();
    r.dropped_net = s.report_dropped_net.load();
    r.dropped_decoder = s.report_dropped_decoder.load();
    r.nacks = s.report_nacks.load();
    r.keyframe_requests = s.report_keyframe_requests.load();
    r.fragments_expected = s.report_fragments_expected.load();
    r.fragments_lost = s.report_fragments_lost.load();
    r.max_decoder_lag = saturate_u16(decoder_lag);
    r.max_batch = saturate_u16(batch);
    r.large_expected = s.report_large_expected.load();
    r.large_lost = s.report_large_lost.load();
    return r;
}

uint16_t report_interval_ms(uint64_t since_us, uint64_t now_us) {
    if (now_us <= since_us) return 0;
    return saturate_u16((now_us - since_us) / 1000);
}

}  // namespace vesko
