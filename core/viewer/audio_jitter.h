// The viewer's buffer between the host's sound packets and the sound output:
// "udp-rx" pushes every accepted AudioPacket, the audio thread (or the headless
// loop) pulls fixed-size blocks. It absorbs jitter with a prebuffer, counts lost
// packets, drops stale or far-off ones and trims itself to bound the latency.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>

#include "core/base/bytes.h"

namespace vesko {

struct AudioFormat {
    uint32_t sample_rate = 0;  // samples per second per channel
    uint16_t channels = 0;

    bool operator==(const AudioFormat&) const = default;
};

// A jump of this many packets or more is not counted as loss but refused.
inline constexpr uint32_t kAudioMaxGap = 1000;
// This many refused packets in a row with consecutive sequence numbers mean the
// sender's count really has moved on (the receiver stalled, or the stream was cut
// for a while), so the buffer takes up the new count instead of staying silent.
inline constexpr uint32_t kAudioReanchorRun = 3;
// The queue never holds more samples than this, whatever format the packets
// claim: 120 ms of any real format fit many times over, while an absurd sample
// rate no longer lifts the trim threshold out of reach.
inline constexpr uint64_t kAudioMaxQueuedSamples = uint64_t{1} << 20;

class AudioJitterBuffer {
public:
    // Packets accepted (the headless viewer prints the count per second).
    uint64_t packets() const;
    // Packets missing from the sequence.
    uint64_t lost_packets() const;
    // Samples (all channels) waiting to be pulled.
    size_t queued_samples() const;

private:
    friend void audio_push(AudioJitterBuffer&, uint32_t, uint32_t, uint16_t, ByteView);
    friend size_t audio_pull(AudioJitterBuffer&, std::span<int16_t>, uint32_t);
    friend std::optional<AudioFormat> audio_format(const AudioJitterBuffer&);

    // Guards every field below; held for one packet's or one block's copy.
    mutable std::mutex mutex_;
    std::deque<int16_t> samples_;  // interleaved by channel, oldest first
    uint32_t sample_rate_ = 0;     // 0 = no packet yet
    uint16_t channels_ = 0;
    uint32_t last_seq_ = 0;  // 0 = none yet
    bool started_ = false;   // the prebuffer has been filled
    uint64_t packets_ = 0;
    uint64_t lost_packets_ = 0;
    // The current run of refused packets with consecutive sequence numbers.
    uint32_t refused_seq_ = 0;
    uint32_t refused_run_ = 0;
};

// Appends one packet of little-endian i16 samples (a trailing odd byte is
// ignored). Called by "udp-rx" only.
void audio_push(AudioJitterBuffer& buffer, uint32_t seq, uint32_t sample_rate, uint16_t channels, ByteView samples);

// Fills all of out, with silence where no sound is available, and returns the
// number of queued samples copied. Until prebuffer_ms of sound are queued (again,
// after an underrun) it gives only silence. Never allocates.
size_t audio_pull(AudioJitterBuffer& buffer, std::span<int16_t> out, uint32_t prebuffer_ms);

// The format of the queued sound; none before the first packet.
std::optional<AudioFormat> audio_format(const AudioJitterBuffer& buffer);

}  // namespace vesko
