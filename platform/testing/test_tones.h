// Tones for tests of sound paths: a sine to play, and its frequency measured back
// from a recording by its zero crossings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/loopback_audio.h"

namespace vesko::testing {

// frames of a sine at hz, the same in both channels, as interleaved 16-bit stereo.
std::vector<int16_t> stereo_tone(double hz, uint32_t rate, size_t frames, int16_t amplitude);

// The first channel of recorded packets as floats in [-1, 1] (float or 16-bit
// samples; silent packets as zeros).
std::vector<float> first_channel(const LoopbackFormat& format, std::span<const LoopbackPacket> packets);

struct ToneMeasure {
    size_t sounding = 0;   // samples between crossings that belong to the tone
    size_t crossings = 0;  // zero crossings counted there
    double hz = 0;         // 0 when nothing sounded
};

// Measures where the recording is louder than `loud`, between its first and last
// loud samples. A player starved by a busy machine leaves gaps of silence; the
// frequency comes from the spacing of the crossings over the stretches where the
// tone sounds, so such gaps do not bend it.
ToneMeasure measure_tone(std::span<const float> samples, uint32_t rate, float loud);

}  // namespace vesko::testing
