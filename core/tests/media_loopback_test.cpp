// "udp-rx" on real sockets over 127.0.0.1, against the scripted media host:
// a lossy stream recovered by Nack, frame give-ups with keyframe requests
// through the control channel, source checks and the end of the thread.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/base/clock.h"
#include "core/base/log.h"
#include "core/protocol/messages.h"
#include "core/tests/support/scripted_media_host.h"
#include "core/viewer/control_channel.h"
#include "core/viewer/media_receive.h"

namespace vesko {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedMediaHost;

constexpr uint32_t kToken = 0x00C0FFEE;

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    x ^= x >> 33;
    return x;
}

Bytes frame_bytes(uint32_t id, size_t len) {
    Bytes out(len);
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(mix(uint64_t{id} << 32 | i));
    return out;
}

uint16_t port_of(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

sockaddr_in loopback(uint16_t port, const char* ip = "127.0.0.1") {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &addr.sin_addr);
    addr.sin_port = htons(port);
    return addr;
}

Socket udp_socket_on(const char* ip) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = loopback(0, ip);
    if (::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Socket();
    return s;
}

void send_to(const Socket& from, const sockaddr_in& to, ByteView datagram) {
    (void)::sendto(from.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
}

std::mutex log_mutex;
std::vector<std::string> log_lines;
void keep_line(std::string_view line) {
    std::lock_guard lock(log_mutex);
    log_lines.emplace_back(line);
}
std::vector<std::string> stall_lines() {
    std::lock_guard lock(log_mutex);
    std::vector<std::string> out;
    for (const auto& line : log_lines) {
        if (line.starts_with("udp-rx stall")) out.push_back(line);
    }
    return out;
}

// One viewer's udp-rx with its control channel; the control queue stands in for "tcp-tx".
class MediaLoopbackTest : public ::testing::Test {
protected:
    void start_viewer(sockaddr_in host_addr, bool telemetry, std::function<bool()> keyframe = {}) {
        auto socket = open_media_socket();
        ASSERT_TRUE(socket) << fmt::format("{:#}", socket.error());
        viewer_port = port_of(socket->fd());

        auto [queue_tx, queue_rx] = make_channel<Bytes>();
        control_queue = std::move(queue_rx);
        ControlChannelSetup control_setup;
        control_setup.host_addr = host_addr;
        control_setup.input_socket = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        control_setup.stats = stats;
        control_setup.queue = std::move(queue_tx);
        control_setup.token = kToken;
        control = std::make_shared<ControlChannel>(std::move(control_setup));

        auto [frames_tx, frames_rx] = make_channel<VideoFrame>();
        frames = std::move(frames_rx);
        ReceiverSetup setup;
        setup.socket = std::move(*socket);
        setup.host_addr = host_addr;
        setup.request_keyframe_limited =
            keyframe ? keyframe : [control = control] { return control->request_keyframe_limited(); };
        setup.stats = stats;
        setup.audio = audio;
        setup.closed = closed;
        setup.frames = std::move(frames_tx);
        setup.config.token = kToken;
        setup.config.telemetry = telemetry;
        auto thread = start_udp_rx(std::move(setup));
        ASSERT_TRUE(thread) << fmt::format("{:#}", thread.error());
        udp_rx = std::move(*thread);
    }

    void TearDown() override { stop_viewer(); }
    void stop_viewer() {
        closed->store(true);
        if (udp_rx.joinable()) udp_rx.join();
    }

    // Keyframe requests the control channel queued since the last call.
    int take_keyframe_requests() {
        int n = 0;
        while (auto frame = control_queue.try_recv()) {
            if (frame->size() == kFrameHeaderBytes && (*frame)[4] == KeyframeRequest::kType) ++n;
        }
        return n;
    }

    std::shared_ptr<SessionStats> stats = std::make_shared<SessionStats>(60, 20000);
    std::shared_ptr<AudioJitterBuffer> audio = std::make_shared<AudioJitterBuffer>();
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ControlChannel> control;
    Receiver<Bytes> control_queue;
    Receiver<VideoFrame> frames;
    Thread udp_rx;
    uint16_t viewer_port = 0;
};

TEST_F(MediaLoopbackTest, LossyStreamIsDeliveredInOrderRecoveredByNackAndGiveUpsAskForKeyframes) {
    constexpr uint32_t kFrames = 600;
    // Fragment 1 of these frames never arrives, however often it is sent again.
    constexpr uint32_t kPoisoned[] = {150, 400};
    auto host = ScriptedMediaHost::start(kToken);
    ASSERT_TRUE(host) << fmt::format("{:#}", host.error());
    ScriptedMediaHost& media = **host;
    media.set_drop_rule([&](uint32_t id, uint16_t index, uint32_t attempt) {
        for (uint32_t p : kPoisoned) {
            if (id == p && index == 1) return true;
        }
        return mix(uint64_t{id} << 40 | uint64_t{index} << 8 | attempt) % 100 < 5;
    });
    stats->decoder_attached = true;
    start_viewer(media.address(), true);
    ASSERT_TRUE(media.wait_for_viewer(5s));  // its ReceiverHello

    std::vector<Bytes> sent(kFrames + 1);
    std::vector<bool> sent_key(kFrames + 1);
    std::vector<VideoFrame> got;
    std::vector<uint32_t> requests_after;  // the last frame id sent when a keyframe request was seen
    bool key_next = true;
    auto collect = [&](uint32_t last_sent) {
        for (int n = take_keyframe_requests(); n > 0; --n) {
            requests_after.push_back(last_sent);
            key_next = true;
        }
        while (auto frame = frames.try_recv()) got.push_back(std::move(*frame));
    };

    for (uint32_t id = 1; id <= kFrames; ++id) {
        const bool key = key_next;
        key_next = false;
        const bool poisoned = id == kPoisoned[0] || id == kPoisoned[1];
        const size_t len = key ? 15'000 : poisoned ? 5000 : 200 + mix(id) % 9000;
        sent[id] = frame_bytes(id, len);
        sent_key[id] = key;
        media.send_frame(id, sent[id], key);
        std::this_thread::sleep_for(1ms);
        collect(id);
    }
    // While video is idle the host repeats the last frame id, as a real host does.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() + stats->frames_dropped.load() < kFrames && std::chrono::steady_clock::now() < deadline) {
        media.send_frame_notice(kFrames);
        std::this_thread::sleep_for(5ms);
        collect(kFrames + 1);
    }
    while (media.stats_report_sizes().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    stop_viewer();
    collect(kFrames + 1);

    std::printf(
        "delivered %zu, dropped %llu, fragments lost on the way %llu, nacks %llu, resent %llu, "
        "keyframe requests %zu\n",
        got.size(), static_cast<unsigned long long>(stats->frames_dropped.load()),
        static_cast<unsigned long long>(media.fragments_dropped()),
        static_cast<unsigned long long>(media.nacks_received()),
        static_cast<unsigned long long>(media.fragments_resent()), requests_after.size());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().frame_id, 1u);
    // Every frame is either handed over or counted dropped (given up, or discarded
    // while waiting for the keyframe that followed a give-up).
    EXPECT_EQ(got.size() + stats->frames_dropped.load(), kFrames);
    EXPECT_GE(got.size(), kFrames * 3 / 4);
    bool some_recovered = false;
    for (size_t i = 0; i < got.size(); ++i) {
        const VideoFrame& f = got[i];
        SCOPED_TRACE(f.frame_id);
        if (i > 0) {
            EXPECT_GT(f.frame_id, got[i - 1].frame_id);
        }
        ASSERT_LE(f.frame_id, kFrames);
        EXPECT_EQ(f.data, sent[f.frame_id]);
        EXPECT_EQ(f.keyframe, sent_key[f.frame_id]);
        EXPECT_NE(f.frame_id, kPoisoned[0]);
        EXPECT_NE(f.frame_id, kPoisoned[1]);
        some_recovered = some_recovered || f.nacked;
    }
    EXPECT_TRUE(some_recovered);
    EXPECT_GT(media.fragments_dropped(), 0u);
    EXPECT_GT(media.nacks_received(), 0u);
    EXPECT_GT(media.fragments_resent(), 0u);
    EXPECT_GT(stats->nacks_sent.load(), 0u);
    EXPECT_GT(stats->report_fragments_lost.load(), 0u);

    // A keyframe request follows each give-up, before the next poisoned frame.
    auto requested_between = [&](uint32_t from, uint32_t to) {
        for (uint32_t r : requests_after) {
            if (r >= from && r <= to) return true;
        }
        return false;
    };
    EXPECT_TRUE(requested_between(kPoisoned[0], kPoisoned[1] - 1));
    EXPECT_TRUE(requested_between(kPoisoned[1], kFrames + 1));
    EXPECT_EQ(stats->report_keyframe_requests.load(), requests_after.size());

    // Ping/Pong ran, so capture times are known; reports went out at full size.
    EXPECT_GT(media.pings_answered(), 0u);
    EXPECT_TRUE(got.back().capture_time.has_value());
    const auto sizes = media.stats_report_sizes();
    ASSERT_FALSE(sizes.empty());
    for (size_t size : sizes) EXPECT_EQ(size, kStatsReportBytes);
    EXPECT_GT(media.receiver_hellos(), 0u);
}

