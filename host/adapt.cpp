#include "host/adapt.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace vesko {

namespace {

// A decrease keeps kDecreaseNumerator / kDecreaseDenominator of the current rate.
constexpr uint64_t kDecreaseNumerator = 8;
constexpr uint64_t kDecreaseDenominator = 10;
constexpr uint64_t kIncreasePercent = 115;
// Close to the rate the last decrease left, the climb slows down.
constexpr uint64_t kCautiousIncreasePercent = 104;
constexpr uint64_t kCautiousFromPercent = 85;
// An increase needs the host to send at least kUsedShareTenths tenths of the target: a
// rate the encoder does not fill says nothing about what the link would carry.
constexpr uint64_t kUsedShareTenths = 6;
constexpr uint32_t kGoodReportsForIncrease = 2;

std::string reason_text(uint32_t rtt_us, uint32_t base_us, double loss, uint64_t send_kbps) {
    return fmt::format("rtt min {:.1f} ms (base {:.1f}), loss {:.1f} %, using {:.0f} Mbit/s", rtt_us / 1000.0,
                       base_us / 1000.0, loss * 100.0, static_cast<double>(send_kbps) / 1000.0);
}

}  // namespace

BitrateController::BitrateController(uint32_t bitrate_kbps, uint32_t max_bitrate_kbps, uint64_t start_us)
    : hold_until_us_(start_us),
      ceiling_kbps_(max_bitrate_kbps),
      current_kbps_(std::min(bitrate_kbps, max_bitrate_kbps)) {}

std::optional<BitrateChange> BitrateController::on_report(const ViewerReportSample& report, uint64_t now_us,
                                                          uint64_t bytes_sent) {
    const std::optional<ViewerReportSample> previous = std::exchange(last_report_, report);
    if (!previous) {
        last_report_at_us_ = now_us;
        last_bytes_ = bytes_sent;
        return std::nullopt;
    }
    if (report.seq == previous->seq) return std::nullopt;

    Measurement m;
    const double elapsed_s = now_us > last_report_at_us_ ? static_cast<double>(now_us - last_report_at_us_) / 1e6 : 0;
    const double dt = std::max(elapsed_s, kMinRateIntervalS);
    const uint64_t bytes = bytes_sent > last_bytes_ ? bytes_sent - last_bytes_ : 0;
    m.send_kbps = static_cast<uint64_t>(static_cast<double>(bytes) * 8.0 / dt / 1000.0);
    last_report_at_us_ = now_us;
    last_bytes_ = bytes_sent;

    // The viewer's counters are cumulative u32 values: their differences wrap.
    const uint32_t expected = report.fragments_expected - previous->fragments_expected;
    if (expected >= kMinLossSampleFragments) {
        const uint32_t lost = std::min(report.fragments_lost - previous->fragments_lost, expected);
        m.loss = static_cast<double>(lost) / static_cast<double>(expected);
    }

    m.rtt_us = report.rtt_min_us;
    m.base_us = base_rtt(m.rtt_us, now_us);
    const uint32_t excess = m.rtt_us > m.base_us ? m.rtt_us - m.base_us : 0;

    lossy_reports_ = m.loss > kLossyFraction ? lossy_reports_ + 1 : 0;

    const bool has_rtt = m.rtt_us != 0;
    if ((has_rtt && excess > std::max(m.base_us, kMinQueueingExcessUs)) || (has_rtt && m.rtt_us > kHighRttUs) ||
        lossy_reports_ > 1) {
        return decrease(m, now_us);
    }
    if (has_rtt && excess <= kGoodExcessMaxUs && lossy_reports_ == 0) return good_report(m, now_us);
    good_reports_ = 0;
    return std::nullopt;
}

uint32_t BitrateController::base_rtt(uint32_t rtt_us, uint64_t now_us) {
    if (rtt_us != 0) rtt_window_.push_back({now_us, rtt_us});
    // An entry exactly 20 s old still counts.
    while (!rtt_window_.empty() && now_us > rtt_window_.front().at_us &&
           now_us - rtt_window_.front().at_us > kRttWindowUs) {
        rtt_window_.pop_front();
    }
    if (rtt_window_.empty()) return rtt_us;
    uint32_t base = rtt_window_.front().rtt_us;
    for (const RttSample& sample : rtt_window_) base = std::min(base, sample.rtt_us);
    return base;
}

std::optional<BitrateChange> BitrateController::decrease(const Measurement& m, uint64_t now_us) {
    good_reports_ = 0;
    if (now_us < hold_until_us_) return std::nullopt;
    const uint64_t current = current_kbps_;
    const uint64_t cut = current * kDecreaseNumerator / kDecreaseDenominator;
    const auto next = static_cast<uint32_t>(std::max<uint64_t>(cut, std::min<uint64_t>(current, kDecreaseFloorKbps)));
    if (next == current_kbps_) return std::nullopt;
    decreased_ = true;
    rate_before_decrease_ = current_kbps_;
    current_kbps_ = next;
    hold_until_us_ = now_us + kDecreaseHoldUs;
    return BitrateChange{next, reason_text(m.rtt_us, m.base_us, m.loss, m.send_kbps)};
}

std::optional<BitrateChange> BitrateController::good_report(const Measurement& m, uint64_t now_us) {
    ++good_reports_;
    const uint64_t current = current_kbps_;
    if (good_reports_ < kGoodReportsForIncrease || now_us < hold_until_us_ ||
        m.send_kbps * 10 < current * kUsedShareTenths || current_kbps_ >= ceiling_kbps_) {
        return std::nullopt;
    }
    good_reports_ = 0;
    const bool cautious = decreased_ && current * 100 >= uint64_t{rate_before_decrease_} * kCautiousFromPercent;
    const uint64_t factor = cautious ? kCautiousIncreasePercent : kIncreasePercent;
    const auto next = static_cast<uint32_t>(std::min<uint64_t>(current * factor / 100, ceiling_kbps_));
    if (next == current_kbps_) return std::nullopt;
    current_kbps_ = next;
    return BitrateChange{next, reason_text(m.rtt_us, m.base_us, m.loss, m.send_kbps)};
}

std::string bitrate_change_line(uint32_t old_kbps, uint32_t new_kbps, const std::string& reason) {
    return fmt::format("bitrate {} -> {} Mbit/s: {}", old_kbps / 1000, new_kbps / 1000, reason);
}

}  // namespace vesko
