// The render thread's decisions that need no decoder or window: how late a batch of
// frames may be, which of its frames are decoded, and which frame a picture belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace vesko {

// A batch is late when its oldest frame is older than two frame intervals of the host's
// target rate, but never less than this...
inline constexpr uint64_t kMinLatenessUs = 35'000;
// ...or when it holds this many frames, whatever their age.
inline constexpr size_t kLateBatchFrames = 7;
// While waiting, a keyframe at least this far back from the newest frame (1 = newest) is
// only taken when it is young.
inline constexpr size_t kOldKeyframePosition = 5;
// Frames handed to the decoder whose picture has not come out yet.
inline constexpr size_t kMaxInFlight = 32;
// Failures in a row without a picture that end the session.
inline constexpr uint32_t kMaxDecodeErrors = 30;

// 2 x (1,000,000 / max(target_fps, 1)) us, at least kMinLatenessUs.
uint64_t lateness_threshold_us(uint32_t target_fps);

// now - then, 0 when then is later (clocks of different threads or hosts disagree).
inline uint64_t elapsed_us(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

struct BatchFrame {
    bool keyframe = false;
    uint64_t complete_us = 0;
};

// What to do with a batch (oldest frame first). The frames before `first` are dropped;
// first == the batch's size drops them all.
struct BatchPlan {
    size_t first = 0;
    bool flush = false;  // flush the decoder, empty the in-flight list, forget the last id
    bool start_waiting = false;
    bool stop_waiting = false;
    bool request_keyframe = false;
    bool operator==(const BatchPlan&) const = default;
};

BatchPlan plan_batch(std::span<const BatchFrame> batch, uint64_t now_us, uint64_t threshold_us, bool waiting);

struct InFlightEntry {
    int64_t sample_time = 0;
    std::optional<uint64_t> capture_time;
    uint32_t frame_id = 0;
};

// The entry a picture belongs to, removed from the list with every older one; none when
// the list is empty or holds only older entries (the caller then uses the current frame).
std::optional<InFlightEntry> match_in_flight(std::deque<InFlightEntry>& in_flight,
                                             std::optional<int64_t> picture_sample_time);

// Frames between the one given to the decoder last and the one it put out, 0 when the
// picture is not older (ids wrap at 2^32).
uint32_t decoder_lag(uint32_t current_id, uint32_t matched_id);

// Decoders hand out planes up to this much larger than the stream's picture (surfaces
// aligned to coding blocks).
inline constexpr uint32_t kSurfaceAlignment = 64;

struct ShownSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const ShownSize&) const = default;
};

// The size a decoded picture of planes plane_width x plane_height is shown at: the
// stream's, when the planes are the stream's picture on an aligned surface; otherwise
// the planes' own (a keyframe that changed the size without a stream resize is shown
// whole, fitted, rather than cropped or stretched to the old shape).
ShownSize shown_picture_size(uint32_t stream_width, uint32_t stream_height, uint32_t plane_width,
                             uint32_t plane_height);

// Whether frame_id is at or past the first frame of a pending resize (0 = none).
bool resize_applies(uint64_t pending_resize, uint32_t frame_id);

}  // namespace vesko
