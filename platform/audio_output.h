// Playing sound on this PC's default output device: one shared stream of 48 kHz
// stereo 16-bit PCM with a device buffer of about 20 ms, refilled whenever the
// device asks for more.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/base/error.h"

namespace vesko {

inline constexpr uint32_t kOutputRate = 48'000;
inline constexpr uint16_t kOutputChannels = 2;
inline constexpr uint32_t kOutputFrameBytes = 4;  // two 16-bit samples
// The device buffer asked for: 20 ms, 960 frames, 3840 bytes.
inline constexpr uint32_t kOutputBufferUs = 20'000;

// One open stream. Every call is made from the one thread that opened it.
class AudioOutput {
public:
    // Stops the stream and lets go of the device; a failure to stop is ignored.
    virtual ~AudioOutput() = default;

    // The device buffer's size in frames (B), fixed when the stream was opened; never 0.
    virtual uint32_t buffer_frames() const = 0;
    // Returns when the device asks for data, or after timeout_ms (not an error).
    virtual Status wait(uint32_t timeout_ms) = 0;
    // Frames written and not yet played (P).
    virtual Result<uint32_t> padding() = 0;
    // Room for frames x 2 samples, frames at most B - P; valid until release_buffer.
    virtual Result<std::span<int16_t>> get_buffer(uint32_t frames) = 0;
    // Hands the frames got with get_buffer to the device.
    virtual Status release_buffer(uint32_t frames) = 0;
};

// Opens the current default output device. Errors carry the context "no audio
// output device" when there is no sound server or no sink, and otherwise the name of
// the sound server's call that failed ("pa_stream_new", "pa_stream_connect_playback").
Result<std::unique_ptr<AudioOutput>> open_audio_output();

}  // namespace vesko
