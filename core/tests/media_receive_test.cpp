// The media receiver driven with explicit times: reassembly, delivery order,
// loss recovery timing, the decoder-attached gate, the loss simulation and the
// memory bounds.
#include "core/viewer/media_receive.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/protocol/messages.h"
#include "core/viewer/control_channel.h"

namespace vesko {
namespace {

constexpr uint32_t kToken = 0x5EC0'0001;
constexpr uint64_t kStart = 10'000'000;

// Deterministic frame contents, different per id.
Bytes frame_bytes(uint32_t id, size_t len) {
    Bytes out(len);
    uint32_t x = id * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

Bytes fragment(uint32_t id, uint16_t index, uint16_t count, ByteView payload, bool key = false, uint64_t capture = 0,
               uint32_t token = kToken) {
    ByteWriter out;
    write_video_fragment(
        out, token,
        VideoFragment{static_cast<uint8_t>(key ? kFragmentKeyframe : 0), id, index, count, capture, payload});
    return out.take();
}

std::vector<Bytes> fragments_of(uint32_t id, ByteView frame, bool key, uint64_t capture = 0, uint32_t token = kToken) {
    const uint16_t count = *fragments_for_frame(frame.size());
    std::vector<Bytes> out;
    for (uint16_t i = 0; i < count; ++i)
        out.push_back(fragment(id, i, count, fragment_payload(frame, i), key, capture, token));
    return out;
}

// Records what the receiver sends; keyframe requests go to `keyframe` when set.
struct RecordingOutput final : ReceiverOutput {
    std::vector<Bytes> sent;
    int keyframe_calls = 0;
    std::function<bool()> keyframe;

    void send_to_host(ByteView datagram) override { sent.emplace_back(datagram.begin(), datagram.end()); }
    bool request_keyframe_limited() override {
        ++keyframe_calls;
        return keyframe ? keyframe() : true;
    }

    std::vector<Bytes> of_kind(uint8_t kind) const {
        std::vector<Bytes> out;
        for (const Bytes& d : sent) {
            if (d.size() > 2 && d[2] == kind) out.push_back(d);
        }
        return out;
    }
    std::vector<Nack> nacks() const {
        std::vector<Nack> out;
        for (const Bytes& d : of_kind(kKindNack)) out.push_back(*decode_nack(d));
        return out;
    }
    std::vector<Nack> nacks_for(uint32_t id) const {
        std::vector<Nack> out;
        for (const Nack& n : nacks()) {
            if (n.frame_id == id) out.push_back(n);
        }
        return out;
    }
};

class MediaReceiverTest : public ::testing::Test {
protected:
    void SetUp() override { make({}); }

    void make(ReceiverConfig config) {
        config.token = kToken;
        auto [tx, rx] = make_channel<VideoFrame>();
        frames = std::move(rx);
        receiver = std::make_unique<MediaReceiver>(config, stats, audio, std::move(tx), out);
    }

    void feed(ByteView datagram) { receiver->on_datagram(datagram, now); }
    void feed_all(const std::vector<Bytes>& datagrams) {
        for (const Bytes& d : datagrams) feed(d);
    }
    void advance(uint64_t us) {
        now += us;
        time->set_us(now);
    }
    // A datagram that only keeps the receive clock running with real time.
    void keepalive() { feed(encode_frame_notice(kToken, FrameNotice{0})); }
    // One tick per millisecond for `us`, with a keepalive before each when asked.
    void run_ms(uint64_t ms, bool with_keepalive) {
        for (uint64_t i = 0; i < ms; ++i) {
            advance(1000);
            if (with_keepalive) keepalive();
            receiver->tick(now);
        }
    }
    std::vector<VideoFrame> delivered() {
        std::vector<VideoFrame> got;
        while (auto f = frames.try_recv()) got.push_back(std::move(*f));
        return got;
    }
    // Delivers keyframe `id` (one fragment), so that next_frame becomes id + 1.
    void deliver_keyframe(uint32_t id) {
        feed(fragment(id, 0, 1, frame_bytes(id, 100), true));
        ASSERT_EQ(receiver->next_frame(), id + 1);
    }

    std::shared_ptr<ManualTime> time = std::make_shared<ManualTime>(kStart);
    std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>(60, 20000);
    std::shared_ptr<AudioJitterBuffer> audio = std::make_shared<AudioJitterBuffer>();
    RecordingOutput out;
    Receiver<VideoFrame> frames;
    std::unique_ptr<MediaReceiver> receiver;
    uint64_t now = kStart;
};

// ---- Reassembly

struct ReassemblyCase {
    const char* name;
    std::function<std::vector<Bytes>()> datagrams;
    std::vector<uint32_t> delivered;  // ids, in order
    uint64_t bytes_received;
};

TEST_F(MediaReceiverTest, ReassemblyTable) {
    const Bytes f1 = frame_bytes(1, 3000);  // fragments of 1376, 1376 and 248 bytes
    const auto k1 = fragments_of(1, f1, true);
    const Bytes oversized(kFragmentPayloadBytes + 1, 0xAB);
    const std::vector<ReassemblyCase> cases = {
        {"in order", [&] { return k1; }, {1}, 3000},
        {"reordered",
         [&] {
             return std::vector<Bytes>{k1[2], k1[0], k1[1]};
         },
         {1},
         3000},
        {"duplicated", [&] { return std::vector<Bytes>{k1[0], k1[0], k1[1], k1[2], k1[1], k1[2]}; }, {1}, 3000},
        {"missing",
         [&] {
             return std::vector<Bytes>{k1[0], k1[2]};
         },
         {},
         1376 + 248},
        {"oversized payload",
         [&] {
             return std::vector<Bytes>{k1[0], k1[1], fragment(1, 2, 3, oversized, true)};
         },
         {},
         2752},
        {"index equal to count",
         [&] {
             return std::vector<Bytes>{k1[0], k1[1], fragment(1, 3, 3, ByteView(f1).subspan(2752), true)};
         },
         {},
         2752},
        {"count disagrees with the first fragment",
         [&] {
             return std::vector<Bytes>{k1[0], k1[1], fragment(1, 2, 4, ByteView(f1).subspan(2752), true)};
         },
         {},
         2752},
        {"wrong token", [&] { return fragments_of(1, f1, true, 0, kToken + 1); }, {}, 0},
        {"discovery token", [&] { return fragments_of(1, f1, true, 0, 0); }, {}, 0},
        {"short datagram",
         [&] {
             Bytes cut = k1[2];
             cut.resize(kVideoFragmentHeadBytes - 1);
             return std::vector<Bytes>{k1[0], k1[1], cut};
         },
         {},
         2752},
        {"no magic",
         [&] {
             Bytes bad = k1[2];
             bad[0] = 'X';
             return std::vector<Bytes>{k1[0], k1[1], bad};
         },
         {},
         2752},
        {"empty frame", [&] { return std::vector<Bytes>{fragment(1, 0, 1, {}, true)}; }, {1}, 0},
        {"stale fragment after delivery",
         [&] {
             return std::vector<Bytes>{k1[0], k1[1], k1[2], k1[1]};
         },
         {1},
         3000},
        {"non-keyframe first waits for a keyframe",
         [&] {
             auto all = fragments_of(1, f1, false);
             for (auto& d : fragments_of(2, frame_bytes(2, 500), true)) all.push_back(d);
             return all;
         },
         {2},
         3500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stats = std::make_shared<SessionStats>(60, 20000);
        make({});
        feed_all(c.datagrams());
        const auto got = delivered();
        std::vector<uint32_t> ids;
        for (const auto& f : got) ids.push_back(f.frame_id);
        EXPECT_EQ(ids, c.delivered);
        for (const auto& f : got) {
            const size_t len = f.frame_id == 1 ? (c.bytes_received == 0 ? 0 : 3000) : 500;
            EXPECT_EQ(f.data, frame_bytes(f.frame_id, len));
            EXPECT_TRUE(f.keyframe);
            EXPECT_FALSE(f.nacked);
            EXPECT_EQ(f.complete_us, now);
        }
        EXPECT_EQ(stats->bytes_received.load(), c.bytes_received);
        EXPECT_EQ(stats->frames_assembled.load(), c.delivered.size());
    }
}

// A host may send a fragment before the last one with less than 1376 bytes; the
// frame still spans the whole fragment, and the part it did not fill is zeros.
TEST_F(MediaReceiverTest, ShortFragmentBeforeTheLastLeavesZerosNotOldMemory) {
    const Bytes head = frame_bytes(1, 10);
    const Bytes tail = frame_bytes(2, 5);
    feed(fragment(1, 1, 2, tail, true));
    feed(fragment(1, 0, 2, head, true));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    Bytes expected = head;
    expected.resize(kFragmentPayloadBytes, 0);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(got[0].data, expected);
}

TEST_F(MediaReceiverTest, FramesBeforeTheFirstKeyframeAreCollectedThenDroppedAsLostFragments) {
    feed(fragment(3, 0, 2, frame_bytes(3, 10)));             // incomplete, before the keyframe
    feed_all(fragments_of(4, frame_bytes(4, 2000), false));  // complete, not a keyframe
    EXPECT_EQ(receiver->slots().size(), 2u);
    feed_all(fragments_of(5, frame_bytes(5, 100), true));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame_id, 5u);
    EXPECT_TRUE(receiver->slots().empty());
    EXPECT_EQ(receiver->next_frame(), 6u);
    EXPECT_EQ(stats->frames_dropped.load(), 0u);  // only lost fragments
    EXPECT_EQ(stats->report_fragments_lost.load(), 1u);
    EXPECT_EQ(stats->report_fragments_expected.load(), 2u + 2u + 1u);
}

TEST_F(MediaReceiverTest, CompleteKeyframeAheadIsHandedOverAtOnce) {
    deliver_keyframe(8);
    delivered();
    feed(fragment(9, 0, 3, frame_bytes(9, 1376)));
    feed(fragment(10, 0, 1, frame_bytes(10, 50), true));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame_id, 10u);
    EXPECT_EQ(stats->frames_dropped.load(), 1u);
    EXPECT_EQ(stats->report_dropped_net.load(), 1u);
    EXPECT_EQ(stats->report_fragments_lost.load(), 2u);
    EXPECT_TRUE(receiver->slots().empty());
    EXPECT_EQ(receiver->last_delivered(), 10u);
}

TEST_F(MediaReceiverTest, AfterAGiveUpNonKeyframesAreDiscardedUntilAKeyframe) {
    stats->decoder_attached = true;
    receiver->start(now);
    deliver_keyframe(19);
    feed(fragment(20, 0, 2, frame_bytes(20, 10)));
    // The host goes silent: the receive clock stops, the frame's real age does not.
    run_ms(401, false);
    EXPECT_TRUE(receiver->need_keyframe());
    EXPECT_EQ(receiver->next_frame(), 21u);
    EXPECT_EQ(stats->frames_dropped.load(), 1u);

    feed(fragment(21, 0, 1, frame_bytes(21, 10)));
    feed(fragment(22, 0, 1, frame_bytes(22, 10)));
    EXPECT_EQ(stats->frames_dropped.load(), 3u);
    feed(fragment(23, 0, 1, frame_bytes(23, 10), true));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].frame_id, 19u);
    EXPECT_EQ(got[1].frame_id, 23u);
    EXPECT_FALSE(receiver->need_keyframe());
    EXPECT_EQ(stats->report_dropped_net.load(), 3u);
}

