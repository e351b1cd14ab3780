// The host's video encoder: picks an encoder transform (the display adapter's vendor
// first), configures it for low-latency constant-bitrate streaming and drives it from its
// own thread, "host-enc-events", which hands every finished access unit to a frame sink.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/channel.h"
#include "core/base/error.h"
#include "platform/encoder_transform.h"
#include "platform/nv12_picture.h"

namespace vesko {

// One access unit as Annex-B NAL units.
struct EncodedFrame {
    std::vector<uint8_t> data;  // keyframes begin with the parameter sets
    uint64_t timestamp_us = 0;  // capture time, now_micros() microseconds
    uint32_t frame_id = 0;      // 1 for the first frame of a pipeline run, then consecutive
    bool keyframe = false;      // decodable on its own
};

// Takes the frames on "host-enc-events", one call per frame, in output order; must not block long.
using FrameSink = std::function<void(EncodedFrame)>;

// Counters shared with the pipeline's statistics line; the encoder only adds to them.
struct EncoderStats {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> keyframes{0};
    std::atomic<uint64_t> encode_latency_sum_us{0};  // submit to output, frames whose submit was found
};

// The next frame id, shared by all encoders of one pipeline run.
using FrameIdCounter = std::atomic<uint32_t>;
std::shared_ptr<FrameIdCounter> make_frame_id_counter();  // starts at 1

// A 32-bit word that is incremented and woken; a waiter notes the value, checks its
// condition, then waits for the word to move.
class WakeWord {
public:
    uint32_t load() const;
    void increment_and_wake_all();
    // True when the word differs from seen, at the latest after timeout.
    bool wait_for_change(uint32_t seen, std::chrono::microseconds timeout) const;

private:
    mutable std::mutex mutex_;  // guards value_
    mutable std::condition_variable changed_;
    uint32_t value_ = 0;
};

// Carries nothing: the event thread holds the sending end and drops it when it ends.
using EventThreadExit = std::monostate;

// The record the owner and the event thread share. No two of its locks are held at once,
// and the sink is called with none of them held.
class EncoderShared {
public:
    // frame_duration in 100-ns units; codec_api is the transform's.
    EncoderShared(std::shared_ptr<EncoderTransform> transform, VideoCodec codec, uint64_t frame_duration,
                  std::shared_ptr<FrameIdCounter> frame_id_counter, std::shared_ptr<EncoderStats> stats,
                  FrameSink sink);

    // Hands one picture to the encoder with its capture time (now_micros microseconds). Uses
    // one input credit; without one it fails with "encoder did not ask for input". The
    // owner's thread only.
    Status submit(const Nv12Picture& picture, uint64_t capture_us);
    // The body of "host-enc-events": takes the events until the transform ends, drains or
    // closing begins; releases shared, then exit_sender.
    static void run_events(std::shared_ptr<EncoderShared> shared, Sender<EventThreadExit> exit_sender);
    // Drains, stops and shuts the transform down, waiting a bounded time for the event
    // thread to report its end on exit_receiver; logs a slow or incomplete close.
    void close(Receiver<EventThreadExit>& exit_receiver);

    void set_frame_duration(uint64_t duration_100ns) { frame_duration_.store(duration_100ns); }
    uint64_t frame_duration() const { return frame_duration_.load(); }
    // Through the codec interface; a rejected value is ignored.
    void set_mean_bitrate(uint32_t bits_per_second);
    void request_keyframe() { force_keyframe_.store(true); }
    uint32_t credits() const;
    // Moves whenever credits change or closing begins.
    const WakeWord& credit_wake() const { return credit_wake_; }
    // Closing has begun: no more credits, output dropped.
    bool draining() const { return draining_.load(); }

private:
    struct SubmitTime {
        int64_t sample_time;  // 100-ns units
        uint64_t submitted_us;
    };

    void handle_output();

    const FrameSink sink_;
    const std::shared_ptr<EncoderTransform> transform_;
    CodecSettings* const codec_api_;  // the transform's, when it has one
    const VideoCodec codec_;
    const std::shared_ptr<FrameIdCounter> frame_id_counter_;
    const std::shared_ptr<EncoderStats> stats_;

    mutable std::mutex credits_mutex_;  // guards credits_
    uint32_t credits_ = 0;              // input requests received and not yet used
    WakeWord credit_wake_;

