#include "viewer/render/render_rules.h"

#include <algorithm>

#include "core/viewer/session_stats.h"

namespace vesko {

uint64_t lateness_threshold_us(uint32_t target_fps) {
    const uint64_t interval = 1'000'000 / std::max<uint64_t>(target_fps, 1);
    return std::max<uint64_t>(2 * interval, kMinLatenessUs);
}

BatchPlan plan_batch(std::span<const BatchFrame> batch, uint64_t now_us, uint64_t threshold_us, bool waiting) {
    const size_t n = batch.size();
    BatchPlan plan;
    if (n == 0) return plan;
    // k counts from the newest frame (1); the keyframe is the newest one.
    size_t k = 0;
    for (size_t i = n; i-- > 0;) {
        if (batch[i].keyframe) {
            k = n - i;
            break;
        }
    }
    const auto age = [&](size_t index) { return elapsed_us(now_us, batch[index].complete_us); };
    BatchPlan drop_all;
    drop_all.first = n;
    drop_all.request_keyframe = true;

    if (waiting) {
        if (k == 0) return drop_all;
        if (k >= kOldKeyframePosition && (age(n - k) > threshold_us || k >= kLateBatchFrames)) return drop_all;
        plan.first = n - k;
        plan.stop_waiting = true;
        return plan;
    }
    const bool lagging = age(0) > threshold_us || n >= kLateBatchFrames;
    if (!lagging) return plan;
    if (k == 0 || (k == n && n >= kOldKeyframePosition)) {
        drop_all.flush = true;
        drop_all.start_waiting = true;
        return drop_all;
    }
    if (k == n) return plan;
    plan.first = n - k;
    plan.flush = true;
    return plan;
}

std::optional<InFlightEntry> match_in_flight(std::deque<InFlightEntry>& in_flight,
                                             std::optional<int64_t> picture_sample_time) {
    if (!picture_sample_time) {
        if (in_flight.empty()) return std::nullopt;
        InFlightEntry oldest = in_flight.front();
        in_flight.pop_front();
        return oldest;
    }
    while (!in_flight.empty() && in_flight.front().sample_time < *picture_sample_time) in_flight.pop_front();
    if (in_flight.empty()) return std::nullopt;
    InFlightEntry match = in_flight.front();
    in_flight.pop_front();
    return match;
}

uint32_t decoder_lag(uint32_t current_id, uint32_t matched_id) {
    const auto difference = static_cast<int32_t>(current_id - matched_id);
    return difference > 0 ? static_cast<uint32_t>(difference) : 0;
}

bool resize_applies(uint64_t pending_resize, uint32_t frame_id) {
    const auto resize = unpack_pending_resize(pending_resize);
    return resize && resize_reached(*resize, frame_id);
}

ShownSize shown_picture_size(uint32_t stream_width, uint32_t stream_height, uint32_t plane_width,
                             uint32_t plane_height) {
    const auto aligned = [](uint32_t stream, uint32_t plane) {
        return plane >= stream && plane - stream < kSurfaceAlignment;
    };
    if (aligned(stream_width, plane_width) && aligned(stream_height, plane_height)) {
        return {stream_width, stream_height};
    }
    return {plane_width, plane_height};
}

}  // namespace vesko
