#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/viewer/audio_jitter.h"

using namespace vesko;

namespace {

constexpr uint32_t kRate = 48000;
constexpr uint16_t kStereo = 2;
constexpr size_t kPacketSamples = 480;  // 5 ms of 48 kHz stereo

Bytes le_samples(const std::vector<int16_t>& values) {
    Bytes out;
    for (int16_t v : values) {
        const auto u = static_cast<uint16_t>(v);
        out.push_back(static_cast<uint8_t>(u & 0xff));
        out.push_back(static_cast<uint8_t>(u >> 8));
    }
    return out;
}

Bytes packet_of(int16_t value, size_t count = kPacketSamples) { return le_samples(std::vector<int16_t>(count, value)); }

void push(AudioJitterBuffer& b, uint32_t seq, size_t count = kPacketSamples) {
    audio_push(b, seq, kRate, kStereo, packet_of(static_cast<int16_t>(seq), count));
}

}  // namespace

struct SequenceCase {
    const char* name;
    std::vector<uint32_t> seqs;
    uint64_t packets;
    uint64_t lost;
};

class AudioSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(AudioSequence, AcceptsCountsAndDrops) {
    const SequenceCase& c = GetParam();
    AudioJitterBuffer b;
    for (uint32_t seq : c.seqs) push(b, seq);
    EXPECT_EQ(b.packets(), c.packets);
    EXPECT_EQ(b.lost_packets(), c.lost);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioSequence,
    testing::Values(SequenceCase{"first_any_seq", {777}, 1, 0}, SequenceCase{"in_order", {5, 6, 7, 8}, 4, 0},
                    SequenceCase{"gap_counts_loss", {5, 6, 9}, 3, 2}, SequenceCase{"late_dropped", {5, 6, 9, 6}, 3, 2},
                    SequenceCase{"duplicate_dropped", {5, 6, 9, 9}, 3, 2},
                    SequenceCase{"reordered_late_arrival_dropped", {5, 7, 6, 8}, 3, 1},
                    SequenceCase{"gap_999_accepted", {9, 1009}, 2, 999},
                    SequenceCase{"jump_1000_refused_last_seq_kept", {9, 1010, 1011}, 1, 0},
                    SequenceCase{"refused_jump_then_old_count_resumes", {9, 1010, 10}, 2, 0},
                    SequenceCase{"wraps_around", {0xFFFFFFFE, 0xFFFFFFFF, 1}, 3, 1},
                    // Three consecutive packets on the new count re-anchor the buffer; the
                    // jump itself is not counted as loss.
                    SequenceCase{"long_gap_reanchors", {9, 1010, 1011, 1012, 1013, 1015}, 4, 1},
                    SequenceCase{"scattered_jumps_do_not_reanchor", {9, 1010, 5000, 1011, 5001}, 1, 0},
                    SequenceCase{"run_broken_then_restarted", {9, 1010, 1011, 5000, 5001, 5002}, 2, 0},
                    // A burst of late packets in order must not pull the count backwards.
                    SequenceCase{"late_run_never_reanchors", {9, 6, 7, 8}, 1, 0}),
    [](const testing::TestParamInfo<SequenceCase>& test) { return std::string(test.param.name); });

