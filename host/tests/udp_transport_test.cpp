#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "core/base/clock.h"
#include "core/protocol/datagrams.h"
#include "host/udp.h"
#include "host/udp_pacing.h"
#include "host/udp_tuning.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace vesko {

// What the tests read of the transport's private queues and target, under their locks.
class UdpTransportProbe {
public:
    static uint32_t oldest_queued_frame_id(UdpTransport& t) {
        std::lock_guard lock(t.queue_mutex_);
        return t.queue_.frames.front().frame.frame_id;
    }
    static uint32_t newest_queued_nack_frame_id(UdpTransport& t) {
        std::lock_guard lock(t.queue_mutex_);
        return t.queue_.nacks.back().frame_id;
    }
    static bool has_endpoint(const UdpTransport& t) {
        std::shared_lock lock(t.target_lock_);
        return t.target_.endpoint.has_value();
    }
};

}  // namespace vesko
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

constexpr uint32_t kToken = 0x5EED0001;
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
constexpr int64_t kStartNs = 5'000'000'000;
constexpr int64_t kBurstNs = 174'762;    // 16 KiB at 750 Mbit/s
constexpr int64_t kFullCostNs = 15'381;  // 1400 + 42 bytes at 750 Mbit/s

EncodedFrame make_frame(uint32_t id, size_t length, bool keyframe = false, uint64_t capture_us = 1234) {
    EncodedFrame f;
    f.data.resize(length);
    for (size_t i = 0; i < length; ++i) f.data[i] = static_cast<uint8_t>(i * 7 + id);
    f.timestamp_us = capture_us;
    f.frame_id = id;
    f.keyframe = keyframe;
    return f;
}

// A fragment as received, owning its payload.
struct Fragment {
    uint32_t token = 0;
    uint8_t flags = 0;
    uint32_t frame_id = 0;
    uint16_t index = 0;
    uint16_t count = 0;
    uint64_t capture_us = 0;
    Bytes payload;
    size_t datagram_size = 0;
};

std::optional<Fragment> as_fragment(ByteView datagram) {
    const auto header = read_datagram_header(datagram);
    auto f = decode_video_fragment(datagram);
    if (!header || !f) return std::nullopt;
    return Fragment{header->token,
                    f->flags,
                    f->frame_id,
                    f->fragment_index,
                    f->fragment_count,
                    f->capture_time_us,
                    Bytes(f->payload.begin(), f->payload.end()),
                    datagram.size()};
}

class NullOut final : public DatagramOut {
public:
    void send_to(const sockaddr_in&, ByteView) override {}
};

// Keeps every datagram with the controlled clock's time at which it left.
class RecordingOut final : public DatagramOut {
public:
    struct Sent {
        int64_t at_ns;
        sockaddr_in to;
        Bytes bytes;
    };
    explicit RecordingOut(SenderClock& clock) : clock_(clock) {}
    void send_to(const sockaddr_in& to, ByteView datagram) override {
        sent.push_back({clock_.now_ns(), to, Bytes(datagram.begin(), datagram.end())});
        if (on_send) on_send(sent.back());
    }
    std::vector<Fragment> fragments(size_t from = 0) const {
        std::vector<Fragment> out;
        for (size_t i = from; i < sent.size(); ++i) {
            if (auto f = as_fragment(sent[i].bytes)) out.push_back(*f);
        }
        return out;
    }
    std::vector<uint16_t> fragment_indices(size_t from = 0) const {
        std::vector<uint16_t> out;
        for (const auto& f : fragments(from)) out.push_back(f.index);
        return out;
    }

    std::vector<Sent> sent;
    std::function<void(const Sent&)> on_send;

private:
    SenderClock& clock_;
};

// ---- The pacing arithmetic

