// An output device in memory, for tests of what plays through AudioOutput: the test
// scripts which opens fail and which calls break a stream, the device plays a fixed
// number of frames per wait, and everything written is kept.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/audio_output.h"

namespace vesko::testing {

class FakeAudioDevice : public std::enable_shared_from_this<FakeAudioDevice> {
public:
    static std::shared_ptr<FakeAudioDevice> create(uint32_t buffer_frames = 960, uint32_t frames_per_wait = 480);

    // The opener to hand to the code under test; each call is one open of the device.
    std::function<Result<std::unique_ptr<AudioOutput>>()> opener();

    // The next opens fail with these errors, in order; later opens succeed.
    void fail_opens(std::vector<Error> errors);
    // The open stream's next padding call fails with error (a device that went away).
    void break_stream(Error error);
    // Called in every wait, after the device has played; the device's lock is not held.
    void on_wait(std::function<void()> hook);

    // What a buffer holds before the caller fills it: never a sample of silence, so
    // silence in the output was written.
    static constexpr int16_t kUnwritten = 0x5A5A;

    // Every sample released so far, in order.
    std::vector<int16_t> written() const;
    uint32_t opens() const;    // attempts, failed ones included
    uint32_t streams() const;  // streams opened and not yet closed
    uint32_t waits() const;    // waits of all streams
    uint32_t buffer_frames() const { return buffer_frames_; }

private:
    friend class FakeAudioOutput;
    FakeAudioDevice(uint32_t buffer_frames, uint32_t frames_per_wait)
        : buffer_frames_(buffer_frames), frames_per_wait_(frames_per_wait) {}

    const uint32_t buffer_frames_;
    const uint32_t frames_per_wait_;
    mutable std::mutex mutex_;  // guards everything below
    std::deque<Error> open_failures_;
    std::optional<Error> stream_failure_;
    std::function<void()> wait_hook_;
    std::vector<int16_t> written_;
    uint32_t opens_ = 0;
    uint32_t streams_ = 0;
    uint32_t waits_ = 0;
};

}  // namespace vesko::testing