TEST(AudioJitter, LongGapRecoveryBringsSoundBack) {
    AudioJitterBuffer b;
    std::vector<int16_t> out(kPacketSamples);
    push(b, 9);
    ASSERT_EQ(audio_pull(b, out, 0), kPacketSamples);

    // The host's count moved on by far more than the buffer accepts as loss.
    for (uint32_t seq = 20'000; seq < 20'003; ++seq) push(b, seq);
    push(b, 20'003);
    ASSERT_EQ(b.queued_samples(), 2 * kPacketSamples);
    ASSERT_EQ(audio_pull(b, out, 0), kPacketSamples);
    EXPECT_EQ(out.front(), static_cast<int16_t>(20'002));
    ASSERT_EQ(audio_pull(b, out, 0), kPacketSamples);
    EXPECT_EQ(out.front(), static_cast<int16_t>(20'003));
}

TEST(AudioJitter, NewFormatEmptiesQueueAndCountsNoLoss) {
    AudioJitterBuffer b;
    push(b, 5);
    push(b, 6);
    audio_push(b, 100, 44100, 1, packet_of(3, 100));
    EXPECT_EQ(b.queued_samples(), 100u);
    EXPECT_EQ(b.lost_packets(), 0u);
    EXPECT_EQ(b.packets(), 3u);
    EXPECT_EQ(audio_format(b), (AudioFormat{44100, 1}));
    // The next packet of the new format is compared with the new seq.
    audio_push(b, 102, 44100, 1, packet_of(3, 100));
    EXPECT_EQ(b.lost_packets(), 1u);
}

TEST(AudioJitter, PacketWithoutChannelsIsIgnored) {
    AudioJitterBuffer b;
    audio_push(b, 1, kRate, 0, packet_of(1));
    EXPECT_EQ(b.packets(), 0u);
    EXPECT_FALSE(audio_format(b).has_value());
}

TEST(AudioJitter, DecodesLittleEndianAndIgnoresOddByte) {
    AudioJitterBuffer b;
    Bytes bytes = le_samples({-2, 0x1234, -32768, 32767});
    bytes.push_back(0x55);
    audio_push(b, 1, kRate, kStereo, bytes);
    std::vector<int16_t> out(6, 99);
    EXPECT_EQ(audio_pull(b, out, 0), 4u);
    EXPECT_EQ(out, (std::vector<int16_t>{-2, 0x1234, -32768, 32767, 0, 0}));
}

TEST(AudioJitter, TrimsAbove120MsToAbout40Ms) {
    AudioJitterBuffer b;
    for (uint32_t seq = 1; seq <= 24; ++seq) push(b, seq);
    EXPECT_EQ(b.queued_samples(), 11'520u);  // exactly 120 ms stays
    push(b, 25);
    EXPECT_EQ(b.queued_samples(), 3'840u);
    // The newest sound is what remains.
    std::vector<int16_t> out(3'840);
    audio_pull(b, out, 0);
    EXPECT_EQ(out.back(), 25);
    EXPECT_EQ(out.front(), 18);
}

TEST(AudioJitter, TrimKeepsWholeSampleFrames) {
    // 48013 Hz stereo: 40 ms is 3841 samples, an odd count, so one more stays.
    AudioJitterBuffer b;
    for (uint32_t seq = 1; seq <= 25; ++seq) audio_push(b, seq, 48013, kStereo, packet_of(1));
    EXPECT_EQ(b.queued_samples(), 3'842u);
}

// The format comes from the wire: a sample rate no device has must not let the
// queue grow without end while nobody pulls it (nobody does for such a format).
TEST(AudioJitter, AbsurdSampleRateStillBoundsTheQueue) {
    AudioJitterBuffer b;
    const Bytes block = packet_of(7, 64 * 1024);
    for (uint32_t seq = 1; seq <= 40; ++seq) {
        audio_push(b, seq, 4'000'000'000u, kStereo, block);
        ASSERT_LE(b.queued_samples(), kAudioMaxQueuedSamples) << seq;
    }
    EXPECT_GE(b.queued_samples(), kAudioMaxQueuedSamples / 3);
    EXPECT_EQ(b.queued_samples() % kStereo, 0u);
    EXPECT_EQ(b.packets(), 40u);
}

TEST(AudioJitter, PrebufferHoldsSilenceUntilFilled) {
    AudioJitterBuffer b;
    std::vector<int16_t> out(960, 7);
    for (uint32_t seq = 1; seq <= 3; ++seq) push(b, seq);
    EXPECT_EQ(audio_pull(b, out, 20), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(b.queued_samples(), 1'440u);

    push(b, 4);  // 1920 samples = 20 ms
    EXPECT_EQ(audio_pull(b, out, 20), 960u);
    EXPECT_EQ(out.front(), 1);
    EXPECT_EQ(out.back(), 2);
    // Playing: pulls take what is there without waiting for the prebuffer.
    EXPECT_EQ(audio_pull(b, out, 20), 960u);
    EXPECT_EQ(out.back(), 4);
}

TEST(AudioJitter, UnderflowPadsAndReturnsToPrebuffering) {
    AudioJitterBuffer b;
    std::vector<int16_t> head(1'420);
    push(b, 1, 1'920);
    ASSERT_EQ(audio_pull(b, head, 20), 1'420u);

    std::vector<int16_t> out(960, 7);
    EXPECT_EQ(audio_pull(b, out, 20), 500u);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 500, [](int16_t v) { return v == 1; }));
    EXPECT_TRUE(std::all_of(out.begin() + 500, out.end(), [](int16_t v) { return v == 0; }));

    push(b, 2);  // 480 queued, below the 20 ms prebuffer
    EXPECT_EQ(audio_pull(b, out, 20), 0u);
    EXPECT_EQ(b.queued_samples(), 480u);
}

TEST(AudioJitter, PullBeforeAnyPacketGivesSilence) {
    AudioJitterBuffer b;
    std::vector<int16_t> out(960, 7);
    EXPECT_EQ(audio_pull(b, out, 0), 0u);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 0; }));
    EXPECT_FALSE(audio_format(b).has_value());
}

TEST(AudioJitter, ConcurrentPushAndPullKeepOrder) {
    AudioJitterBuffer b;
    constexpr uint32_t kPackets = 400;
    std::atomic<bool> done{false};
    std::thread pusher([&] {
        for (uint32_t seq = 1; seq <= kPackets; ++seq) {
            push(b, seq);
            if (seq % 8 == 0) std::this_thread::yield();
        }
        done = true;
    });
    std::vector<int16_t> out(960);
    int16_t last = 0;
    bool ordered = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const bool finished = done.load();
        const size_t n = audio_pull(b, out, 0);
        for (size_t k = 0; k < n; ++k) {
            ordered = ordered && out[k] >= last;
            last = out[k];
        }
        if (finished && b.queued_samples() == 0) break;
        std::this_thread::yield();
    }
    pusher.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(b.packets(), kPackets);
    EXPECT_EQ(last, static_cast<int16_t>(kPackets));
}
