#include "core/viewer/audio_jitter.h"

#include <algorithm>

namespace vesko {

namespace {

// A queue longer than kTrimAboveMs is cut back to 1 / kKeepAfterTrimDivisor of a second:
// the delay falls at once, yet enough stays queued to play on without a gap.
constexpr uint64_t kTrimAboveMs = 120;
constexpr uint64_t kKeepAfterTrimDivisor = 25;

int16_t read_i16_le(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))); }

}  // namespace

uint64_t AudioJitterBuffer::packets() const {
    std::lock_guard lock(mutex_);
    return packets_;
}

uint64_t AudioJitterBuffer::lost_packets() const {
    std::lock_guard lock(mutex_);
    return lost_packets_;
}

size_t AudioJitterBuffer::queued_samples() const {
    std::lock_guard lock(mutex_);
    return samples_.size();
}

void audio_push(AudioJitterBuffer& b, uint32_t seq, uint32_t sample_rate, uint16_t channels, ByteView bytes) {
    // Without a channel count the samples cannot be framed, and the trim below divides by it.
    if (channels == 0) return;
    std::lock_guard lock(b.mutex_);

    if (sample_rate == b.sample_rate_ && channels == b.channels_) {
        if (b.last_seq_ != 0 && seq != b.last_seq_ + 1) {
            const uint32_t gap = seq - b.last_seq_ - 1;
            if (gap < kAudioMaxGap) {
                b.lost_packets_ += gap;
            } else {
                // A repeated or late packet sits just behind the last one; it is
                // only dropped and says nothing about where the sender's count is.
                const uint32_t behind = b.last_seq_ - seq;
                if (behind < kAudioMaxGap) return;
                if (b.refused_run_ != 0 && seq == b.refused_seq_ + 1) {
                    ++b.refused_run_;
                } else {
                    b.refused_run_ = 1;
                }
                b.refused_seq_ = seq;
                if (b.refused_run_ < kAudioReanchorRun) return;
                // Re-anchor on this packet; how many were missed is unknown, so no loss is counted.
            }
        }
    } else {
        b.samples_.clear();
        b.sample_rate_ = sample_rate;
        b.channels_ = channels;
    }
    b.refused_run_ = 0;
    b.last_seq_ = seq;

    const size_t count = bytes.size() / 2;
    for (size_t i = 0; i < count; ++i) b.samples_.push_back(read_i16_le(bytes.data() + 2 * i));

    const uint64_t per_second = uint64_t{b.sample_rate_} * b.channels_;
    const uint64_t queued = b.samples_.size();
    if (queued > std::min(per_second * kTrimAboveMs / 1000, kAudioMaxQueuedSamples)) {
        // For every real format the ceiling is far off and the divisor decides.
        const uint64_t keep = std::min(per_second / kKeepAfterTrimDivisor, kAudioMaxQueuedSamples / 3);
        uint64_t drop = queued - keep;
        drop -= drop % b.channels_;
        b.samples_.erase(b.samples_.begin(), b.samples_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    ++b.packets_;
}

size_t audio_pull(AudioJitterBuffer& b, std::span<int16_t> out, uint32_t prebuffer_ms) {
    std::lock_guard lock(b.mutex_);
    const uint64_t queued = b.samples_.size();
    if (!b.started_) {
        const uint64_t per_second = uint64_t{b.sample_rate_} * b.channels_;
        const uint64_t per_ms = per_second / 1000;
        if (per_second < 1000 || queued < uint64_t{prebuffer_ms} * per_ms) {
            std::fill(out.begin(), out.end(), int16_t{0});
            return 0;
        }
        b.started_ = true;
    }
    const size_t taken = static_cast<size_t>(std::min<uint64_t>(out.size(), queued));
    const auto first = b.samples_.begin();
    const auto last = first + static_cast<std::ptrdiff_t>(taken);
    std::copy(first, last, out.begin());
    b.samples_.erase(first, last);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), int16_t{0});
    // An underrun plays out what there was and waits for the prebuffer again.
    if (queued < out.size()) b.started_ = false;
    return taken;
}

std::optional<AudioFormat> audio_format(const AudioJitterBuffer& b) {
    std::lock_guard lock(b.mutex_);
    if (b.sample_rate_ == 0) return std::nullopt;
    return AudioFormat{b.sample_rate_, b.channels_};
}

}  // namespace vesko
