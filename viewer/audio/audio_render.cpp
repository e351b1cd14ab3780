#include "viewer/audio/audio_render.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace vesko {

namespace {

bool stopped(const ViewerShared& shared) { return shared.stop.load() != 0; }

// Fills one device buffer from the published jitter buffer, or with silence.
void fill(ViewerShared& shared, const AudioRenderServices& services, std::span<int16_t> out) {
    // The window's lock is held only while the reference is copied: a pull never
    // waits for a reconnect publishing its buffer, nor the reverse.
    const std::shared_ptr<AudioJitterBuffer> buffer = shared.audio_buffer();
    if (buffer) {
        const std::optional<AudioFormat> format = audio_format(*buffer);
        if (format && format->sample_rate == kOutputRate && format->channels == kOutputChannels) {
            services.pull(*buffer, out, kAudioPrebufferMs);
            return;
        }
    }
    std::fill(out.begin(), out.end(), int16_t{0});
}

// Plays until the stop byte is set (success) or a device call fails.
Status render(ViewerShared& shared, const AudioRenderServices& services, AudioOutput& output) {
    const uint32_t frames = output.buffer_frames();
    while (!stopped(shared)) {
        if (auto s = output.wait(kAudioWaitMs); !s) return s;
        if (stopped(shared)) break;
        auto padding = output.padding();
        if (!padding) return fail(std::move(padding.error()));
        if (*padding >= frames) continue;
        const uint32_t n = frames - *padding;
        auto room = output.get_buffer(n);
        if (!room) return fail(std::move(room.error()));
        fill(shared, services, *room);
        if (auto s = output.release_buffer(n); !s) return s;
    }
    return {};
}

}  // namespace

void audio_render_loop(ViewerShared& shared, const AudioRenderServices& services) {
    TimeSource& time = *services.time;
    const auto report = [&](const Error& error) {
        const std::string line = fmt::format("audio: {:#}", error);
        if (services.error_line) {
            services.error_line(line);
        } else {
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    };
    while (!stopped(shared)) {
        // The stream is closed when this returns, before the failure is reported.
        Status played = [&]() -> Status {
            auto output = services.open();
            if (!output) return fail(std::move(output.error()));
            return render(shared, services, **output);
        }();
        if (played) continue;  // only the stop byte ends a stream without an error
        report(played.error());
        for (int i = 0; i < kAudioRetrySleeps && !stopped(shared); ++i) time.sleep_us(kAudioRetrySleepUs);
    }
}

}  // namespace vesko
