// The host's sound: "host-audio" records what this PC plays, converts it to
// 48 kHz stereo 16-bit and queues it in 5 ms AudioPacket datagrams.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "platform/loopback_audio.h"

namespace vesko {

// Turns device packets into interleaved 48 kHz stereo i16 samples by linear interpolation.
class AudioResampler {
public:
    explicit AudioResampler(uint32_t source_rate);

    // Appends a device packet's frames as (left, right): channel 0 and 1, channel 0
    // twice for mono, further channels ignored; silent packets as zeros.
    void append(const LoopbackFormat& format, const LoopbackPacket& packet);
    void append_frames(std::span<const std::pair<float, float>> frames);
    // Produces what the input allows; the last frame(s) stay for the next call.
    void resample();

    std::vector<int16_t>& output() { return output_; }
    size_t pending_input() const { return input_.size(); }
    double position() const { return position_; }

private:
    double step_;
    double position_ = 0.0;
    std::vector<std::pair<float, float>> input_;
    std::vector<int16_t> output_;
};

// Cuts every full packet of 480 samples off the front of samples, each as one
// AudioPacket datagram stamped at now_us with the next sequence number.
std::vector<Bytes> take_audio_packets(std::vector<int16_t>& samples, uint64_t now_us, std::atomic<uint64_t>& seq,
                                      uint32_t token);

// What the session gives the audio thread.
struct AudioSessionLink {
    std::function<bool()> stopped;
    // Queues one finished datagram on the host's transport for this session.
    std::function<void(Bytes datagram)> queue;
    std::atomic<uint64_t>* seq = nullptr;  // the transport's audio counter
    uint32_t token = 0;
};

using LoopbackOpener = std::function<Result<std::unique_ptr<LoopbackCapture>>()>;

// The body of "host-audio": capture attempts until the session stops, one second apart after a failure.
void loopback_capture_loop(const AudioSessionLink& link, const LoopbackOpener& open = open_loopback_capture,
                           TimeSource& time = system_time());

}  // namespace vesko
