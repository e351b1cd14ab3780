// The viewer's "audio" thread: plays the host's sound on this PC's default output
// device for the session window's whole life. Every time the device asks for data
// it pulls from whatever jitter buffer the window publishes at that moment, or
// writes silence; a failed device is reported and opened again a second later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/base/clock.h"
#include "platform/audio_output.h"
#include "viewer/session/viewer_shared.h"

namespace vesko {

// Asked of the jitter buffer before it gives sound, again after each underrun.
inline constexpr uint32_t kAudioPrebufferMs = 20;
// One wait for the device's request; a timeout refills like a request.
inline constexpr uint32_t kAudioWaitMs = 100;
// After a failure: ten sleeps of 100 ms, each ended early by the stop byte.
inline constexpr uint64_t kAudioRetrySleepUs = 100'000;
inline constexpr int kAudioRetrySleeps = 10;

struct AudioRenderServices {
    std::function<Result<std::unique_ptr<AudioOutput>>()> open = open_audio_output;
    // audio_pull; tests look at the moment of the pull.
    std::function<size_t(AudioJitterBuffer&, std::span<int16_t>, uint32_t)> pull = audio_pull;
    TimeSource* time = &system_time();
    // One error line, without its line end; standard error by default.
    std::function<void(std::string_view)> error_line;
};

// The thread body: returns once the stop byte is set.
void audio_render_loop(ViewerShared& shared, const AudioRenderServices& services = {});

}  // namespace vesko