// ---- Loss recovery timing

TEST_F(MediaReceiverTest, HoleInAnOlderFrameIsAskedForAtOnceThenAfterRetryAtMost255Times) {
    stats->decoder_attached = true;
    receiver->start(now);
    // Waiting for a keyframe, so no head-of-line give-up ends the frame.
    const Bytes f5 = frame_bytes(5, 5 * 1376);
    auto k5 = fragments_of(5, f5, false);
    feed_all({k5[0], k5[1], k5[3], k5[4]});
    feed(fragment(6, 0, 1, frame_bytes(6, 10)));  // a newer frame has begun

    advance(1000);
    receiver->tick(now);
    auto nacks = out.nacks_for(5);
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].indices, std::vector<uint16_t>{2});
    EXPECT_EQ(stats->report_fragments_lost.load(), 1u);

    run_ms(3, true);
    EXPECT_EQ(out.nacks_for(5).size(), 1u);  // retry is at least 4 ms of receive clock
    run_ms(1, true);
    EXPECT_EQ(out.nacks_for(5).size(), 2u);

    run_ms(1200, true);
    EXPECT_EQ(out.nacks_for(5).size(), 255u);
    EXPECT_EQ(stats->report_fragments_lost.load(), 1u);  // counted once however often asked
    EXPECT_EQ(stats->nacks_sent.load(), 255u);
    EXPECT_EQ(stats->report_nacks.load(), 255u);
}

