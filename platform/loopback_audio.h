// Recording what this PC plays: the loopback of the default playback device.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/base/error.h"

namespace vesko {

enum class SampleKind { Float32, Pcm16, Pcm32 };

struct LoopbackFormat {
    uint32_t rate = 0;      // frames per second, never 0
    uint16_t channels = 0;  // never 0
    SampleKind kind = SampleKind::Float32;
};

// One packet taken from the device: interleaved samples of the format's kind as raw
// little-endian bytes, or a run of silent frames.
struct LoopbackPacket {
    uint32_t frames = 0;
    bool silent = false;
    std::vector<uint8_t> data;  // frames x channels x sample bytes when not silent
};

class LoopbackCapture {
public:
    virtual ~LoopbackCapture() = default;
    virtual LoopbackFormat format() const = 0;
    // Takes every packet waiting now, without blocking; an error ends the capture.
    virtual Status drain(std::vector<LoopbackPacket>& out) = 0;
};

// The monitor of the default sink through PulseAudio, as float samples at the
// sink's own rate and channel count. Errors: "no audio output device", ...
Result<std::unique_ptr<LoopbackCapture>> open_loopback_capture();

}  // namespace vesko