TEST(PacerTest, RatesAndBurstAllowance) {
    EXPECT_EQ(burst_allowance_ns(750), kBurstNs);
    EXPECT_EQ(transmit_time_ns(1442, 750), kFullCostNs);
    EXPECT_EQ(burst_allowance_ns(1000), 131'072);
    EXPECT_EQ(transmit_time_ns(1442, 1000), 11'536);

    Pacer pacer;
    // An absent deadline counts as now minus the allowance.
    EXPECT_EQ(pacer.advance(kStartNs, 1442, 750), kStartNs - kBurstNs + kFullCostNs);
    EXPECT_EQ(pacer.advance(kStartNs, 1442, 750), kStartNs - kBurstNs + 2 * kFullCostNs);
    // After a second of idleness the deadline does not lag more than the allowance.
    EXPECT_EQ(pacer.advance(kStartNs + 1'000'000'000, 1442, 750), kStartNs + 1'000'000'000 - kBurstNs + kFullCostNs);
}

TEST(PacerTest, WaitsOnlyWhenTheDeadlineIsFarEnoughAhead) {
    struct Case {
        uint64_t cost_bytes;
        int64_t expected_wait_ns;
    };
    // From a fresh deadline the first cost bytes are inside the allowance; only
    // a deadline 80 µs or more ahead is waited for, and then exactly to it.
    const int64_t threshold_bytes = (kBurstNs + kMinPaceWaitNs) * 750 / 8000 + 1;
    const Case cases[] = {
        {1442, 0},
        {static_cast<uint64_t>(threshold_bytes - 2), 0},
        {static_cast<uint64_t>(threshold_bytes), transmit_time_ns(threshold_bytes, 750) - kBurstNs},
        {400'000, transmit_time_ns(400'000, 750) - kBurstNs},  // sleeps, then spins the last millisecond
    };
    for (const Case& c : cases) {
        ManualSenderClock clock(kStartNs);
        Pacer pacer;
        pacer.pace(clock, c.cost_bytes, 750, true);
        EXPECT_EQ(clock.now_ns() - kStartNs, c.expected_wait_ns) << c.cost_bytes;
        ManualSenderClock no_wait(kStartNs);
        Pacer other;
        other.pace(no_wait, c.cost_bytes, 750, false);
        EXPECT_EQ(no_wait.now_ns(), kStartNs);
    }
}

// ---- The sender, on a controlled clock with recorded output

class SenderTest : public ::testing::Test {
protected:
    void SetUp() override { start_session(kToken); }

    void start_session(uint32_t token, bool telemetry = false) {
        token_ = token;
        transport_->install_stream_target(token, kLoopback, telemetry, {});
        receiver_hello(token);
    }
    void receiver_hello(uint32_t token) {
        transport_->handle_datagram(encode_receiver_hello(token, {}), viewer_, clock_.now_us(), replies_);
    }
    bool pending() {
        const auto sizes = transport_->queued_sizes();
        return sizes.nacks + sizes.datagrams + sizes.frames != 0;
    }
    void drain() {
        for (int pass = 0; pass < 1000 && pending(); ++pass) sender_.run_once();
        ASSERT_FALSE(pending());
    }
    void send(uint32_t id, size_t length, bool keyframe = false) {
        transport_->queue_encoded_frame(token_, make_frame(id, length, keyframe));
        drain();
    }
    void nack(uint32_t id, std::vector<uint16_t> indices, std::optional<uint32_t> token = std::nullopt) {
        transport_->queue_nack(token.value_or(token_), Nack{id, std::move(indices)});
        drain();
    }

    std::shared_ptr<UdpTransport> transport_ = std::make_shared<UdpTransport>(Socket{}, 0);
    ManualSenderClock clock_{kStartNs};
    RecordingOut out_{clock_};
    UdpSender sender_{*transport_, clock_, out_};
    NullOut replies_;
    sockaddr_in viewer_ = ipv4_endpoint(kLoopback, 40000);
    uint32_t token_ = 0;
};

TEST_F(SenderTest, FramesBecomeFragmentsInOrder) {
    struct Case {
        size_t length;
        std::vector<size_t> payloads;
    };
    const Case cases[] = {
        {0, {0}}, {1, {1}}, {1376, {1376}}, {1377, {1376, 1}}, {3000, {1376, 1376, 248}},
    };
    uint32_t id = 1;
    for (const Case& c : cases) {
        const size_t before = out_.sent.size();
        const EncodedFrame frame = make_frame(id, c.length, id % 2 == 0, 777);
        transport_->queue_encoded_frame(kToken, frame);
        drain();
        const auto fragments = out_.fragments(before);
        // The final fragment goes out once more right after the frame.
        ASSERT_EQ(fragments.size(), c.payloads.size() + 1) << c.length;
        EXPECT_EQ(fragments.back().index, fragments[c.payloads.size() - 1].index) << c.length;
        EXPECT_EQ(fragments.back().payload, fragments[c.payloads.size() - 1].payload) << c.length;
        size_t offset = 0;
        for (size_t i = 0; i < c.payloads.size(); ++i) {
            const Fragment& f = fragments[i];
            EXPECT_EQ(f.token, kToken);
            EXPECT_EQ(f.flags, frame.keyframe ? kFragmentKeyframe : 0);
            EXPECT_EQ(f.frame_id, id);
            EXPECT_EQ(f.index, i);
            EXPECT_EQ(f.count, c.payloads.size());
            EXPECT_EQ(f.capture_us, 777u);
            EXPECT_EQ(f.datagram_size, kVideoFragmentHeadBytes + c.payloads[i]);
            ASSERT_EQ(f.payload.size(), c.payloads[i]);
            EXPECT_TRUE(std::equal(f.payload.begin(), f.payload.end(),
                                   frame.data.begin() + static_cast<std::ptrdiff_t>(offset)));
            offset += c.payloads[i];
        }
        for (size_t i = before; i < out_.sent.size(); ++i) EXPECT_EQ(endpoint_text(out_.sent[i].to), "127.0.0.1:40000");
        ++id;
    }
    EXPECT_EQ(transport_->frames_sent.load(), std::size(cases));
    EXPECT_EQ(transport_->bytes_sent.load(), 0u + 1 + 1376 + 1377 + 3000);
}

TEST_F(SenderTest, FramesOfSixteenFragmentsLeaveWithoutWaiting) {
    send(1, 16 * kFragmentPayloadBytes);
    ASSERT_EQ(out_.sent.size(), 17u);  // with the final fragment's repeat
    for (const auto& s : out_.sent) EXPECT_EQ(s.at_ns, kStartNs);
    // Their cost still moved the deadline: the next frame's first paced
    // fragment waits for the eighteenth full fragment's worth of time.
    send(2, 17 * kFragmentPayloadBytes);
    const auto& second = out_.sent;
    EXPECT_EQ(second[17].at_ns, kStartNs);
    EXPECT_EQ(second[18].at_ns, kStartNs + 18 * kFullCostNs - kBurstNs);
}

TEST_F(SenderTest, PacingSpreadsALargeFrame) {
    constexpr size_t kCount = 100;
    send(1, kCount * kFragmentPayloadBytes);
    ASSERT_EQ(out_.sent.size(), static_cast<size_t>(kCount) + 1);  // with the final fragment's repeat
    const auto& s = out_.sent;
    // After an idle period the burst allowance lets 17 full fragments go at once.
    for (size_t i = 0; i < 17; ++i) EXPECT_EQ(s[i].at_ns, kStartNs) << i;
    EXPECT_EQ(s[17].at_ns, kStartNs + 17 * kFullCostNs - kBurstNs);
    // From then on every fragment leaves by its pace deadline and never 80 µs
    // or more ahead of it: about 15.4 µs apart on average.
    for (size_t k = 1; k < kCount; ++k) {
        const int64_t deadline = kStartNs - kBurstNs + static_cast<int64_t>(k) * kFullCostNs;
        EXPECT_LE(s[k].at_ns, std::max(s[k - 1].at_ns, deadline)) << k;
        EXPECT_GT(s[k].at_ns, deadline - kMinPaceWaitNs) << k;
    }
    const int64_t spread = s[kCount - 1].at_ns - s[17].at_ns;
    EXPECT_NEAR(static_cast<double>(spread) / (kCount - 1 - 17), 15'381.0, 1'000.0);
}

TEST_F(SenderTest, NackResendsExactlyTheNamedSentFragments) {
    struct Case {
        const char* what;
        std::vector<uint16_t> indices;
        uint32_t frame_id;
        uint32_t token;
        std::vector<uint16_t> resent;
    };
    const Case cases[] = {
        {"one", {1}, 1, kToken, {1}},
        {"two", {0, 2}, 1, kToken, {0, 2}},
        {"whole frame", {}, 1, kToken, {0, 1, 2}},
        {"out of range", {1, 3, 700, 65535}, 1, kToken, {1}},
        {"only out of range", {3, 4, 65535}, 1, kToken, {}},
        {"another session's token", {0}, 1, kToken + 1, {}},
        {"unknown frame", {0}, 9, kToken, {}},
    };
    send(1, 3000);
    for (const Case& c : cases) {
        // Every case lies beyond the 5 ms resend hold of the one before.
        clock_.advance_ns(10'000'000);
        const size_t before = out_.sent.size();
        const uint64_t resent_before = transport_->fragments_resent.load();
        nack(c.frame_id, c.indices, c.token);
        EXPECT_EQ(out_.fragment_indices(before), c.resent) << c.what;
        EXPECT_EQ(transport_->fragments_resent.load() - resent_before, c.resent.size()) << c.what;
        for (const auto& f : out_.fragments(before)) EXPECT_EQ(f.count, 3) << c.what;
    }
}

TEST_F(SenderTest, NackDuringALargeFrameServesOnlyFragmentsAlreadySent) {
    bool queued = false;
    out_.on_send = [&](const RecordingOut::Sent& s) {
        auto f = as_fragment(s.bytes);
        if (!queued && f && f->index == 5) {
            queued = true;
            transport_->queue_nack(kToken, Nack{1, {2, 6, 9}});
        }
    };
    send(1, 40 * kFragmentPayloadBytes);
    std::vector<uint16_t> expected;
    for (uint16_t i = 0; i < 8; ++i) expected.push_back(i);
    // Looked at after the eighth fragment: 2 and 6 are out already, 9 is not.
    expected.push_back(2);
    expected.push_back(6);
    for (uint16_t i = 8; i < 40; ++i) expected.push_back(i);
    expected.push_back(39);  // the final fragment's repeat
    EXPECT_THAT(out_.fragment_indices(), ElementsAreArray(expected));
    EXPECT_EQ(transport_->fragments_resent.load(), 2u);
}

TEST_F(SenderTest, AFragmentIsResentAtMostOncePerFiveMilliseconds) {
    send(1, 3000);
    const size_t start = out_.sent.size();
    nack(1, {1});
    clock_.advance_ns(2'000'000);
    nack(1, {1});
    EXPECT_EQ(out_.fragment_indices(start).size(), 1u);
    EXPECT_EQ(transport_->fragments_resent.load(), 1u);
    EXPECT_EQ(transport_->resends_skipped.load(), 1u);
    clock_.advance_ns(4'000'000);  // 6 ms after the first
    nack(1, {1});
    EXPECT_THAT(out_.fragment_indices(start), ElementsAre(1, 1));
    EXPECT_EQ(transport_->fragments_resent.load(), 2u);
}

TEST_F(SenderTest, HistoryKeepsTheLast32Frames) {
    for (uint32_t id = 1; id <= 33; ++id) send(id, 100);
    EXPECT_EQ(sender_.history_size(), kSentFramesKept);
    const size_t before = out_.sent.size();
    nack(1, {0});  // the 33rd most recent frame
    EXPECT_TRUE(out_.fragments(before).empty());
    nack(2, {0});
    ASSERT_EQ(out_.fragments(before).size(), 1u);
    EXPECT_EQ(out_.fragments(before)[0].frame_id, 2u);
}

TEST_F(SenderTest, FrameNoticeRepeatsWhileIdleAndStopsForANewSession) {
    send(120, 500);
    const int64_t sent_at = clock_.now_ns();
    const size_t before = out_.sent.size();
    for (int pass = 0; pass < 12; ++pass) sender_.run_once();
    std::vector<int64_t> times;
    for (size_t i = before; i < out_.sent.size(); ++i) {
        auto notice = decode_frame_notice(out_.sent[i].bytes);
        ASSERT_TRUE(notice);
        EXPECT_EQ(notice->last_sent, 120u);
        EXPECT_EQ(read_datagram_header(out_.sent[i].bytes)->token, kToken);
        times.push_back(out_.sent[i].at_ns);
    }
    ASSERT_GE(times.size(), 5u);
    EXPECT_EQ(times[0] - sent_at, 20'000'000);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 20'000'000);

    start_session(kToken + 7);
    const size_t after_switch = out_.sent.size();
    for (int pass = 0; pass < 12; ++pass) sender_.run_once();
    EXPECT_EQ(out_.sent.size(), after_switch);
    EXPECT_EQ(sender_.last_frame_id(), 0u);
    EXPECT_EQ(sender_.history_size(), 0u);
}

TEST_F(SenderTest, FramesAndDatagramsGoOnlyToTheCurrentSessionsEndpoint) {
    transport_->queue_encoded_frame(kToken + 1, make_frame(1, 100));  // another session's
    transport_->queue_datagram(Bytes{1, 2, 3}, kToken + 1);
    transport_->queue_datagram(Bytes{4, 5}, kToken);
    transport_->queue_datagram(Bytes{6}, kToken);
    drain();
    ASSERT_EQ(out_.sent.size(), 2u);
    EXPECT_EQ(out_.sent[0].bytes, (Bytes{4, 5}));
    EXPECT_EQ(out_.sent[1].bytes, (Bytes{6}));

    // A new session has no endpoint until its ReceiverHello: its frames are dropped.
    transport_->install_stream_target(kToken + 2, kLoopback, false, {});
    token_ = kToken + 2;
    send(2, 100);
    EXPECT_EQ(out_.sent.size(), 2u);
    receiver_hello(kToken + 2);
    send(3, 100);
    ASSERT_EQ(out_.sent.size(), 4u);  // the fragment and its repeat
    EXPECT_EQ(as_fragment(out_.sent[2].bytes)->token, kToken + 2);
    EXPECT_EQ(as_fragment(out_.sent[3].bytes)->token, kToken + 2);
}

TEST_F(SenderTest, LatencyIsCaptureToStartOfSending) {
    transport_->queue_encoded_frame(kToken, make_frame(1, 100, false, clock_.now_us() - 3000));
    transport_->queue_encoded_frame(kToken, make_frame(2, 100, false, clock_.now_us() + 500));  // negative: 0
    drain();
    EXPECT_EQ(transport_->latency_sum_us.load(), 3000u);
}

// ---- The receive side and the queues, without threads

TEST(TransportQueueTest, QueuesAndTheReportRingStayBounded) {
    UdpTransport t(Socket{}, 0);
    NullOut out;
    const sockaddr_in from = ipv4_endpoint(kLoopback, 40000);
    t.install_stream_target(kToken, kLoopback, true, {});

    for (uint32_t id = 1; id <= 1000; ++id) t.queue_encoded_frame(kToken, make_frame(id, 10));
    for (int i = 0; i < 1000; ++i) t.queue_datagram(Bytes{static_cast<uint8_t>(i)}, kToken);
    for (uint32_t i = 0; i < 1000; ++i) {
        t.handle_datagram(encode_nack(kToken, i, std::vector<uint16_t>{1, 2}), from, 0, out);
    }
    for (uint32_t seq = 1; seq <= 100; ++seq) {
        StatsReport r;
        r.seq = seq;
        t.handle_datagram(encode_stats_report(kToken, r), from, 0, out);
    }
    const auto sizes = t.queued_sizes();
    EXPECT_EQ(sizes.frames, kMaxQueuedFrames);
    EXPECT_EQ(sizes.datagrams, kMaxQueuedDatagrams);
    EXPECT_EQ(sizes.nacks, kMaxQueuedNacks);
    // The newest entries are the ones kept.
    EXPECT_EQ(UdpTransportProbe::oldest_queued_frame_id(t), 1000 - kMaxQueuedFrames + 1);
    EXPECT_EQ(UdpTransportProbe::newest_queued_nack_frame_id(t), 999u);
    const auto reports = t.take_viewer_reports();
    ASSERT_EQ(reports.size(), kReportsKept);
    EXPECT_EQ(reports.front().seq, 69u);
    EXPECT_EQ(reports.back().seq, 100u);
    EXPECT_TRUE(t.take_viewer_reports().empty());
}

TEST(TransportQueueTest, StatsReportsAreKeptOnlyWhenValidAndAskedFor) {
    StatsReport r;
    r.seq = 9;
    r.rtt_min = 1500;
    r.rtt_p95 = 4000;
    r.dropped_net = 3;
    r.fragments_expected = 1000;
    r.fragments_lost = 12;
    const Bytes full = encode_stats_report(kToken, r);
    Bytes short_by_one(full.begin(), full.begin() + 111);
    Bytes version1(full.begin(), full.begin() + kStatsReportMinBytes);
    version1[8] = 1;
    Bytes version3 = full;
    version3[8] = 3;
    struct Case {
        const char* what;
        Bytes datagram;
        bool telemetry;
        bool kept;
    };
    const Case cases[] = {
        {"version 2", full, true, true},
        {"version 1 of 112 bytes", version1, true, true},
        {"111 bytes", short_by_one, true, false},
        {"version 3", version3, true, false},
        {"session without telemetry", full, false, false},
    };
    for (const Case& c : cases) {
        UdpTransport t(Socket{}, 0);
        NullOut out;
        t.install_stream_target(kToken, kLoopback, c.telemetry, {});
        t.handle_datagram(c.datagram, ipv4_endpoint(kLoopback, 1), 0, out);
        const auto reports = t.take_viewer_reports();
        ASSERT_EQ(reports.size(), c.kept ? 1u : 0u) << c.what;
        if (c.kept) {
            EXPECT_EQ(reports[0], (ViewerReportSample{kToken, 9, 1500, 4000, 3, 1000, 12})) << c.what;
        }
    }
}

// ---- The running transport on loopback sockets

class Viewer {
public:
    explicit Viewer(uint32_t ipv4 = kLoopback) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a = ipv4_endpoint(ipv4, 0);
        EXPECT_EQ(::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        const int big = 4 << 20;
        ::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    void send(uint16_t port, ByteView datagram) const {
        const sockaddr_in to = ipv4_endpoint(kLoopback, port);
        ::sendto(socket_.fd(), datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    std::optional<Bytes> receive(std::chrono::milliseconds timeout) const {
        pollfd p{socket_.fd(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        Bytes buf(kDatagramBufferBytes);
        const ssize_t n = ::recv(socket_.fd(), buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // The next datagram of the kind, skipping others (FrameNotice and the like).
    std::optional<Bytes> receive_kind(uint8_t kind, std::chrono::milliseconds timeout = 5s) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            auto d =
                receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!d) return std::nullopt;
            auto h = read_datagram_header(*d);
            if (h && h->kind == kind) return d;
        }
        return std::nullopt;
    }

private:
    Socket socket_;
};

class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = start_udp_transport(0, spawner());
        ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
        running_ = std::move(*started);
        t_ = running_.transport();
        ASSERT_NE(t_->udp_port, 0);
    }
    // The callables write into this fixture: the threads end before it goes.
    void TearDown() override { running_.stop(); }
    virtual ThreadSpawner spawner() { return spawn_thread; }

    StreamCallbacks recording_callbacks() {
        StreamCallbacks cb;
        cb.absolute_move = [this](uint16_t x, uint16_t y) {
            std::lock_guard lock(mutex_);
            moves_.emplace_back(x, y);
        };
        cb.relative_move = [this](int16_t dx, int16_t dy) {
            std::lock_guard lock(mutex_);
            deltas_.emplace_back(dx, dy);
        };
        cb.keyframe_request = [this] { ++keyframes_; };
        return cb;
    }
    void install(uint32_t token, bool telemetry = false, uint32_t peer = kLoopback) {
        t_->install_stream_target(token, peer, telemetry, recording_callbacks());
    }
    // Returns once "host-udp-rx" has handled everything the viewer sent before:
    // it handles datagrams in arrival order and answers this Ping last. The
    // Ping is repeated in case a full receive buffer dropped it.
    void sync(const Viewer& v, uint32_t token) {
        const uint64_t marker = ++sync_marker_;
        for (int attempt = 0; attempt < 20; ++attempt) {
            v.send(t_->udp_port, encode_ping(token, Ping{marker}));
            while (auto pong = v.receive_kind(kKindPong, 500ms)) {
                if (decode_pong(*pong)->echo == marker) return;
            }
        }
        FAIL() << "no Pong";
    }
    std::vector<std::pair<uint16_t, uint16_t>> moves() {
        std::lock_guard lock(mutex_);
        return moves_;
    }
    std::vector<std::pair<int16_t, int16_t>> deltas() {
        std::lock_guard lock(mutex_);
        return deltas_;
    }

    RunningUdpTransport running_;
    std::shared_ptr<UdpTransport> t_;
    std::mutex mutex_;  // guards moves_ and deltas_, written on "host-udp-rx"
    std::vector<std::pair<uint16_t, uint16_t>> moves_;
    std::vector<std::pair<int16_t, int16_t>> deltas_;
    std::atomic<int> keyframes_{0};
    uint64_t sync_marker_ = 1000;
};

TEST_F(LoopbackTest, ReceiverHelloPointsTheStreamAtTheViewer) {
    install(kToken);
    Viewer viewer, moved;
    viewer.send(t_->udp_port, encode_receiver_hello(kToken, {}));
    viewer.send(t_->udp_port, encode_receiver_hello(kToken, {}));  // unchanged: no second keyframe request
    sync(viewer, kToken);
    EXPECT_EQ(keyframes_.load(), 1);

    t_->queue_encoded_frame(kToken, make_frame(1, 3000, true));
    std::vector<Fragment> got;
    for (int i = 0; i < 3; ++i) {
        auto d = viewer.receive_kind(kKindVideoFragment);
        ASSERT_TRUE(d);
        got.push_back(*as_fragment(*d));
    }
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].index, i);
        EXPECT_EQ(got[i].count, 3);
        EXPECT_EQ(got[i].flags, kFragmentKeyframe);
        EXPECT_EQ(got[i].token, kToken);
    }
    EXPECT_EQ(got[0].datagram_size, 1400u);
    EXPECT_EQ(got[1].datagram_size, 1400u);
    EXPECT_EQ(got[2].datagram_size, 272u);

    // Another port of the same address becomes the endpoint and asks for a keyframe.
    moved.send(t_->udp_port, encode_receiver_hello(kToken, {}));
    sync(moved, kToken);
    EXPECT_EQ(keyframes_.load(), 2);
    t_->queue_encoded_frame(kToken, make_frame(2, 50));
    auto d = moved.receive_kind(kKindVideoFragment);
    ASSERT_TRUE(d);
    EXPECT_EQ(as_fragment(*d)->frame_id, 2u);
}