TEST_F(MediaReceiverTest, HoleInTheNewestFrameWaitsOnePassForReordering) {
    stats->decoder_attached = true;
    receiver->start(now);
    const Bytes f = frame_bytes(7, 5 * 1376);
    auto k = fragments_of(7, f, false);
    feed_all({k[0], k[1], k[3]});
    advance(1000);
    receiver->tick(now);
    EXPECT_TRUE(out.nacks_for(7).empty());  // the previous high-water mark was 0
    advance(1000);
    receiver->tick(now);
    auto nacks = out.nacks_for(7);
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].indices, std::vector<uint16_t>{2});  // 4 is beyond the high-water mark
}

TEST_F(MediaReceiverTest, TailOfTheNewestFrameIsAskedForOnceIdleForYoung) {
    stats->decoder_attached = true;
    receiver->start(now);
    auto k = fragments_of(7, frame_bytes(7, 5 * 1376), false);
    feed_all({k[0], k[1]});
    run_ms(2, true);
    EXPECT_TRUE(out.nacks_for(7).empty());
    run_ms(1, true);  // idle 3 ms of receive clock: young with no rtt sample
    auto nacks = out.nacks_for(7);
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].indices, (std::vector<uint16_t>{2, 3, 4}));
}

// The host sends a frame in one paced run and then nothing until the next frame:
// whatever of the newest frame is missing once the stream has been silent for a
// whole socket wait is lost, and is asked for then, once, without any later datagram.
TEST_F(MediaReceiverTest, LostRestOfTheNewestFrameIsAskedForOnceTheStreamFallsSilent) {
    struct Case {
        const char* name;
        std::vector<uint16_t> received;  // of 6 fragments
        std::vector<uint16_t> asked;
    };
    const Case cases[] = {
        {"last fragment", {0, 1, 2, 3, 4}, {5}},
        {"last three", {0, 1, 2}, {3, 4, 5}},
        {"the last two", {0, 1, 2, 3}, {4, 5}},
        {"all but the first", {0}, {1, 2, 3, 4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.sent.clear();
        out.keyframe_calls = 0;
        make({});
        stats->decoder_attached = true;
        receiver->start(now);
        deliver_keyframe(1);
        const auto k = fragments_of(2, frame_bytes(2, 6 * 1376), false);
        for (uint16_t i : c.received) feed(k[i]);
        receiver->tick(now);  // the pass that took the last datagram

        advance(1000);
        receiver->tick(now);
        EXPECT_TRUE(out.nacks_for(2).empty());  // a late fragment may still come
        advance(1100);                          // the next socket wait ended empty
        receiver->tick(now);
        auto nacks = out.nacks_for(2);
        ASSERT_EQ(nacks.size(), 1u);
        EXPECT_EQ(nacks[0].indices, c.asked);

        run_ms(300, false);
        EXPECT_EQ(out.nacks_for(2).size(), 1u);  // the host stays silent: no repeat
        EXPECT_EQ(receiver->next_frame(), 2u);   // nor does the frame's idle time grow to a give-up
        for (uint16_t i : c.asked) feed(k[i]);
        const auto got = delivered();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1].data, frame_bytes(2, 6 * 1376));
        EXPECT_EQ(out.keyframe_calls, 0);
        now += 1'000'000;  // the next case starts a session of its own
    }
}

// A fragment that is only late comes within the settle time and is never asked for.
TEST_F(MediaReceiverTest, LateFragmentOfTheNewestFrameIsNotAskedFor) {
    struct Case {
        const char* name;
        std::vector<uint16_t> late;  // of 4 fragments, the others come first
        uint64_t late_by_us;
    };
    const Case cases[] = {
        {"the last, by 1.9 ms", {3}, 1900},
        {"the last two, by 1.5 ms", {2, 3}, 1500},
        {"one before the last, by 0.9 ms", {2}, 900},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        out.sent.clear();
        out.keyframe_calls = 0;
        make({});
        stats->decoder_attached = true;
        receiver->start(now);
        deliver_keyframe(1);
        const auto k = fragments_of(2, frame_bytes(2, 4 * 1376), false);
        for (uint16_t i = 0; i < 4; ++i) {
            if (std::ranges::find(c.late, i) == c.late.end()) feed(k[i]);
        }
        receiver->tick(now);
        for (uint64_t waited = 0; waited + 500 <= c.late_by_us; waited += 500) {
            advance(500);
            receiver->maybe_tick(now);
        }
        advance(c.late_by_us % 500);
        for (uint16_t i : c.late) feed(k[i]);
        run_ms(10, false);
        EXPECT_TRUE(out.nacks_for(2).empty());
        ASSERT_EQ(delivered().size(), 2u);
        now += 1'000'000;
    }
}