TEST_F(MediaLoopbackTest, OnlyTheHostsMediaEndpointIsListenedTo) {
    Socket host_socket = udp_socket_on("127.0.0.1");
    Socket other_port = udp_socket_on("127.0.0.1");
    Socket foreign = udp_socket_on("127.0.0.2");
    ASSERT_TRUE(host_socket && other_port && foreign);
    start_viewer(loopback(port_of(host_socket.fd())), false);
    const sockaddr_in viewer = loopback(viewer_port);

    auto keyframe = [](uint32_t id) {
        ByteWriter out;
        const Bytes payload = frame_bytes(id, 300);
        write_video_fragment(out, kToken, VideoFragment{kFragmentKeyframe, id, 0, 1, 0, payload});
        return out.take();
    };
    send_to(foreign, viewer, keyframe(1));
    const Bytes oversize(4000, 0x53);
    send_to(host_socket, viewer, oversize);
    send_to(other_port, viewer, keyframe(2));
    send_to(host_socket, viewer, keyframe(3));

    auto frame = frames.recv_timeout(10s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame_id, 3u);
    EXPECT_EQ(frame->data, frame_bytes(3, 300));
}

// One datagram with the session's token, naming a frame far ahead, from another
// port of the host's address or from the host's own endpoint: the stream goes on.
TEST_F(MediaLoopbackTest, OneSpoofedFarAheadDatagramDoesNotStopTheVideo) {
    constexpr uint32_t kBefore = 30;
    constexpr uint32_t kAfter = 60;
    struct Case {
        const char* name;
        bool from_host_endpoint;
        bool fragment;   // a one-fragment keyframe of 5 bytes (29 bytes in all); else a FrameNotice
        uint32_t ahead;  // added to the last frame sent; 0 = frame id 0xFFFFFFFF
    };
    const Case cases[] = {
        {"notice 0xFFFFFFFF from another port", false, false, 0},
        {"fragment +1000 from another port", false, true, 1000},
        {"notice 0xFFFFFFFF from the host's endpoint", true, false, 0},
        {"fragment +1000 from the host's endpoint", true, true, 1000},
        {"fragment 0xFFFFFFFF from the host's endpoint", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stats = std::make_shared<SessionStats>(60, 20000);
        closed = std::make_shared<std::atomic<bool>>(false);
        auto host = ScriptedMediaHost::start(kToken);
        ASSERT_TRUE(host) << fmt::format("{:#}", host.error());
        ScriptedMediaHost& media = **host;
        Socket other_port = udp_socket_on("127.0.0.1");
        ASSERT_TRUE(other_port);
        stats->decoder_attached = true;
        start_viewer(media.address(), true);
        ASSERT_TRUE(media.wait_for_viewer(5s));

        std::vector<uint32_t> got;
        auto collect = [&] {
            while (auto frame = frames.try_recv()) got.push_back(frame->frame_id);
        };
        uint32_t id = 1;
        for (; id <= kBefore; ++id) {
            media.send_frame(id, frame_bytes(id, 3000), id == 1);
            std::this_thread::sleep_for(2ms);
            collect();
        }
        const uint32_t far = c.ahead == 0 ? 0xFFFF'FFFFu : id - 1 + c.ahead;
        Bytes spoof;
        if (c.fragment) {
            ByteWriter out;
            const Bytes payload(5, 0x5F);
            write_video_fragment(out, kToken, VideoFragment{kFragmentKeyframe, far, 0, 1, 0, payload});
            spoof = out.take();
            ASSERT_EQ(spoof.size(), 29u);
        } else {
            spoof = encode_frame_notice(kToken, FrameNotice{far});
            ASSERT_EQ(spoof.size(), 12u);
        }
        if (c.from_host_endpoint) {
            media.send_datagram(spoof);
        } else {
            send_to(other_port, loopback(viewer_port), spoof);
        }
        for (; id <= kBefore + kAfter; ++id) {
            media.send_frame(id, frame_bytes(id, 3000), false);
            std::this_thread::sleep_for(2ms);
            collect();
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while ((got.empty() || got.back() < kBefore + kAfter) && std::chrono::steady_clock::now() < deadline) {
            media.send_frame_notice(kBefore + kAfter);
            std::this_thread::sleep_for(5ms);
            collect();
        }
        stop_viewer();
        collect();

        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), kBefore + kAfter);
        const auto after_spoof = std::count_if(got.begin(), got.end(), [](uint32_t f) { return f > kBefore; });
        EXPECT_GE(after_spoof, kAfter * 9 / 10);
        EXPECT_EQ(std::count(got.begin(), got.end(), far), 0);
        EXPECT_LE(stats->frames_dropped.load(), uint64_t{kAfter / 10});
    }
}

