// The viewer's audio thread against a device in memory and a scripted clock.
#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fake/fake_audio_output.h"
#include "viewer/audio/audio_render.h"

using namespace vesko;
using vesko::testing::FakeAudioDevice;

namespace {

// Sleeping moves the clock by the time asked for, then runs the test's hook.
class ScriptedTime final : public TimeSource {
public:
    uint64_t now_us() override { return now_; }
    void sleep_us(uint64_t us) override {
        now_ += us;
        ++sleeps_;
        if (on_sleep) on_sleep();
    }
    uint64_t now_ = 0;
    uint32_t sleeps_ = 0;
    std::function<void()> on_sleep;
};

// 5 ms of one value in every sample.
Bytes packet_of(int16_t value) {
    Bytes out;
    for (int i = 0; i < 480; ++i) {
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) & 0xff));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(value) >> 8));
    }
    return out;
}

struct Rig {
    ViewerShared shared{false};
    std::shared_ptr<FakeAudioDevice> device = FakeAudioDevice::create(960, 480);
    ScriptedTime time;
    std::vector<std::string> lines;
    std::vector<uint32_t> streams_at_line;  // streams open when each line was written
    uint32_t pulls = 0;
    std::function<size_t(AudioJitterBuffer&, std::span<int16_t>, uint32_t)> pull = audio_pull;

    AudioRenderServices services() {
        AudioRenderServices s;
        s.open = device->opener();
        s.pull = [this](AudioJitterBuffer& b, std::span<int16_t> out, uint32_t prebuffer_ms) {
            ++pulls;
            EXPECT_EQ(prebuffer_ms, 20u);
            return pull(b, out, prebuffer_ms);
        };
        s.time = &time;
        s.error_line = [this](std::string_view line) {
            lines.emplace_back(line);
            streams_at_line.push_back(device->streams());
        };
        return s;
    }
    // Plays until the device has waited `waits` times in all.
    void run_until_waits(uint32_t waits) {
        device->on_wait([this, waits] {
            if (device->waits() >= waits) shared.stop.store(1);
        });
        audio_render_loop(shared, services());
    }
};

}  // namespace

TEST(AudioRender, WritesSilenceWithoutASoundBufferOfTheDevicesFormat) {
    struct Case {
        const char* name;
        std::optional<AudioFormat> packets;  // none: no buffer published
        bool publish = true;
    };
    const Case cases[] = {
        {"no buffer published", std::nullopt, false},     {"a buffer without a packet yet", std::nullopt, true},
        {"44.1 kHz stereo", AudioFormat{44100, 2}, true}, {"48 kHz mono", AudioFormat{48000, 1}, true},
        {"96 kHz stereo", AudioFormat{96000, 2}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.publish) {
            auto buffer = std::make_shared<AudioJitterBuffer>();
            if (c.packets) {
                for (uint32_t seq = 1; seq <= 8; ++seq) {
                    audio_push(*buffer, seq, c.packets->sample_rate, c.packets->channels, packet_of(1000));
                }
            }
            rig.shared.replace_audio(buffer);
        }
        rig.run_until_waits(4);
        // The whole buffer first, then what each wait played.
        const auto written = rig.device->written();
        EXPECT_EQ(written.size(), (960u + 2 * 480u) * 2);
        EXPECT_TRUE(std::all_of(written.begin(), written.end(), [](int16_t s) { return s == 0; }));
        EXPECT_EQ(rig.pulls, 0u);
        EXPECT_TRUE(rig.lines.empty());
        EXPECT_EQ(rig.device->opens(), 1u);
        EXPECT_EQ(rig.device->streams(), 0u) << "the stream is closed when the thread ends";
    }
}

TEST(AudioRender, PlaysWhatTheJitterBufferGivesAndFollowsTheBufferPublishedNow) {
    Rig rig;
    auto first = std::make_shared<AudioJitterBuffer>();
    for (uint32_t seq = 1; seq <= 4; ++seq) audio_push(*first, seq, 48000, 2, packet_of(1111));
    rig.shared.replace_audio(first);
    auto second = std::make_shared<AudioJitterBuffer>();
    for (uint32_t seq = 1; seq <= 8; ++seq) audio_push(*second, seq, 48000, 2, packet_of(2222));
    // After the first refill a reconnect publishes another connection's buffer, then none.
    rig.device->on_wait([&] {
        const uint32_t waits = rig.device->waits();
        if (waits == 2) rig.shared.replace_audio(second);
        if (waits == 3) rig.shared.replace_audio(nullptr);
        if (waits == 4) rig.shared.stop.store(1);
    });
    audio_render_loop(rig.shared, rig.services());

    const auto written = rig.device->written();
    ASSERT_EQ(written.size(), (960u + 2 * 480u) * 2);
    const auto count = [&](size_t from, size_t to, int16_t value) {
        return static_cast<size_t>(std::count(written.begin() + static_cast<std::ptrdiff_t>(from),
                                              written.begin() + static_cast<std::ptrdiff_t>(to), value));
    };
    // 20 ms queued in the first buffer: all of it, then nothing is left.
    EXPECT_EQ(count(0, 1920, 1111), 1920u);
    EXPECT_EQ(count(1920, 2880, 2222), 960u);
    EXPECT_EQ(count(2880, 3840, 0), 960u);
    EXPECT_EQ(rig.pulls, 2u);
}