// A run of losses that takes the tail of one frame and the head of the next:
// both are asked for and completed, and no keyframe is needed.
TEST_F(MediaReceiverTest, BurstAcrossTwoFramesRecoversBothWithoutAKeyframe) {
    stats->decoder_attached = true;
    receiver->start(now);
    deliver_keyframe(1);
    const auto a = fragments_of(2, frame_bytes(2, 5 * 1376), false);
    const auto b = fragments_of(3, frame_bytes(3, 4 * 1376), false);
    feed_all({a[0], a[1], a[2]});  // the burst takes a[3], a[4], b[0], b[1]
    receiver->tick(now);
    advance(200);
    feed_all({b[2], b[3]});
    for (int i = 0; i < 3; ++i) {
        advance(1000);
        receiver->tick(now);
    }
    const auto for_a = out.nacks_for(2);
    const auto for_b = out.nacks_for(3);
    ASSERT_EQ(for_a.size(), 1u);
    ASSERT_EQ(for_b.size(), 1u);
    EXPECT_EQ(for_a[0].indices, (std::vector<uint16_t>{3, 4}));
    EXPECT_EQ(for_b[0].indices, (std::vector<uint16_t>{0, 1}));

    advance(300);
    feed_all({a[3], a[4], b[0], b[1]});
    run_ms(50, true);
    const auto got = delivered();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].data, frame_bytes(2, 5 * 1376));
    EXPECT_EQ(got[2].data, frame_bytes(3, 4 * 1376));
    EXPECT_EQ(out.keyframe_calls, 0);
    EXPECT_FALSE(receiver->need_keyframe());
    EXPECT_EQ(stats->frames_dropped.load(), 0u);
}

TEST_F(MediaReceiverTest, SilentHostFreezesTheReceiveClockButNotTheRealAge) {
    stats->decoder_attached = true;
    receiver->start(now);
    deliver_keyframe(1);
    const auto k = fragments_of(2, frame_bytes(2, 3 * 1376), false);
    feed_all({k[0], k[2]});
    feed(fragment(3, 0, 1, frame_bytes(3, 10)));
    const uint64_t rx_at_last = receiver->receive_clock(now);
    run_ms(300, false);
    EXPECT_EQ(receiver->receive_clock(now), rx_at_last + kReceiveWaitUs);
    EXPECT_EQ(out.nacks_for(2).size(), 1u);  // no repeat while the clock stands
    EXPECT_EQ(receiver->next_frame(), 2u);   // idle never reaches the hold
    run_ms(101, false);
    EXPECT_EQ(receiver->next_frame(), 4u);  // 2 given up by age; 3 (not a keyframe) discarded
    EXPECT_EQ(stats->frames_dropped.load(), 2u);
    EXPECT_EQ(out.keyframe_calls, 2);  // the give-up's request and the tick's own
}

TEST_F(MediaReceiverTest, MissingWholeFrameIsFilledAndAskedForWhole) {
    stats->decoder_attached = true;
    receiver->start(now);
    deliver_keyframe(1);
    feed(fragment(3, 0, 1, frame_bytes(3, 10)));
    advance(1000);
    receiver->tick(now);
    ASSERT_TRUE(receiver->slots().contains(2));
    EXPECT_EQ(receiver->slots().at(2).count, 0);
    EXPECT_TRUE(out.nacks_for(2).empty());
    advance(999);
    keepalive();
    receiver->tick(now);
    EXPECT_TRUE(out.nacks_for(2).empty());  // slot age 999 µs: one pass for reordering
    advance(1);
    receiver->tick(now);
    auto nacks = out.nacks_for(2);
    ASSERT_EQ(nacks.size(), 1u);  // slot age 1000 µs
    EXPECT_TRUE(nacks[0].indices.empty());

    advance(300);
    feed_all(fragments_of(2, frame_bytes(2, 2000), false));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].frame_id, 2u);
    EXPECT_TRUE(got[1].nacked);
    EXPECT_EQ(got[1].data, frame_bytes(2, 2000));
    EXPECT_EQ(got[2].frame_id, 3u);
    EXPECT_EQ(stats->report_fragments_lost.load(), 2u);  // every fragment of a whole-frame request
    EXPECT_EQ(receiver->rtx_us(), 300u);
}

TEST_F(MediaReceiverTest, HeadFrameIsGivenUpWhenIdlePastItsLimitAndAKeyframeIsRequested) {
    stats->decoder_attached = true;
    receiver->start(now);
    deliver_keyframe(1);
    auto k = fragments_of(2, frame_bytes(2, 3 * 1376), false);
    feed_all({k[0], k[2]});
    feed(fragment(3, 0, 1, frame_bytes(3, 10)));
    // No rtt sample: srtt 1000, retry 4000, hold 20000, limit 20000 µs of receive clock.
    run_ms(20, true);
    EXPECT_EQ(receiver->next_frame(), 2u);
    run_ms(1, true);
    EXPECT_EQ(receiver->next_frame(), 4u);  // 3 is no keyframe: discarded
    EXPECT_EQ(out.keyframe_calls, 2);
    EXPECT_EQ(stats->report_fragments_lost.load(), 1u);
}