TEST_F(LoopbackTest, LargeFrameArrivesWholeAndInOrder) {
    install(kToken);
    Viewer viewer;
    viewer.send(t_->udp_port, encode_receiver_hello(kToken, {}));
    sync(viewer, kToken);
    const EncodedFrame frame = make_frame(7, 60 * kFragmentPayloadBytes + 11);
    t_->queue_encoded_frame(kToken, frame);
    Bytes rebuilt;
    for (uint16_t i = 0; i < 61; ++i) {
        auto d = viewer.receive_kind(kKindVideoFragment);
        ASSERT_TRUE(d) << i;
        const Fragment f = *as_fragment(*d);
        ASSERT_EQ(f.index, i);
        ASSERT_EQ(f.count, 61);
        rebuilt.insert(rebuilt.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_EQ(rebuilt, frame.data);
}

TEST_F(LoopbackTest, NackMakesExactlyTheNamedFragmentsResend) {
    install(kToken);
    Viewer viewer;
    viewer.send(t_->udp_port, encode_receiver_hello(kToken, {}));
    sync(viewer, kToken);
    t_->queue_encoded_frame(kToken, make_frame(1, 5 * kFragmentPayloadBytes));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(viewer.receive_kind(kKindVideoFragment));  // with the repeat of 4

    viewer.send(t_->udp_port, encode_nack(kToken, 1, std::vector<uint16_t>{0, 2, 5, 9000}));
    std::vector<uint16_t> resent;
    for (int i = 0; i < 2; ++i) {
        auto d = viewer.receive_kind(kKindVideoFragment);
        ASSERT_TRUE(d);
        resent.push_back(as_fragment(*d)->index);
    }
    // A later Nack's fragment comes next: nothing else was resent in between.
    viewer.send(t_->udp_port, encode_nack(kToken, 1, std::vector<uint16_t>{4}));
    auto d = viewer.receive_kind(kKindVideoFragment);
    ASSERT_TRUE(d);
    resent.push_back(as_fragment(*d)->index);
    EXPECT_THAT(resent, ElementsAre(0, 2, 4));
}

TEST_F(LoopbackTest, PingIsAnsweredWithPongToItsSource) {
    struct Case {
        bool telemetry;
        size_t pong_bytes;
    };
    for (const Case c : {Case{false, kPongShortBytes}, Case{true, kPongLongBytes}}) {
        install(kToken, c.telemetry);
        Viewer endpoint, pinger;
        endpoint.send(t_->udp_port, encode_receiver_hello(kToken, {}));
        sync(endpoint, kToken);
        const uint64_t before = now_micros();
        pinger.send(t_->udp_port, encode_ping(kToken, Ping{0x0102030405060708ull}));
        auto d = pinger.receive_kind(kKindPong);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->size(), c.pong_bytes);
        const auto header = read_datagram_header(*d);
        EXPECT_EQ(header->token, kToken);
        EXPECT_EQ(header->flags, 0);
        const Pong pong = *decode_pong(*d);
        EXPECT_EQ(pong.echo, 0x0102030405060708ull);
        EXPECT_EQ(pong.host_recv_us.has_value(), c.telemetry);
        EXPECT_GE(pong.host_send_us, before);
        EXPECT_LE(pong.host_send_us, now_micros());
        if (pong.host_recv_us) {
            EXPECT_GE(*pong.host_recv_us, before);
            EXPECT_LE(*pong.host_recv_us, pong.host_send_us);
        }
    }
}

TEST_F(LoopbackTest, MouseMoveTakesOnlyNewerSequences) {
    struct Case {
        const char* what;
        std::vector<uint32_t> seqs;
        std::vector<uint16_t> applied;  // positions in seqs
    };
    const Case cases[] = {
        {"reordered", {5, 7, 6}, {0, 1}},
        {"repeated", {3, 3, 4}, {0, 2}},
        {"wraps to 0", {0x80000000u, 0xFFFFFFFFu, 0, 1}, {0, 1, 2, 3}},
        {"0 first", {0, 1}, {1}},
        {"half the space ahead, then back", {0x80000000u, 1}, {0}},
        {"more than half ahead", {0x80000001u, 2}, {1}},
    };
    uint32_t token = kToken;
    for (const Case& c : cases) {
        install(++token);  // every case is a new session: the window starts at 0
        {
            std::lock_guard lock(mutex_);
            moves_.clear();
        }
        Viewer viewer;
        for (size_t i = 0; i < c.seqs.size(); ++i) {
            viewer.send(t_->udp_port, encode_mouse_move(token, MouseMove{c.seqs[i], static_cast<uint16_t>(i), 9}));
        }
        sync(viewer, token);
        std::vector<uint16_t> applied;
        for (auto [x, y] : moves()) applied.push_back(x);
        EXPECT_EQ(applied, c.applied) << c.what;
    }
}

TEST_F(LoopbackTest, MouseSequenceWindowResetsForANewSession) {
    Viewer viewer;
    install(kToken);
    viewer.send(t_->udp_port, encode_mouse_move(kToken, MouseMove{1000, 1, 1}));
    sync(viewer, kToken);
    install(kToken + 1);
    viewer.send(t_->udp_port, encode_mouse_move(kToken + 1, MouseMove{1, 2, 2}));
    viewer.send(t_->udp_port, encode_mouse_move(kToken, MouseMove{1001, 3, 3}));  // the old session's
    sync(viewer, kToken + 1);
    EXPECT_EQ(moves(), (std::vector<std::pair<uint16_t, uint16_t>>{{1, 1}, {2, 2}}));
}

TEST_F(LoopbackTest, MouseDeltasApplyInArrivalOrder) {
    install(kToken);
    Viewer viewer;
    viewer.send(t_->udp_port, encode_mouse_delta(kToken, MouseDelta{9, 5, -5}));
    viewer.send(t_->udp_port, encode_mouse_delta(kToken, MouseDelta{3, -1, 2}));
    viewer.send(t_->udp_port, encode_mouse_delta(kToken, MouseDelta{3, 7, 0}));
    sync(viewer, kToken);
    EXPECT_EQ(deltas(), (std::vector<std::pair<int16_t, int16_t>>{{5, -5}, {-1, 2}, {7, 0}}));
}

TEST_F(LoopbackTest, DatagramsOfAnotherTokenOrSenderAreIgnored) {
    install(kToken);
    Viewer viewer;
    Viewer stranger(0x7F000002);  // 127.0.0.2: not the control connection's address
    stranger.send(t_->udp_port, encode_receiver_hello(kToken, {}));
    stranger.send(t_->udp_port, encode_mouse_move(kToken, MouseMove{1, 1, 1}));
    stranger.send(t_->udp_port, encode_ping(kToken, Ping{1}));
    viewer.send(t_->udp_port, encode_receiver_hello(kToken + 1, {}));
    viewer.send(t_->udp_port, encode_mouse_move(kToken + 1, MouseMove{2, 2, 2}));
    viewer.send(t_->udp_port, encode_mouse_delta(kToken + 1, MouseDelta{3, 3, 3}));
    viewer.send(t_->udp_port, encode_ping(kToken + 1, Ping{2}));
    viewer.send(t_->udp_port, encode_mouse_move(0, MouseMove{4, 4, 4}));
    sync(viewer, kToken);
    EXPECT_TRUE(moves().empty());
    EXPECT_TRUE(deltas().empty());
    EXPECT_EQ(keyframes_.load(), 0);
    EXPECT_FALSE(stranger.receive(50ms));
    EXPECT_FALSE(UdpTransportProbe::has_endpoint(*t_));

    // The same viewer is taken once its address is the session's peer.
    install(kToken, false, 0x7F000002);
    stranger.send(t_->udp_port, encode_mouse_move(kToken, MouseMove{1, 1, 1}));
    sync(stranger, kToken);
    EXPECT_EQ(moves().size(), 1u);

    // Between sessions nothing is taken.
    ASSERT_TRUE(t_->clear_stream_target(kToken));
    EXPECT_FALSE(t_->clear_stream_target(kToken));
    stranger.send(t_->udp_port, encode_ping(kToken, Ping{3}));
    EXPECT_FALSE(stranger.receive(100ms));
}

TEST_F(LoopbackTest, CountersAndRateAreSharedWithTheRunningSender) {
    install(kToken);
    Viewer viewer;
    viewer.send(t_->udp_port, encode_receiver_hello(kToken, {}));
    sync(viewer, kToken);

    // The statistics line reads the counters and the rate may change while
    // "host-udp-tx" writes and reads them.
    std::atomic<bool> done{false};
    uint64_t observed = 0;
    std::thread reader([&] {
        for (uint64_t pass = 0; !done.load(); ++pass) {
            observed = std::max(observed, t_->frames_sent.load() + t_->bytes_sent.load() + t_->latency_sum_us.load() +
                                              t_->fragments_resent.load() + t_->resends_skipped.load());
            t_->pacing_mbps.store(pass % 2 == 0 ? 750 : 1000);
            std::this_thread::yield();
        }
    });
    constexpr uint32_t kFrames = 40;
    constexpr size_t kLength = 20 * kFragmentPayloadBytes;
    for (uint32_t id = 1; id <= kFrames; ++id) {
        t_->queue_encoded_frame(kToken, make_frame(id, kLength));
        viewer.send(t_->udp_port, encode_nack(kToken, id, std::vector<uint16_t>{0}));
    }
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (t_->frames_sent.load() < kFrames && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(t_->frames_sent.load(), kFrames);
    EXPECT_EQ(t_->bytes_sent.load(), kFrames * kLength);
    EXPECT_GT(observed, 0u);
}

// A transport whose sender never runs, so whatever arrives stays queued.
class StalledSenderTest : public LoopbackTest {
protected:
    ThreadSpawner spawner() override {
        return [](std::string_view name, ThreadPriority priority, std::function<void()> body) {
            if (name == "host-udp-tx") body = [] {};
            return spawn_thread(name, priority, std::move(body));
        };
    }
};

TEST_F(StalledSenderTest, NackFloodStaysWithinTheQueueBound) {
    install(kToken, true);
    Viewer viewer;
    for (uint32_t i = 0; i < 2000; ++i) {
        viewer.send(t_->udp_port, encode_nack(kToken, i, std::vector<uint16_t>{0, 1, 2, 3}));
        if (i % 100 == 0) {
            StatsReport r;
            r.seq = i;
            viewer.send(t_->udp_port, encode_stats_report(kToken, r));
        }
        EXPECT_LE(t_->queued_sizes().nacks, kMaxQueuedNacks);
    }
    sync(viewer, kToken);
    // Loopback may drop part of a flood; a few hundred of them get through.
    EXPECT_EQ(t_->queued_sizes().nacks, kMaxQueuedNacks);
    EXPECT_LE(t_->take_viewer_reports().size(), kReportsKept);
}

// ---- Start and stop

size_t open_descriptors() {
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{}));
}

