#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "core/protocol/datagrams.h"
#include "host/audio.h"
#include "platform/testing/test_servers.h"

using namespace vesko;

namespace {

LoopbackPacket pcm16_packet(std::initializer_list<int16_t> samples, uint16_t channels) {
    LoopbackPacket p;
    p.frames = static_cast<uint32_t>(samples.size() / channels);
    for (int16_t s : samples) {
        p.data.push_back(static_cast<uint8_t>(s));
        p.data.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return p;
}

LoopbackPacket float_packet(const std::vector<float>& samples, uint16_t channels) {
    LoopbackPacket p;
    p.frames = static_cast<uint32_t>(samples.size() / channels);
    p.data.resize(samples.size() * 4);
    std::memcpy(p.data.data(), samples.data(), p.data.size());
    return p;
}

}  // namespace

TEST(AudioResampler, StepsByTheSourceRate) {
    struct Case {
        uint32_t rate;
        size_t in_frames;
        size_t out_frames;
        size_t left_over;
        double position;
    };
    const Case cases[] = {
        {48000, 240, 240, 0, 0.0},
        {44100, 441, 479, 1, 0.08125},
        {96000, 480, 240, 0, 0.0},
    };
    for (const auto& c : cases) {
        AudioResampler r(c.rate);
        std::vector<std::pair<float, float>> frames(c.in_frames, {0.25f, -0.25f});
        r.append_frames(frames);
        r.resample();
        EXPECT_EQ(r.output().size(), c.out_frames * 2) << c.rate;
        EXPECT_EQ(r.pending_input(), c.left_over) << c.rate;
        EXPECT_NEAR(r.position(), c.position, 1e-6) << c.rate;
    }
}

TEST(AudioResampler, NinetySixKiloHertzTakesEveryOtherFrameWithoutAveraging) {
    AudioResampler r(96000);
    r.append_frames(
        std::vector<std::pair<float, float>>{{0.5f, 0.5f}, {-0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, -0.5f}, {0, 0}});
    r.resample();
    ASSERT_GE(r.output().size(), 4u);
    EXPECT_EQ(r.output()[0], 16383);
    EXPECT_EQ(r.output()[2], 16383);
}

TEST(AudioResampler, ConvertsSampleKindsAndChannels) {
    const LoopbackFormat mono16{48000, 1, SampleKind::Pcm16};
    AudioResampler r(48000);
    r.append(mono16, pcm16_packet({-32768, 32767}, 1));
    r.resample();
    EXPECT_EQ(r.output(), (std::vector<int16_t>{-32767, -32767, 32766, 32766}));

    AudioResampler f(48000);
    f.append({48000, 2, SampleKind::Float32}, float_packet({1.5f, -1.5f}, 2));
    f.resample();
    EXPECT_EQ(f.output(), (std::vector<int16_t>{32767, -32767}));

    AudioResampler six(48000);
    six.append({48000, 6, SampleKind::Float32}, float_packet({0.5f, -0.5f, 0.9f, 0.9f, 0.9f, 0.9f}, 6));
    six.resample();
    EXPECT_EQ(six.output(), (std::vector<int16_t>{16383, -16383}));

    AudioResampler pcm32(48000);
    LoopbackPacket p;
    p.frames = 1;
    const int32_t half[2] = {1 << 30, -(1 << 30)};
    p.data.resize(8);
    std::memcpy(p.data.data(), half, 8);
    pcm32.append({48000, 2, SampleKind::Pcm32}, p);
    pcm32.resample();
    EXPECT_EQ(pcm32.output(), (std::vector<int16_t>{16383, -16383}));

    AudioResampler silent(48000);
    LoopbackPacket hole;
    hole.frames = 3;
    hole.silent = true;
    silent.append({48000, 2, SampleKind::Float32}, hole);
    silent.resample();
    EXPECT_EQ(silent.output(), std::vector<int16_t>(6, 0));
}

TEST(AudioPackets, FullPacketsOnlyWithSequenceAndStamp) {
    std::atomic<uint64_t> seq{0};
    std::vector<int16_t> samples(700, 7);
    auto packets = take_audio_packets(samples, 1'000'000, seq, 0xABCD);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(samples.size(), 220u);
    auto decoded = decode_audio_packet(packets[0]);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->seq, 1u);
    EXPECT_EQ(decoded->frames, 240);
    EXPECT_EQ(decoded->sample_rate, 48000u);
    EXPECT_EQ(decoded->channels, 2);
    EXPECT_EQ(packets[0].size(), kAudioPacketBytes);
    EXPECT_EQ(decoded->capture_time_us, 1'000'000 - 350u * 1'000'000 / 48000);