// Keyframe requests of the receiver and of the render thread share one limiter.
TEST_F(MediaReceiverTest, KeyframeRequestsGoThroughTheSharedLimiter) {
    auto [queue_tx, queue_rx] = make_channel<Bytes>();
    ControlChannelSetup setup;
    setup.input_socket = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    setup.stats = stats;
    setup.queue = std::move(queue_tx);
    setup.token = kToken;
    setup.time = time;
    auto control = std::make_shared<ControlChannel>(std::move(setup));
    out.keyframe = [control] { return control->request_keyframe_limited(); };
    auto requests_queued = [&] {
        int n = 0;
        while (auto frame = queue_rx.try_recv()) {
            if (frame->size() == kFrameHeaderBytes && (*frame)[4] == KeyframeRequest::kType) ++n;
        }
        return n;
    };

    stats->decoder_attached = true;
    receiver->start(now);
    deliver_keyframe(1);
    feed(fragment(2, 0, 2, frame_bytes(2, 10)));
    run_ms(401, false);  // given up by age: need_keyframe from here on
    ASSERT_TRUE(receiver->need_keyframe());
    EXPECT_EQ(requests_queued(), 1);
    const uint64_t first = control->last_keyframe_us();

    EXPECT_FALSE(control->request_keyframe_limited());  // the render thread within 200 ms
    run_ms(198, false);
    EXPECT_EQ(requests_queued(), 0);
    run_ms(2, false);
    EXPECT_EQ(requests_queued(), 1);
    EXPECT_EQ(control->last_keyframe_us(), first + 200'000);
    EXPECT_EQ(stats->keyframe_requests.load(), 2u);
    EXPECT_EQ(stats->report_keyframe_requests.load(), 2u);
    EXPECT_GT(out.keyframe_calls, 100);  // asked every tick, sent twice
}

TEST_F(MediaReceiverTest, RetransmissionEstimateFollowsNackedFragments) {
    stats->decoder_attached = true;
    receiver->start(now);
    auto k = fragments_of(5, frame_bytes(5, 3 * 1376), false);
    feed_all({k[0], k[2]});
    feed(fragment(6, 0, 1, frame_bytes(6, 10)));
    advance(1000);
    receiver->tick(now);
    ASSERT_EQ(out.nacks_for(5).size(), 1u);
    advance(700);
    feed(k[1]);
    EXPECT_EQ(receiver->rtx_us(), 700u);
}

// ---- The decoder-attached gate and what the receiver sends

TEST_F(MediaReceiverTest, BeforeTheDecoderIsAttachedOnlyPingsGoOut) {
    make({.telemetry = true});
    receiver->start(now);
    EXPECT_EQ(out.of_kind(kKindPing).size(), 1u);
    EXPECT_TRUE(out.of_kind(kKindReceiverHello).empty());

    deliver_keyframe(1);  // frames are still handed over
    auto k = fragments_of(2, frame_bytes(2, 3 * 1376), false);
    feed_all({k[0], k[2]});
    feed(fragment(3, 0, 1, frame_bytes(3, 10)));
    run_ms(600, true);
    EXPECT_TRUE(out.of_kind(kKindReceiverHello).empty());
    EXPECT_TRUE(out.of_kind(kKindNack).empty());
    EXPECT_TRUE(out.of_kind(kKindStatsReport).empty());
    EXPECT_EQ(out.keyframe_calls, 0);
    EXPECT_EQ(receiver->next_frame(), 2u);               // not given up
    EXPECT_EQ(out.of_kind(kKindPing).size(), 1u + 12u);  // every 50 ms with telemetry

    stats->decoder_attached = true;
    advance(1000);
    receiver->tick(now);
    auto hellos = out.of_kind(kKindReceiverHello);
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(decode_receiver_hello(hellos[0])->last_delivered, 1u);
    EXPECT_TRUE(receiver->hello_started());
    EXPECT_EQ(out.nacks_for(2).size(), 1u);
}

TEST_F(MediaReceiverTest, ReceiverHelloEvery50MsUntilTheFirstFragmentThenEverySecond) {
    stats->decoder_attached = true;
    receiver->start(now);
    EXPECT_EQ(out.of_kind(kKindReceiverHello).size(), 1u);
    run_ms(200, false);
    EXPECT_EQ(out.of_kind(kKindReceiverHello).size(), 5u);
    deliver_keyframe(1);
    run_ms(999, false);
    EXPECT_EQ(out.of_kind(kKindReceiverHello).size(), 5u);
    run_ms(1, false);
    EXPECT_EQ(out.of_kind(kKindReceiverHello).size(), 6u);
    EXPECT_EQ(out.of_kind(kKindPing).size(), 1u + 6u);  // every 200 ms without telemetry
}

TEST_F(MediaReceiverTest, StatsReportOf120BytesEveryHalfSecondWithTelemetry) {
    make({.telemetry = true});
    stats->decoder_attached = true;
    receiver->start(now);
    deliver_keyframe(1);
    run_ms(499, false);
    EXPECT_TRUE(out.of_kind(kKindStatsReport).empty());
    run_ms(1, false);
    auto reports = out.of_kind(kKindStatsReport);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].size(), kStatsReportBytes);
    const auto report = decode_stats_report(reports[0]);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->seq, 1u);
    EXPECT_EQ(report->interval_ms, 500u);
    EXPECT_EQ(report->last_delivered, 1u);
    EXPECT_EQ(report->frames_assembled, 1u);
    EXPECT_EQ(report->fragments_expected, 1u);
    run_ms(500, false);
    reports = out.of_kind(kKindStatsReport);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(decode_stats_report(reports[1])->seq, 2u);
}

TEST_F(MediaReceiverTest, NoStatsReportWithoutTelemetry) {
    stats->decoder_attached = true;
    receiver->start(now);
    run_ms(1200, false);
    EXPECT_TRUE(out.of_kind(kKindStatsReport).empty());
}

TEST_F(MediaReceiverTest, StartUpKeyframeRequestWhileNoKeyframeArrives) {
    stats->decoder_attached = true;
    receiver->start(now);
    feed(encode_frame_notice(kToken, FrameNotice{40}));  // activity without fragments
    run_ms(50, false);
    EXPECT_EQ(out.keyframe_calls, 0);
    run_ms(1, false);
    EXPECT_EQ(out.keyframe_calls, 1);
    EXPECT_EQ(receiver->max_seen(), 40u);
}