size_t running_threads() {
    // ThreadSanitizer's runtime starts a thread of its own with the process's first one;
    // starting one before the first count puts it in every count.
    static const bool runtime_threads_started = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)runtime_threads_started;
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

// The thread count once it has come to expected, or the count after 10 s: a joined
// thread stays listed for a moment after the join returns, while the kernel reaps it.
size_t running_threads_settled_at(size_t expected) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    size_t n = running_threads();
    while (n != expected && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(1ms);
        n = running_threads();
    }
    return n;
}

TEST(TransportStartTest, FailedStartReleasesItsSocketAndThreads) {
    for (const std::string_view failing : {"host-udp-rx", "host-udp-tx"}) {
        const size_t fds = open_descriptors();
        const size_t threads = running_threads();
        std::atomic<int> bodies_ended{0};
        auto spawner = [&](std::string_view name, ThreadPriority priority,
                           std::function<void()> body) -> Result<Thread> {
            if (name == failing) return fail("no more threads");
            return spawn_thread(name, priority, [&bodies_ended, body = std::move(body)] {
                body();
                ++bodies_ended;
            });
        };
        auto started = start_udp_transport(0, spawner);
        ASSERT_FALSE(started) << failing;
        EXPECT_EQ(started.error().message(), "no more threads");
        EXPECT_EQ(bodies_ended.load(), failing == "host-udp-tx" ? 1 : 0);
        EXPECT_EQ(open_descriptors(), fds) << failing;
        EXPECT_EQ(running_threads_settled_at(threads), threads) << failing;
    }
}

TEST(TransportStartTest, TakenPortFailsWithItsNumber) {
    Socket taken(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = ipv4_endpoint(INADDR_ANY, 0);
    ASSERT_EQ(::bind(taken.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(taken.fd(), reinterpret_cast<sockaddr*>(&a), &len);
    const uint16_t port = ntohs(a.sin_port);

    const size_t fds = open_descriptors();
    auto started = start_udp_transport(port);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), fmt::format("UDP 端口 {} 已被占用", port));
    EXPECT_EQ(started.error().os_code(), EADDRINUSE);
    EXPECT_EQ(open_descriptors(), fds);
}

TEST(TransportStartTest, StopEndsBothThreadsAndClosesTheSocket) {
    const size_t fds = open_descriptors();
    const size_t threads = running_threads();
    std::weak_ptr<UdpTransport> weak;
    {
        auto started = start_udp_transport(0);
        ASSERT_TRUE(started);
        weak = started->transport();
        EXPECT_EQ(running_threads(), threads + 2);
        started->stop();
        EXPECT_EQ(running_threads_settled_at(threads), threads);
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(open_descriptors(), fds);
}

}  // namespace
