// The PulseAudio output against private sound servers: what it plays reaches the
// null sink's monitor, and a missing server or sink is no output device.
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/audio_output.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/test_tones.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

// pactl against this process's server; the exit status.
int pactl(const std::string& args) { return std::system(("pactl " + args + " >/dev/null 2>&1").c_str()); }

// One refill as the viewer's audio thread does it: wait, the device's padding, one write of the rest.
Status refill(AudioOutput& out, std::span<const int16_t> tone, size_t& played) {
    if (auto s = out.wait(100); !s) return s;
    auto padding = out.padding();
    if (!padding) return fail(std::move(padding.error()));
    if (*padding >= out.buffer_frames()) return {};
    const uint32_t n = out.buffer_frames() - *padding;
    auto room = out.get_buffer(n);
    if (!room) return fail(std::move(room.error()));
    for (size_t i = 0; i < room->size(); ++i) {
        (*room)[i] = played + i < tone.size() ? tone[played + i] : int16_t{0};
    }
    played += room->size();
    return out.release_buffer(n);
}

}  // namespace

TEST(PulseOutput, WithoutASoundServerThereIsNoOutputDevice) {
    const char* before = std::getenv("PULSE_SERVER");
    const std::string saved = before != nullptr ? before : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/vesko-native", 1);
    auto out = open_audio_output();
    if (before != nullptr) {
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "no audio output device");
}

// A 440 Hz tone written through the output is recorded back from the sink's monitor.
TEST(PulseOutput, ATonePlayedReachesTheSink) {
    auto server = vesko::testing::PulseServer::start();
    if (!server) GTEST_SKIP() << server.error().full();
    auto out = open_audio_output();
    ASSERT_TRUE(out) << out.error().full();
    // About the 20 ms asked for; the server may round it.
    EXPECT_GT((*out)->buffer_frames(), 0u);
    EXPECT_LE((*out)->buffer_frames(), 4800u);
    auto capture = open_loopback_capture();
    ASSERT_TRUE(capture) << capture.error().full();

    const auto tone = vesko::testing::stereo_tone(440.0, 48000, 48000 * 3 / 2, 12000);
    std::vector<LoopbackPacket> recorded;
    size_t played = 0;
    // Plays the tone and 300 ms of silence after it; bounded in passes whatever the device does.
    for (int pass = 0; pass < 2000 && played < tone.size() + 48000 * 2 * 3 / 10; ++pass) {
        ASSERT_TRUE(refill(**out, tone, played));
        ASSERT_TRUE((*capture)->drain(recorded));
    }
    EXPECT_GE(played, tone.size());
    const auto left = vesko::testing::first_channel((*capture)->format(), recorded);
    const auto m = vesko::testing::measure_tone(left, (*capture)->format().rate, 3000.0f / 32768.0f);
    ASSERT_GT(m.sounding, 24000u) << "at least half a second of tone without gaps";
    EXPECT_NEAR(m.hz, 440.0, 5.0);
}

// The sink going away breaks the stream; with no sink left there is no output device.
TEST(PulseOutput, ARemovedSinkBreaksTheStreamAndLeavesNoDevice) {
    auto server = vesko::testing::PulseServer::start();
    if (!server) GTEST_SKIP() << server.error().full();
    if (pactl("info") != 0) GTEST_SKIP() << "no pactl";
    // Without this module the server would make up a dummy sink once the last one goes.
    ASSERT_EQ(pactl("unload-module module-always-sink"), 0);
    auto out = open_audio_output();
    ASSERT_TRUE(out) << out.error().full();
    const auto tone = vesko::testing::stereo_tone(440.0, 48000, 4800, 12000);
    size_t played = 0;
    for (int pass = 0; pass < 5; ++pass) ASSERT_TRUE(refill(**out, tone, played));

    ASSERT_EQ(pactl("unload-module module-null-sink"), 0);
    Status broken;
    for (int pass = 0; pass < 100 && broken; ++pass) broken = refill(**out, tone, played);
    ASSERT_FALSE(broken) << "the stream goes on without its sink";
    EXPECT_EQ(broken.error().message(), "pa_stream_writable_size");
    out->reset();

    auto again = open_audio_output();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full(), "no audio output device: the sound server has no sink");
}