TEST_F(MediaReceiverTest, PongFeedsClockSyncRttAndCaptureTimes) {
    receiver->start(now);
    const uint64_t ping_at = now;
    advance(800);
    Pong pong;
    pong.echo = ping_at;
    pong.host_recv_us = 5'000'400;
    pong.host_send_us = 5'000'500;
    feed(encode_pong(kToken, pong));
    EXPECT_TRUE(receiver->clock().valid());
    EXPECT_EQ(receiver->srtt_us(), 700u);
    EXPECT_EQ(stats->last_rtt_us.load(), 700u);

    const int64_t offset = receiver->clock().offset_us();
    const uint64_t capture_host = static_cast<uint64_t>(static_cast<int64_t>(now) + offset) - 3000;
    feed(fragment(1, 0, 1, frame_bytes(1, 10), true, capture_host));
    const auto got = delivered();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].capture_time);
    EXPECT_EQ(*got[0].capture_time, now - 3000);
    EXPECT_EQ(stats->transfer_count.load(), 1u);
    EXPECT_EQ(stats->transfer_sum_us.load(), 3000u);
}

TEST_F(MediaReceiverTest, AudioPacketsGoIntoTheJitterBuffer) {
    const Bytes samples(size_t{kAudioFramesPerPacket} * kAudioChannels * 2, 0x11);
    AudioPacket packet{1, 0, kAudioSampleRate, kAudioChannels, kAudioFramesPerPacket, samples};
    feed(encode_audio_packet(kToken, packet));
    packet.seq = 2;
    packet.channels = 1;  // samples no longer match the layout
    feed(encode_audio_packet(kToken, packet));
    EXPECT_EQ(audio->packets(), 1u);
    EXPECT_EQ(audio->queued_samples(), size_t{kAudioFramesPerPacket} * kAudioChannels);
}

// ---- Memory bounds

TEST_F(MediaReceiverTest, OpenSlotsStayBoundedBeforeTheDecoderIsAttached) {
    receiver->start(now);
    for (uint32_t id = 1; id <= 2000; ++id) {
        feed(fragment(id, 0, 2, frame_bytes(id, 10)));
        ASSERT_LE(receiver->slots().size(), kMaxSlots);
        if (id % 100 == 0) {
            advance(1000);
            receiver->tick(now);
        }
    }
    EXPECT_EQ(receiver->slots().begin()->first, 2000u - kMaxSlots + 1);
    EXPECT_EQ(receiver->buffer_bytes(), kMaxSlots * 2 * kFragmentPayloadBytes);
}

TEST_F(MediaReceiverTest, SlotBuffersStayWithinTheBudgetWhateverCountsTheWireClaims) {
    receiver->start(now);
    const Bytes one(kFragmentPayloadBytes, 1);
    for (uint32_t id = 1; id <= 6; ++id) {
        feed(fragment(id, 0, 65535, one));
        ASSERT_LE(receiver->buffer_bytes(), kReassemblyBudgetBytes);
    }
    // The newest frames got their buffers; the older ones were evicted.
    EXPECT_TRUE(receiver->slots().contains(6));
    EXPECT_EQ(receiver->slots().at(6).count, 65535);
    EXPECT_EQ(receiver->slots().size(), kReassemblyBudgetBytes / frame_buffer_bytes(65535));
    // A small frame still fits beside them.
    feed_all(fragments_of(7, frame_bytes(7, 100), true));
    ASSERT_EQ(delivered().size(), 1u);
    EXPECT_LE(receiver->buffer_bytes(), kReassemblyBudgetBytes);
}

TEST_F(MediaReceiverTest, OlderFrameGetsNoRoomByEvictingNewerOnes) {
    receiver->start(now);
    const Bytes one(kFragmentPayloadBytes, 1);
    feed(fragment(10, 0, 65535, one));
    feed(fragment(11, 0, 65535, one));
    const uint64_t held = receiver->buffer_bytes();
    feed(fragment(5, 0, 65535, one));
    EXPECT_EQ(receiver->buffer_bytes(), held);
    ASSERT_TRUE(receiver->slots().contains(5));
    EXPECT_EQ(receiver->slots().at(5).count, 0);  // left empty for now
    EXPECT_TRUE(receiver->slots().contains(10));
}

TEST_F(MediaReceiverTest, SlotsBeyondTheCapAreCountedDroppedWhenStillToBeDelivered) {
    stats->decoder_attached = true;
    receiver->start(now);
    deliver_keyframe(1);
    for (uint32_t id = 2; id <= 2 + kMaxSlots; ++id) feed(fragment(id, 0, 2, frame_bytes(id, 10)));
    EXPECT_EQ(receiver->slots().size(), kMaxSlots);
    EXPECT_EQ(receiver->next_frame(), 3u);
    EXPECT_TRUE(receiver->need_keyframe());
    EXPECT_EQ(stats->frames_dropped.load(), 1u);
    EXPECT_EQ(stats->report_fragments_lost.load(), 1u);
}

// ---- Frame ids far ahead, serial arithmetic across the wrap

