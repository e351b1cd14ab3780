// The host's bitrate adaptation: turns the viewer's StatsReports into a lower or higher
// target rate. The controller is a pure state machine; the video pipeline feeds it every
// report of its session with the time and the transport's byte counter at that moment,
// and applies the changes it returns.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "host/udp.h"

namespace vesko {

// Round-trip minima are compared with the smallest one seen in this window.
inline constexpr uint64_t kRttWindowUs = 20'000'000;
// No change for this long after a decrease.
inline constexpr uint64_t kDecreaseHoldUs = 1'000'000;
// Fewer fragments than this between two reports say nothing about loss.
inline constexpr uint32_t kMinLossSampleFragments = 200;
inline constexpr double kLossyFraction = 0.3;
inline constexpr uint32_t kHighRttUs = 25'000;
inline constexpr uint32_t kMinQueueingExcessUs = 10'000;
inline constexpr uint32_t kGoodExcessMaxUs = 3'999;
// A decrease never takes the rate below this (nor raises a rate already below it).
inline constexpr uint32_t kDecreaseFloorKbps = 5'000;
// The shortest interval the send rate is measured over, in seconds.
inline constexpr double kMinRateIntervalS = 0.05;

// A new target the pipeline is to apply.
struct BitrateChange {
    uint32_t kbps = 0;
    // "rtt min 31.3 ms (base 4.2), loss 40.0 %, using 30 Mbit/s".
    std::string reason;
    bool operator==(const BitrateChange&) const = default;
};

// The adaptation state of one pipeline run. Times are microseconds on one monotonic time line.
class BitrateController {
public:
    // bitrate_kbps: the session's target now; max_bitrate_kbps: the ceiling; start_us:
    // the frame loop's start, before which nothing changes.
    BitrateController(uint32_t bitrate_kbps, uint32_t max_bitrate_kbps, uint64_t start_us);

    // One report of this pipeline's session, handled at now_us when the transport had sent
    // bytes_sent bytes in all. Returns the new target when the report changes it.
    std::optional<BitrateChange> on_report(const ViewerReportSample& report, uint64_t now_us, uint64_t bytes_sent);

    uint32_t current_kbps() const { return current_kbps_; }
    uint32_t ceiling_kbps() const { return ceiling_kbps_; }
    uint64_t hold_until_us() const { return hold_until_us_; }
    uint32_t good_reports() const { return good_reports_; }
    uint32_t lossy_reports() const { return lossy_reports_; }

private:
    struct RttSample {
        uint64_t at_us;
        uint32_t rtt_us;
    };
    struct Measurement {
        uint32_t rtt_us = 0;
        uint32_t base_us = 0;
        double loss = 0;  // fraction
        uint64_t send_kbps = 0;
    };

    std::optional<BitrateChange> decrease(const Measurement& m, uint64_t now_us);
    std::optional<BitrateChange> good_report(const Measurement& m, uint64_t now_us);
    uint32_t base_rtt(uint32_t rtt_us, uint64_t now_us);

    std::deque<RttSample> rtt_window_;  // the non-zero minima of the last 20 s, oldest first
    bool decreased_ = false;
    uint32_t rate_before_decrease_ = 0;
    uint64_t hold_until_us_;
    uint64_t last_report_at_us_ = 0;
    uint64_t last_bytes_ = 0;
    std::optional<ViewerReportSample> last_report_;
    uint32_t ceiling_kbps_;
    uint32_t current_kbps_;
    uint32_t good_reports_ = 0;
    uint32_t lossy_reports_ = 0;
};

// "bitrate {} -> {} Mbit/s: {}".
std::string bitrate_change_line(uint32_t old_kbps, uint32_t new_kbps, const std::string& reason);

}  // namespace vesko
