// What one viewer session measures, shared by every thread of the session:
// latency series for the StatsReport sent to the host, counters and latency sums
// for the once-a-second statistics line, the host's current targets and a few
// flags. Counters are std::atomic and are added to directly by their writers.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/protocol/datagrams.h"

namespace vesko {

// At most this many samples per series between two reports; later ones only
// count in the sums.
inline constexpr size_t kSeriesCapacity = 512;

// The values of the statistics line; the counts are those since the previous snapshot.
struct StatsSnapshot {
    uint64_t frames_assembled = 0;
    uint64_t bytes_received = 0;
    uint64_t nacks_sent = 0;
    uint64_t frames_dropped = 0;
    uint64_t keyframe_requests = 0;
    uint64_t frames_presented = 0;
    double e2e_mean_ms = 0;
    double e2e_max_ms = 0;
    uint64_t e2e_samples = 0;  // latencies measured in the interval; 0: the means say nothing
    double transfer_ms = 0;
    double queue_ms = 0;
    double decode_ms = 0;
    double present_ms = 0;
    double rtt_ms = 0;
    uint32_t target_fps = 0;
    uint32_t target_kbps = 0;
};

// A stream resize announced by the host and not yet shown.
struct PendingResize {
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t first_frame_id = 0;  // frames from this id on have the new size

    bool operator==(const PendingResize&) const = default;
};

// width << 48 | height << 32 | first frame id, the value kept in pending_resize.
uint64_t pack_pending_resize(const PendingResize& resize);
// None for 0 (no resize pending).
std::optional<PendingResize> unpack_pending_resize(uint64_t packed);
// Whether a keyframe with this id shows the resize: its id is not before the
// first frame id of the new size (compared as a signed 32-bit difference, so the
// ids may wrap).
bool resize_reached(const PendingResize& resize, uint32_t keyframe_id);

class SessionStats {
public:
    SessionStats() = default;
    // The host's targets as HelloAck announced them; the frame rate is at least 1.
    SessionStats(uint32_t hello_fps, uint32_t hello_kbps);

    SessionStats(const SessionStats&) = delete;
    SessionStats& operator=(const SessionStats&) = delete;

    // Recorders, callable from any thread; values in microseconds.
    void record_rtt(uint64_t value_us);
    void record_network_delay(uint64_t value_us);
    void record_assembly_time(uint64_t value_us);
    void record_queue_time(uint64_t value_us);
    void record_decode_time(uint64_t value_us);
    void record_present_time(uint64_t value_us);
    void record_end_to_end(uint64_t value_us);

    // Raise the per-report maxima (each report exchanges them with 0).
    void raise_max_decoder_lag(uint32_t frames);
    void raise_max_batch(uint32_t frames);

    // Announce a resize; a later one replaces one not yet shown.
    void set_pending_resize(const PendingResize& resize);
    // Clears pending_resize only while it still holds expected, the value the
    // caller acted on: a newer resize stored meanwhile by "tcp-rx" stays pending.
    // Returns whether it cleared.
    bool clear_pending_resize(uint64_t expected);

    // The seven series of one report interval, each in recording order.
    struct Series {
        std::vector<uint32_t> rtt;
        std::vector<uint32_t> network;
        std::vector<uint32_t> assembly;
        std::vector<uint32_t> queue;
        std::vector<uint32_t> decode;
        std::vector<uint32_t> present;
        std::vector<uint32_t> end_to_end;
    };
    // Moves the series out, leaving them empty: the end of a report interval.
    Series take_series();

    // Statistics-line counters, sums, counts and maximum: taken and reset by stats_snapshot.
    std::atomic<uint64_t> frames_assembled{0};
    std::atomic<uint64_t> bytes_received{0};
    std::atomic<uint64_t> nacks_sent{0};
    std::atomic<uint64_t> frames_dropped{0};
    std::atomic<uint64_t> keyframe_requests{0};
    std::atomic<uint64_t> frames_presented{0};
    std::atomic<uint64_t> e2e_sum_us{0};
    std::atomic<uint64_t> e2e_count{0};
    std::atomic<uint64_t> e2e_max_us{0};
    std::atomic<uint64_t> transfer_sum_us{0};
    std::atomic<uint64_t> transfer_count{0};
    std::atomic<uint64_t> queue_sum_us{0};
    std::atomic<uint64_t> queue_count{0};
    std::atomic<uint64_t> decode_sum_us{0};
    std::atomic<uint64_t> decode_count{0};
    std::atomic<uint64_t> present_sum_us{0};
    std::atomic<uint64_t> present_count{0};
    // Never reset.
    std::atomic<uint64_t> last_rtt_us{0};

    // See pack_pending_resize; 0 = none. Clear it only with clear_pending_resize.
    std::atomic<uint64_t> pending_resize{0};
    std::atomic<uint32_t> target_fps{0};
    std::atomic<uint32_t> target_kbps{0};

    // Report counters: cumulative over the session, never reset.
    std::atomic<uint32_t> report_assembled{0};
    std::atomic<uint32_t> report_presented{0};
    std::atomic<uint32_t> report_dropped_net{0};
    std::atomic<uint32_t> report_dropped_decoder{0};
    std::atomic<uint32_t> report_nacks{0};
    std::atomic<uint32_t> report_keyframe_requests{0};
    std::atomic<uint32_t> report_fragments_expected{0};
    std::atomic<uint32_t> report_fragments_lost{0};
    std::atomic<uint32_t> report_large_expected{0};
    std::atomic<uint32_t> report_large_lost{0};

    // Maxima since the last report.
    std::atomic<uint32_t> max_decoder_lag{0};
    std::atomic<uint32_t> max_batch{0};

    std::atomic<bool> vsync{false};
    std::atomic<bool> tearing_supported{false};
    // A decoder is ready for this session's frames; "udp-rx" starts ReceiverHello on it.
    std::atomic<bool> decoder_attached{false};

private:
    void append(std::vector<uint32_t>& series, uint64_t value_us);

    // Guards the seven series only: held to append one value or to move them out.
    std::mutex series_mutex_;
    Series series_;
};

// What "udp-rx" knows at the moment of a report.
struct StatsReportTick {
    bool clock_valid = false;  // ClockSync::valid()
    uint16_t interval_ms = 0;  // since the previous report (or since the decoder was attached)
    uint32_t seq = 0;          // 1 for the first report of the session
    uint32_t last_delivered = 0;
};

// Ends the report interval: takes the series and the two maxima (both reset)
// and reads the cumulative counters and flags.
StatsReport build_stats_report(SessionStats& stats, const StatsReportTick& tick);

// The mean in milliseconds of count samples that sum to sum_us; 0 without samples.
double mean_ms(uint64_t sum_us, uint64_t count);

// Takes and resets the statistics-line counters; rtt and targets are only read.
StatsSnapshot stats_snapshot(SessionStats& stats);

// Milliseconds from since_us to now_us on now_micros' monotonic time line, as a
// report's interval: 0 if now is not later, at most 65535.
uint16_t report_interval_ms(uint64_t since_us, uint64_t now_us);

}  // namespace vesko