    std::vector<int16_t> more(960, 1);
    auto two = take_audio_packets(more, 10, seq, 1);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_TRUE(more.empty());
    EXPECT_EQ(decode_audio_packet(two[0])->capture_time_us, 0u);  // would be negative
    EXPECT_EQ(decode_audio_packet(two[1])->seq, 3u);
}

TEST(AudioLoop, FailedAttemptsAreLoggedAndRetriedEverySecond) {
    ManualTime time;
    int attempts = 0;
    std::atomic<uint64_t> seq{0};
    AudioSessionLink link;
    link.stopped = [&] { return attempts >= 3; };
    link.queue = [](Bytes) {};
    link.seq = &seq;
    loopback_capture_loop(
        link,
        [&]() -> Result<std::unique_ptr<LoopbackCapture>> {
            ++attempts;
            return fail("no audio output device");
        },
        time);
    EXPECT_EQ(attempts, 3);
    EXPECT_EQ(time.now_us(), 2'000'000u);  // two one-second waits between three attempts
}

// A 440 Hz tone played into the private server's null sink arrives as 48 kHz stereo packets.
TEST(AudioPulse, ToneThroughTheMonitorKeepsItsFrequency) {
    auto server = vesko::testing::PulseServer::start();
    if (!server) GTEST_SKIP() << server.error().full();

    std::atomic<uint64_t> seq{0};
    std::vector<Bytes> queued;
    std::mutex m;
    std::atomic<bool> stop{false};
    AudioSessionLink link;
    link.stopped = [&] { return stop.load(); };
    link.queue = [&](Bytes d) {
        std::lock_guard lock(m);
        queued.push_back(std::move(d));
    };
    link.seq = &seq;
    link.token = 77;
    std::thread capture([&] { loopback_capture_loop(link); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Play 1.5 s of a 440 Hz tone with pacat, fed from a pipe.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t player = fork();
    if (player == 0) {
        dup2(pipefd[0], STDIN_FILENO);
        close(pipefd[1]);
        execlp("pacat", "pacat", "--playback", "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipefd[0]);
    std::vector<int16_t> tone(48000 * 2 * 3 / 2);
    for (size_t i = 0; i < tone.size() / 2; ++i) {
        const auto v = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000));
        tone[2 * i] = tone[2 * i + 1] = v;
    }
    const auto* bytes = reinterpret_cast<const char*>(tone.data());
    size_t left_bytes = tone.size() * 2;
    while (left_bytes > 0) {
        const ssize_t n = write(pipefd[1], bytes, left_bytes);
        if (n <= 0) break;
        bytes += n;
        left_bytes -= static_cast<size_t>(n);
    }
    close(pipefd[1]);
    waitpid(player, nullptr, 0);  // pacat drains its stream before it exits
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
    capture.join();

    ASSERT_GT(queued.size(), 100u) << "about 200 packets a second";
    std::vector<int16_t> left;
    uint32_t expect_seq = 1;
    for (const auto& d : queued) {
        auto p = decode_audio_packet(d);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->seq, expect_seq++);
        EXPECT_EQ(p->sample_rate, 48000u);
        EXPECT_EQ(p->channels, 2);
        for (size_t i = 0; i < p->samples.size() / 4; ++i) {
            left.push_back(static_cast<int16_t>(p->samples[4 * i] | p->samples[4 * i + 1] << 8));
        }
    }
    // Zero crossings of the loud part give the frequency.
    size_t first = 0;
    while (first < left.size() && std::abs(left[first]) < 3000) ++first;
    size_t last = left.size();
    while (last > first && std::abs(left[last - 1]) < 3000) --last;
    ASSERT_GT(last - first, 24000u) << "at least half a second of tone";
    // A player starved by a busy machine leaves gaps of silence in the sink; the frequency
    // comes from the spacing of the crossings, over the stretches where the tone sounds.
    constexpr size_t kGapSamples = 48000 / 250;  // 4 ms: several times a half period
    size_t previous = first;
    size_t crossings = 0;
    size_t sounding = 0;
    for (size_t i = first + 1; i < last; ++i) {
        if ((left[i - 1] < 0) == (left[i] < 0)) continue;
        if (i - previous < kGapSamples) {
            ++crossings;
            sounding += i - previous;
        }
        previous = i;
    }
    ASSERT_GT(sounding, 24000u) << "at least half a second of tone without gaps";
    EXPECT_NEAR(static_cast<double>(crossings) / 2.0 / (static_cast<double>(sounding) / 48000.0), 440.0, 5.0);
}