// The window's lock on its buffer is held only to copy the reference: the window can
// unpublish the buffer in the middle of a pull, and the pull goes on with its own
// reference.
TEST(AudioRender, NoLockIsHeldDuringThePull) {
    Rig rig;
    auto buffer = std::make_shared<AudioJitterBuffer>();
    for (uint32_t seq = 1; seq <= 8; ++seq) audio_push(*buffer, seq, 48000, 2, packet_of(3333));
    std::weak_ptr<AudioJitterBuffer> watched = buffer;
    rig.shared.replace_audio(std::move(buffer));
    bool alive_during_pull = false;
    rig.pull = [&](AudioJitterBuffer& b, std::span<int16_t> out, uint32_t prebuffer_ms) {
        // Another thread (the window closing its connection) takes the buffer away.
        auto unpublished = std::async(std::launch::async, [&] { rig.shared.replace_audio(nullptr).reset(); });
        const bool finished = unpublished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(finished) << "the window's audio lock was held during the pull";
        if (!finished) std::abort();  // the future's destructor would wait for ever
        alive_during_pull = !watched.expired();
        return audio_pull(b, out, prebuffer_ms);
    };
    rig.run_until_waits(3);
    EXPECT_EQ(rig.pulls, 1u);
    EXPECT_TRUE(alive_during_pull);
    EXPECT_TRUE(watched.expired()) << "the thread let go of the buffer after the pull";
    const auto written = rig.device->written();
    ASSERT_EQ(written.size(), (960u + 480u) * 2);
    EXPECT_EQ(std::count(written.begin(), written.begin() + 1920, int16_t{3333}), 1920);
    EXPECT_EQ(std::count(written.begin() + 1920, written.end(), int16_t{0}), 960);
}

TEST(AudioRender, AFailedOpenOrStreamIsReportedAndRetriedASecondLater) {
    Rig rig;
    rig.device->fail_opens({Error("Connection refused").context("no audio output device"),
                            Error("the sound server has no sink").context("no audio output device")});
    std::vector<uint64_t> open_times;
    AudioRenderServices services = rig.services();
    auto open = services.open;
    services.open = [&] {
        open_times.push_back(rig.time.now_);
        // The second stream breaks at its first padding, as when the device is removed.
        if (open_times.size() == 3) rig.device->break_stream(Error("Entity killed").context("GetCurrentPadding"));
        return open();
    };
    rig.device->on_wait([&] {
        if (rig.device->waits() == 4) rig.shared.stop.store(1);
    });
    audio_render_loop(rig.shared, services);

    const std::vector<std::string> expected = {
        "audio: no audio output device: Connection refused",
        "audio: no audio output device: the sound server has no sink",
        "audio: GetCurrentPadding: Entity killed",
    };
    EXPECT_EQ(rig.lines, expected);
    EXPECT_EQ(open_times, (std::vector<uint64_t>{0, 1'000'000, 2'000'000, 3'000'000}));
    EXPECT_EQ(rig.time.sleeps_, 30u);
    EXPECT_EQ(rig.streams_at_line, (std::vector<uint32_t>{0, 0, 0})) << "the stream is closed before the report";
    EXPECT_EQ(rig.device->streams(), 0u);
    // The broken stream wrote nothing; the new one plays silence.
    EXPECT_EQ(rig.device->written().size(), (960u + 480u) * 2);
}

TEST(AudioRender, TheStopByteEndsTheThreadWithinOneHundredMilliseconds) {
    // Set during the wait after an error: the sleep in progress is the last.
    {
        Rig rig;
        rig.device->fail_opens({Error("Connection refused").context("no audio output device")});
        rig.time.on_sleep = [&] {
            if (rig.time.sleeps_ == 3) rig.shared.stop.store(1);
        };
        audio_render_loop(rig.shared, rig.services());
        EXPECT_EQ(rig.time.now_, 300'000u);
        EXPECT_EQ(rig.device->opens(), 1u);
        EXPECT_EQ(rig.lines.size(), 1u);
    }
    // Set during the device wait (at most 100 ms): nothing more is written, the stream closes.
    {
        Rig rig;
        rig.run_until_waits(1);
        EXPECT_EQ(rig.device->waits(), 1u);
        EXPECT_TRUE(rig.device->written().empty());
        EXPECT_EQ(rig.device->streams(), 0u);
        EXPECT_TRUE(rig.lines.empty());
    }
    // Set before the thread starts: no device is opened.
    {
        Rig rig;
        rig.shared.stop.store(1);
        audio_render_loop(rig.shared, rig.services());
        EXPECT_EQ(rig.device->opens(), 0u);
    }
}