TEST_F(MediaLoopbackTest, ClosedFlagEndsTheThreadAndTheFrameStream) {
    Socket host_socket = udp_socket_on("127.0.0.1");
    ASSERT_TRUE(host_socket);
    start_viewer(loopback(port_of(host_socket.fd())), false);
    EXPECT_GT(control.use_count(), 1);
    // The thread beats once per pass.
    const uint64_t before = udp_rx_heartbeat.load();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (udp_rx_heartbeat.load() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_NE(udp_rx_heartbeat.load(), before);
    stop_viewer();
    EXPECT_EQ(frames.recv_timeout(5s).error(), RecvError::Disconnected);
    // udp-rx let go of the control channel: "tcp-tx" can end.
    EXPECT_EQ(control.use_count(), 1);
}

TEST_F(MediaLoopbackTest, SlowTickWritesAStallLine) {
    set_log_sink(keep_line);
    Socket host_socket = udp_socket_on("127.0.0.1");
    ASSERT_TRUE(host_socket);
    std::atomic<int> slow_requests{0};
    // A keyframe request that blocks for 60 ms makes the tick that asks for it stall.
    stats->decoder_attached = true;
    start_viewer(loopback(port_of(host_socket.fd())), false, [&] {
        ++slow_requests;
        std::this_thread::sleep_for(60ms);
        return false;
    });
    ByteWriter out;
    const Bytes payload(10, 1);
    write_video_fragment(out, kToken, VideoFragment{0, 5, 0, 2, 0, payload});  // no keyframe ever completes
    send_to(host_socket, loopback(viewer_port), out.bytes());
    // A busy machine may also hold the thread up elsewhere (a "recv" stall line
    // before the fragment came): the line looked for is the first of a tick.
    auto first_tick_line = []() -> std::optional<std::string> {
        for (const auto& line : stall_lines()) {
            if (line.find(", tick ") != std::string::npos) return line;
        }
        return std::nullopt;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!first_tick_line() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    stop_viewer();
    const auto line = first_tick_line();
    ASSERT_TRUE(line) << stall_lines().size() << " stall lines, none of a tick";
    EXPECT_GT(slow_requests.load(), 0);
    const std::regex expected(
        R"(udp-rx stall: recv \d+ ms, tick (\d+) ms, err=(None|TimedOut \(os error 110\)), frames pending 1, next None, max_seen 5)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*line, match, expected)) << *line;
    EXPECT_GE(std::stoi(match[1].str()), 50);
}

TEST(MediaSocketTest, OpensBoundWithExpeditedForwardingAndABufferGrant) {
    auto socket = open_media_socket();
    ASSERT_TRUE(socket) << fmt::format("{:#}", socket.error());
    EXPECT_NE(port_of(socket->fd()), 0);
    int tos = 0;
    socklen_t len = sizeof tos;
    ASSERT_EQ(getsockopt(socket->fd(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
    EXPECT_EQ(tos, 0xB8);
    EXPECT_GT(socket_receive_buffer_bytes(*socket), 0u);
    std::printf("media socket receive buffer: %llu bytes\n",
                static_cast<unsigned long long>(socket_receive_buffer_bytes(*socket)));
}

}  // namespace
}  // namespace vesko