    std::atomic<uint64_t> frame_duration_;  // 100-ns units
    int64_t last_sample_time_ = 0;          // the owner's thread only

    std::mutex submit_times_mutex_;        // guards submit_times_
    std::deque<SubmitTime> submit_times_;  // oldest first, at most kSubmitTimesKept

    std::mutex process_lock_;  // held around every processing call into the transform

    std::atomic<bool> force_keyframe_{true};  // the next submitted frame is a keyframe
    std::atomic<bool> draining_{false};
    std::atomic<bool> closed_{false};  // the event thread ends at its next event
};

// The open encoder, owned by the thread that opened it. Dropping it closes it.
class VideoEncoder {
public:
    std::string name;  // the encoder's friendly name
    VideoCodec codec = VideoCodec::H264;
    uint32_t width = 0;
    uint32_t height = 0;
    std::shared_ptr<EncoderShared> shared;
    Receiver<EventThreadExit> exit_receiver;

    VideoEncoder() = default;
    VideoEncoder(VideoEncoder&&) noexcept = default;
    VideoEncoder& operator=(VideoEncoder&& other) noexcept;
    ~VideoEncoder();

    // What the owner changes between submits.
    void set_frame_duration(uint64_t duration_100ns);
    // Through the codec interface; a rejected value is ignored.
    void set_mean_bitrate(uint32_t bits_per_second);
    void request_keyframe();
    uint32_t credits() const;
    // Waits at most timeout for an input credit; true when there is one.
    bool wait_for_credit(std::chrono::microseconds timeout) const;
};

// A frame's duration at fps (0 counts as 1) in the 100-ns units of sample times.
uint64_t frame_duration_for(uint32_t fps);
// kbps in bits per second, pinned to the 32 bits the codec interface takes.
uint32_t bits_per_second(uint64_t kbps);

std::vector<std::shared_ptr<EncoderCandidate>> find_video_encoders(EncoderEnumerator& encoders, VideoCodec codec);

// A sort key, ascending: false for the adapter's own vendor.
bool encoder_vendor_rank(const EncoderCandidate& candidate, std::string_view vendor);

// One encoder to try, and the codec it was offered for.
struct EncoderAttempt {
    VideoCodec codec = VideoCodec::H264;
    std::shared_ptr<EncoderCandidate> candidate;
};

// The encoders to try, in order: the hardware ones (HEVC, then H.264, when HEVC is
// wished; H.264 alone otherwise), each codec's adapter's vendor first, then software
// H.264, and software HEVC last.
std::vector<EncoderAttempt> encoder_attempts(EncoderEnumerator& encoders, std::string_view vendor, VideoCodec wished);

// Opens the first of encoder_attempts() that opens for width x height (even) NV12
// pictures, and starts "host-enc-events".
Result<VideoEncoder> open_video_encoder(EncoderEnumerator& encoders, uint32_t vendor_id, uint32_t width,
                                        uint32_t height, uint32_t fps, uint32_t kbps, VideoCodec wished,
                                        std::shared_ptr<FrameIdCounter> frame_id_counter, FrameSink sink,
                                        std::shared_ptr<EncoderStats> stats);

void configure_encoder(CodecSettings& codec_api, uint32_t fps, uint32_t kbps);
// Sets one value and ignores a refusal; with the encoder debug log on, logs what happened.
void set_codec_value(CodecSettings& codec_api, CodecProperty property, uint32_t value);

MediaType encoder_media_type(MediaSubtype subtype, uint32_t width, uint32_t height, uint32_t fps);

// Drains, stops and releases the encoder. Never fails.
void encoder_shutdown(VideoEncoder&& encoder);

// Whether VESKO_ENC_DEBUG is present (any value), read once per process.
bool enc_debug_once();

Error encoder_thread_error(Error error);

// The diagnostic modes' sink: counts the frame and drops it.
void count_encoded_frame(std::atomic<uint64_t>& counter, EncodedFrame frame);
FrameSink counting_frame_sink(std::shared_ptr<std::atomic<uint64_t>> counter);

// The NAL unit types of an Annex-B stream, in order.
std::vector<uint8_t> annexb_nal_types(std::span<const uint8_t> data, VideoCodec codec);

}  // namespace vesko
