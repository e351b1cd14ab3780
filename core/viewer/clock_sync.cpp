#include "core/viewer/clock_sync.h"

#include <limits>

#include "core/base/saturate.h"

namespace vesko {

namespace {

// Wide enough that no sum or difference of two u64 clock readings overflows.
__extension__ typedef __int128 Wide;
__extension__ typedef unsigned __int128 WideU;

// Only an absurd Pong leaves the 64-bit range; it then pins at the edge.
int64_t clamp_i64(Wide v) {
    constexpr Wide lo = std::numeric_limits<int64_t>::min();
    constexpr Wide hi = std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(v < lo ? lo : v > hi ? hi : v);
}

constexpr uint64_t kSrttRiseSlackUs = 200;

}  // namespace

ClockSample pong_sample(const Pong& pong, uint64_t now_us) {
    const uint64_t e = pong.echo;
    const uint64_t s = pong.host_send_us;
    if (!pong.host_recv_us) {
        const uint64_t rtt = sat_sub(now_us, e);
        const Wide offset = Wide{s} - (Wide{e} + rtt / 2);
        return {rtt, clamp_i64(offset)};
    }
    const uint64_t r = *pong.host_recv_us;
    const uint64_t rtt = sat_sub(sat_sub(now_us, e), sat_sub(s, r));
    // (r - e) + (s - now), halved by an arithmetic shift: rounds toward negative infinity.
    const Wide twice = (Wide{r} + s) - (Wide{e} + now_us);
    return {rtt, clamp_i64(twice >> 1)};
}

uint64_t ClockSync::add_sample(const Pong& pong, uint64_t now_us) {
    const ClockSample sample = pong_sample(pong, now_us);
    std::lock_guard lock(mutex_);
    samples_.push_back(sample);
    if (samples_.size() > kClockSamples) samples_.pop_front();
    // The fastest exchange had the least queueing, so its offset is the most
    // trustworthy; among equals the oldest stands.
    const ClockSample* best = &samples_.front();
    for (const ClockSample& s : samples_) {
        if (s.rtt_us < best->rtt_us) best = &s;
    }
    offset_us_ = best->offset_us;
    valid_ = true;
    return sample.rtt_us;
}

std::optional<uint64_t> ClockSync::to_viewer_clock(uint64_t capture_us) const {
    std::lock_guard lock(mutex_);
    if (!valid_) return std::nullopt;
    const Wide v = Wide{capture_us} - offset_us_;
    if (v < 0 || v > std::numeric_limits<int64_t>::max()) return std::nullopt;
    return static_cast<uint64_t>(v);
}

bool ClockSync::valid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

int64_t ClockSync::offset_us() const {
    std::lock_guard lock(mutex_);
    return offset_us_;
}

uint64_t smooth_rtt(uint64_t srtt_us, uint64_t rtt_us) {
    if (srtt_us == 0) return rtt_us;
    const WideU limit = ((static_cast<WideU>(srtt_us) * 7 + rtt_us) >> 3) + kSrttRiseSlackUs;
    if (rtt_us < limit) return rtt_us;
    return limit > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                        : static_cast<uint64_t>(limit);
}

}  // namespace vesko
