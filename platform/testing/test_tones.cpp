#include "platform/testing/test_tones.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace vesko::testing {

std::vector<int16_t> stereo_tone(double hz, uint32_t rate, size_t frames, int16_t amplitude) {
    std::vector<int16_t> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        out[2 * i] = out[2 * i + 1] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
    }
    return out;
}

std::vector<float> first_channel(const LoopbackFormat& format, std::span<const LoopbackPacket> packets) {
    std::vector<float> out;
    const size_t sample_bytes = format.kind == SampleKind::Pcm16 ? 2 : 4;
    const size_t frame_bytes = sample_bytes * format.channels;
    for (const auto& p : packets) {
        if (p.silent || p.data.size() < size_t{p.frames} * frame_bytes) {
            out.insert(out.end(), p.frames, 0.0f);
            continue;
        }
        for (size_t i = 0; i < p.frames; ++i) {
            const uint8_t* s = p.data.data() + i * frame_bytes;
            switch (format.kind) {
                case SampleKind::Float32: {
                    float v = 0;
                    std::memcpy(&v, s, 4);
                    out.push_back(v);
                    break;
                }
                case SampleKind::Pcm16: {
                    int16_t v = 0;
                    std::memcpy(&v, s, 2);
                    out.push_back(static_cast<float>(v) / 32768.0f);
                    break;
                }
                case SampleKind::Pcm32: {
                    int32_t v = 0;
                    std::memcpy(&v, s, 4);
                    out.push_back(static_cast<float>(static_cast<double>(v) / 2147483648.0));
                    break;
                }
            }
        }
    }
    return out;
}

ToneMeasure measure_tone(std::span<const float> samples, uint32_t rate, float loud) {
    size_t first = 0;
    while (first < samples.size() && std::fabs(samples[first]) < loud) ++first;
    size_t last = samples.size();
    while (last > first && std::fabs(samples[last - 1]) < loud) --last;
    ToneMeasure m;
    if (last <= first + 1) return m;
    // Several half periods of any tone worth measuring; longer is a gap.
    const size_t gap = rate / 250;
    size_t previous = first;
    for (size_t i = first + 1; i < last; ++i) {
        if ((samples[i - 1] < 0) == (samples[i] < 0)) continue;
        if (i - previous < gap) {
            ++m.crossings;
            m.sounding += i - previous;
        }
        previous = i;
    }
    if (m.sounding > 0) m.hz = static_cast<double>(m.crossings) / 2.0 / (static_cast<double>(m.sounding) / rate);
    return m;
}

}  // namespace vesko::testing
