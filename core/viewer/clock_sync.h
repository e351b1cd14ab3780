// Turns the Ping/Pong exchange into round-trip times and the offset between the
// host's process clock and ours, so that the capture times in video fragments can
// be read on the viewer's clock. Owned by "udp-rx" alone.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/protocol/datagrams.h"

namespace vesko {

struct ClockSample {
    uint64_t rtt_us = 0;
    int64_t offset_us = 0;  // host clock minus viewer clock

    bool operator==(const ClockSample&) const = default;
};

// One sample from a Pong received at now_us (our now_micros; its echo is our
// now_micros when the Ping left): the round-trip time without the host's hold
// time when the long form tells it, and the host clock's lead over ours.
ClockSample pong_sample(const Pong& pong, uint64_t now_us);

inline constexpr size_t kClockSamples = 32;

class ClockSync {
public:
    // Stores the sample of this Pong and returns its round-trip time.
    uint64_t add_sample(const Pong& pong, uint64_t now_us);

    // The host capture time capture_us on our clock; none before the first Pong
    // or when it would fall before our clock's origin.
    std::optional<uint64_t> to_viewer_clock(uint64_t capture_us) const;

    bool valid() const;
    int64_t offset_us() const;

private:
    // Never contended ("udp-rx" is the only user); kept so a reader elsewhere stays safe.
    mutable std::mutex mutex_;
    std::deque<ClockSample> samples_;  // the last kClockSamples, oldest first
    int64_t offset_us_ = 0;            // of the sample with the smallest rtt
    bool valid_ = false;
};

// The smoothed round-trip time "udp-rx" keeps: it follows a lower sample at once
// and rises by at most an eighth of the difference plus 200 us per sample.
// srtt_us 0 means no sample yet.
uint64_t smooth_rtt(uint64_t srtt_us, uint64_t rtt_us);

}  // namespace vesko
