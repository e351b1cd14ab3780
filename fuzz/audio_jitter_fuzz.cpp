// Hostile sound packets through the viewer's jitter buffer, with the sound output's
// pulls between them. Beyond "no crash, no out-of-bounds access": the queue stays within
// its ceiling whatever format the packets claim, a pull fills its whole block and copies
// no more than was queued, and the format is the last packet's.
//
// Input: records of one op byte, then
//   bit 0 clear (a packet): u8 sequence step (as i8; bit 1 of the op: a u32 sequence
//   instead), u8 format (0: 48 kHz stereo, 1: 44.1 kHz mono, else a u32 rate and a u8
//   channel count follow), u16 little-endian byte count (at most a datagram), the bytes;
//   bit 0 set (a pull): u16 little-endian block length (at most 8192), u8 prebuffer ms.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/protocol/datagrams.h"
#include "core/viewer/audio_jitter.h"

using namespace vesko;

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

constexpr size_t kMaxRecords = 2048;
constexpr size_t kMaxBlock = 8192;

// Reads little-endian fields off the input; a short read gives zeros and ends the run.
struct Input {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool ok() const { return pos < size; }
    uint64_t get(size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= uint64_t{pos < size ? data[pos++] : uint8_t{0}} << (8 * i);
        return v;
    }
    ByteView take(size_t n) {
        const size_t from = std::min(pos, size);
        const size_t got = std::min(n, size - from);
        pos = from + got;
        return ByteView(data + from, got);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AudioJitterBuffer buffer;
    Input in{data, size};
    uint32_t seq = 1;
    std::vector<int16_t> block;
    for (size_t records = 0; records < kMaxRecords && in.ok(); ++records) {
        const auto op = static_cast<uint8_t>(in.get(1));
        if ((op & 1) == 0) {
            seq = (op & 2) != 0 ? static_cast<uint32_t>(in.get(4))
                                : seq + static_cast<uint32_t>(static_cast<int8_t>(in.get(1)));
            const auto format = static_cast<uint8_t>(in.get(1));
            uint32_t rate = kAudioSampleRate;
            uint16_t channels = kAudioChannels;
            if (format == 1) {
                rate = 44100;
                channels = 1;
            } else if (format > 1) {
                rate = static_cast<uint32_t>(in.get(4));
                channels = static_cast<uint16_t>(in.get(1));
            }
            const size_t bytes = std::min<size_t>(in.get(2), kDatagramBufferBytes);
            audio_push(buffer, seq, rate, channels, in.take(bytes));
            // A rate of 0 reads as "no packet yet", which plays as silence.
            if (channels != 0 && rate != 0) {
                const auto now = audio_format(buffer);
                require(now && now->sample_rate == rate && now->channels == channels);
            }
        } else {
            const size_t length = std::min<size_t>(in.get(2), kMaxBlock);
            const auto prebuffer_ms = static_cast<uint32_t>(in.get(1));
            const size_t queued = buffer.queued_samples();
            block.assign(length, int16_t{0x5A5A});
            const size_t taken = audio_pull(buffer, block, prebuffer_ms);
            require(taken <= queued && taken <= length);
            require(buffer.queued_samples() == queued - taken);
            require(std::all_of(block.begin() + static_cast<ptrdiff_t>(taken), block.end(),
                                [](int16_t s) { return s == 0; }));
        }
        require(buffer.queued_samples() <= kAudioMaxQueuedSamples);
    }
    return 0;
}