// A stream of one-fragment frames from `first` to `last` (wire ids, wrapping),
// one a millisecond, each followed by a tick; the first is a keyframe.
class FrameIdTest : public MediaReceiverTest {
protected:
    void SetUp() override {
        MediaReceiverTest::SetUp();
        stats->decoder_attached = true;
        receiver->start(now);
    }
    void stream(uint32_t first, uint32_t count, bool first_is_key = true) {
        for (uint32_t n = 0; n < count; ++n) {
            const uint32_t id = first + n;
            advance(1000);
            feed(fragment(id, 0, 1, frame_bytes(id, 100), first_is_key && n == 0));
            receiver->tick(now);
        }
    }
    // Brings the newest delivered frame to `id` the way a host could: keyframes
    // after outages long enough (a frame a millisecond) for the ids between.
    // Counters are read relative to the end of this walk.
    void reach(uint32_t id) {
        uint32_t at = receiver->last_delivered();
        while (at != id) {
            const uint32_t step = std::min(id - at, 0x4000'0000u);
            advance(uint64_t{step} * 1000 + 1000);
            at += step;
            feed(fragment(at, 0, 1, frame_bytes(at, 100), true));
            ASSERT_EQ(receiver->last_delivered(), at);
        }
        delivered();
        out.sent.clear();
        dropped_before = stats->frames_dropped.load();
    }
    uint64_t dropped() const { return stats->frames_dropped.load() - dropped_before; }
    std::vector<uint32_t> delivered_ids() {
        std::vector<uint32_t> ids;
        for (const auto& f : delivered()) ids.push_back(f.frame_id);
        return ids;
    }
    static std::vector<uint32_t> ids_from(uint32_t first, uint32_t count) {
        std::vector<uint32_t> ids;
        for (uint32_t n = 0; n < count; ++n) ids.push_back(first + n);
        return ids;
    }

    uint64_t dropped_before = 0;
};

TEST_F(FrameIdTest, OneDatagramNamingAFrameFarAheadIsIgnoredAndTheStreamGoesOn) {
    struct Case {
        const char* name;
        bool fragment;
        uint32_t far;  // 0 = 1000 past the newest frame
    };
    const Case cases[] = {
        {"notice 0xFFFFFFFF", false, 0xFFFF'FFFFu},           {"notice +1000", false, 0},
        {"keyframe fragment 0xFFFFFFFF", true, 0xFFFF'FFFFu}, {"keyframe fragment +1000", true, 0},
        {"fragment of a big frame +1000", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stats = std::make_shared<SessionStats>(60, 20000);
        out.sent.clear();
        SetUp();
        stream(1, 20);
        const uint32_t far = c.far == 0 || c.far == 1 ? 20 + 1000 : c.far;
        if (!c.fragment) {
            feed(encode_frame_notice(kToken, FrameNotice{far}));
        } else if (c.far == 1) {
            feed(fragment(far, 0, 3, frame_bytes(far, 1376)));
        } else {
            feed(fragment(far, 0, 1, frame_bytes(far, 5), true));
        }
        EXPECT_EQ(receiver->max_seen(), 20u);
        stream(21, 500, false);
        EXPECT_EQ(delivered_ids(), ids_from(1, 520));
        EXPECT_EQ(stats->frames_dropped.load(), 0u);
        EXPECT_EQ(receiver->next_frame(), 521u);
        EXPECT_TRUE(out.nacks().empty());
    }
}

// A host that was out of reach for a while comes back with ids as far ahead as
// it could have sent meanwhile: those are taken.
TEST_F(FrameIdTest, FramesAheadByWhatTheOutageAllowsAreTaken) {
    stream(1, 10);
    advance(10'000'000);  // 10 s of silence: 600 frames at 60 fps
    receiver->tick(now);
    delivered();
    stream(611, 1);
    EXPECT_EQ(receiver->max_seen(), 611u);
    EXPECT_EQ(delivered_ids(), std::vector<uint32_t>{611});
    EXPECT_EQ(stats->frames_dropped.load(), 600u);
}

TEST_F(FrameIdTest, IdsRunOnAcrossTheWrapInOrder) {
    reach(0xFFFF'FFEFu);
    stream(0xFFFF'FFF0u, 40, false);
    EXPECT_EQ(delivered_ids(), ids_from(0xFFFF'FFF0u, 40));
    EXPECT_EQ(receiver->next_frame(), 0xFFFF'FFF0u + 40);
    EXPECT_EQ(receiver->last_delivered(), 0xFFFF'FFF0u + 39);
    EXPECT_EQ(receiver->max_seen(), 0xFFFF'FFF0u + 39);
    EXPECT_EQ(dropped(), 0u);
    EXPECT_TRUE(out.nacks().empty());
}

TEST_F(FrameIdTest, FramesDeliveredBeforeTheWrapAreNotDeliveredAgain) {
    reach(0xFFFF'FFFCu);
    stream(0xFFFF'FFFDu, 5, false);  // ..FD to 1
    EXPECT_EQ(delivered_ids(), ids_from(0xFFFF'FFFDu, 5));
    // Late copies of frames from before the wrap, a keyframe among them.
    feed(fragment(0xFFFF'FFFDu, 0, 1, frame_bytes(0xFFFF'FFFDu, 100), true));
    feed(fragment(0xFFFF'FFFFu, 0, 1, frame_bytes(0xFFFF'FFFFu, 100)));
    run_ms(50, true);
    EXPECT_TRUE(delivered_ids().empty());
    EXPECT_EQ(receiver->next_frame(), 2u);
    EXPECT_EQ(dropped(), 0u);
    stream(2, 3, false);
    EXPECT_EQ(delivered_ids(), ids_from(2, 3));
}

TEST_F(FrameIdTest, AJumpToAKeyframeAcrossTheWrapCountsTheFramesBetween) {
    reach(0xFFFF'FFFEu);
    feed(fragment(0xFFFF'FFFFu, 0, 2, frame_bytes(0xFFFF'FFFFu, 10)));  // incomplete head
    feed(fragment(4, 0, 1, frame_bytes(4, 10), true));
    EXPECT_EQ(delivered_ids(), std::vector<uint32_t>{4});
    EXPECT_EQ(dropped(), 5u);  // 0xFFFFFFFF, 0, 1, 2, 3
    EXPECT_EQ(receiver->next_frame(), 5u);
}

TEST_F(FrameIdTest, MissingFramesAcrossTheWrapAreFilledAndAskedForWhole) {
    reach(0xFFFF'FFFEu);
    feed(fragment(2, 0, 1, frame_bytes(2, 10)));
    run_ms(4, true);
    std::vector<uint32_t> asked;
    for (const Nack& n : out.nacks()) {
        EXPECT_TRUE(n.indices.empty());
        asked.push_back(n.frame_id);
    }
    EXPECT_EQ(asked, (std::vector<uint32_t>{0xFFFF'FFFFu, 0, 1}));
    for (uint32_t id : {0xFFFF'FFFFu, 0u, 1u}) feed(fragment(id, 0, 1, frame_bytes(id, 10)));
    EXPECT_EQ(delivered_ids(), (std::vector<uint32_t>{0xFFFF'FFFFu, 0, 1, 2}));
    EXPECT_EQ(dropped(), 0u);
}

// ---- What a tick costs

// Frames whose first fragment claims 65535 fragments: a tick looks at the fragments it
// names in Nacks, not at every fragment the wire claimed.
TEST_F(MediaReceiverTest, ATickVisitsOnlyTheFragmentsItAsksFor) {
    stats->decoder_attached = true;
    receiver->start(now);
    const Bytes one(kFragmentPayloadBytes, 1);
    for (uint32_t id = 1; id <= 64; ++id) feed(fragment(id, 0, 65535, one));
    uint64_t named = 0;
    uint64_t visited_before = receiver->fragment_states_visited();
    for (int tick = 0; tick < 300; ++tick) {
        const size_t sent_before = out.sent.size();
        advance(1000);
        keepalive();
        receiver->tick(now);
        uint64_t named_now = 0;
        for (size_t i = sent_before; i < out.sent.size(); ++i) {
            if (out.sent[i][2] == kKindNack) named_now += decode_nack(out.sent[i])->indices.size();
        }
        const uint64_t visited = receiver->fragment_states_visited() - visited_before;
        visited_before = receiver->fragment_states_visited();
        ASSERT_LE(visited, named_now + receiver->slots().size()) << "tick " << tick;
        named += named_now;
    }
    EXPECT_GT(named, 300u * 600u);  // the pass did ask for fragments all along
}

// ---- Loss simulation

TEST(DropPercentTest, ParsesTheWholeTextAsANumber) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"5", 5.0},         {"0", 0.0},           {"-3", -3.0},          {"+2.5", 2.5},        {"1e2", 100.0},
        {".5", 0.5},        {"5.", 5.0},          {"abc", std::nullopt}, {"5 ", std::nullopt}, {" 5", std::nullopt},
        {"", std::nullopt}, {"5%", std::nullopt}, {"+-5", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_drop_percent(c.text), c.value);
    }
    EXPECT_EQ(parse_drop_percent("inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_drop_percent("-Infinity"), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(parse_drop_percent("1e999"), std::numeric_limits<double>::infinity());
    ASSERT_TRUE(parse_drop_percent("NaN"));
    EXPECT_TRUE(std::isnan(*parse_drop_percent("nan")));
}

TEST(DropPercentTest, EnvironmentGivesTheFraction) {
    ::unsetenv("VESKO_DROP");
    EXPECT_EQ(drop_fraction_from_environment(), 0.0);
    ::setenv("VESKO_DROP", "5", 1);
    EXPECT_DOUBLE_EQ(drop_fraction_from_environment(), 0.05);
    ::setenv("VESKO_DROP", "abc", 1);
    EXPECT_EQ(drop_fraction_from_environment(), 0.0);
    ::setenv("VESKO_DROP", "5 ", 1);
    EXPECT_EQ(drop_fraction_from_environment(), 0.0);
    ::unsetenv("VESKO_DROP");
}

TEST_F(MediaReceiverTest, LossSimulationDropsTheConfiguredShareOfFragments) {
    constexpr uint32_t kFrames = 20000;
    struct Case {
        double fraction;
        uint32_t min_delivered;
        uint32_t max_delivered;
    };
    const Case cases[] = {
        {0.0, kFrames, kFrames},
        {-1.0, kFrames, kFrames},
        {std::numeric_limits<double>::quiet_NaN(), kFrames, kFrames},
        {1.0, 0, 0},
        {1.5, 0, 0},
        {0.05, kFrames * 94 / 100, kFrames * 96 / 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fraction);
        stats = std::make_shared<SessionStats>(60, 20000);
        make({.drop_fraction = c.fraction, .drop_rng = 42 ^ kDropSeedMix});
        for (uint32_t id = 1; id <= kFrames; ++id) feed(fragment(id, 0, 1, {}, true));
        const auto got = delivered();
        EXPECT_GE(got.size(), c.min_delivered);
        EXPECT_LE(got.size(), c.max_delivered);
    }
}

// Simulated losses in bursts: every run is exactly the burst long, and the share
// lost stays about the configured one.
TEST_F(MediaReceiverTest, LossSimulationInBurstsDropsRunsOfTheBurstLength) {
    constexpr uint32_t kFrames = 50000;
    for (uint32_t burst : {3u, 5u, 8u}) {
        SCOPED_TRACE(burst);
        stats = std::make_shared<SessionStats>(60, 20000);
        make({.drop_fraction = 0.01, .drop_rng = 42 ^ kDropSeedMix, .drop_burst = burst});
        for (uint32_t id = 1; id <= kFrames; ++id) feed(fragment(id, 0, 1, {}, true));
        std::vector<uint32_t> runs;
        uint32_t expected = 1;
        for (const VideoFrame& f : delivered()) {
            if (f.frame_id != expected) runs.push_back(f.frame_id - expected);
            expected = f.frame_id + 1;
        }
        ASSERT_FALSE(runs.empty());
        // Two runs may meet; one never ends short.
        EXPECT_TRUE(std::ranges::all_of(runs, [&](uint32_t run) { return run % burst == 0; }));
        const uint64_t lost = receiver->loss_counters().dropped_simulated;
        EXPECT_GE(lost, kFrames * 8 / 1000);
        EXPECT_LE(lost, kFrames * 12 / 1000);
    }
}

TEST(DropPercentTest, EnvironmentGivesTheBurstLength) {
    struct Case {
        const char* text;
        uint32_t burst;
    };
    const Case cases[] = {{"5", 5},  {"1", 1},  {"0", 0}, {"abc", 0},
                          {"5 ", 0}, {"-3", 0}, {"", 0},  {"99999", kMaxDropBurst}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ::setenv("VESKO_DROP_BURST", c.text, 1);
        EXPECT_EQ(drop_burst_from_environment(), c.burst);
    }
    ::unsetenv("VESKO_DROP_BURST");
    EXPECT_EQ(drop_burst_from_environment(), 0u);
}

}  // namespace
}  // namespace vesko
