#include "core/viewer/viewer_session.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/protocol/datagrams.h"
#include "core/protocol/messages.h"
#include "core/tests/support/scripted_host.h"

namespace vesko {
namespace {

using namespace std::chrono_literals;
using testing::HostScript;
using testing::ScriptedHost;
using Clock = std::chrono::steady_clock;

const auto kShortConnect = ConnectTimeouts{1000ms, 400ms};

std::unique_ptr<ScriptedHost> start_host(HostScript script = {}) {
    auto host = ScriptedHost::start(std::move(script));
    EXPECT_TRUE(host) << (host ? "" : host.error().full());
    return host ? std::move(*host) : nullptr;
}

StreamParams default_params() {
    StreamParams params;
    params.password = "123456";
    params.bitrate_kbps = 30000;
    params.display_id = 1;
    params.width = 2560;
    params.height = 1440;
    params.fps = 120;
    return params;
}

Result<ViewerSession> connect_to(const ScriptedHost& host, const StreamParams& params = default_params(),
                                 ConnectTimeouts timeouts = kShortConnect) {
    return connect_session("127.0.0.1", host.port(), params, timeouts);
}

// The next event within 5 s, or none.
std::optional<SessionEvent> next_event(ViewerSession& session, std::chrono::milliseconds wait = 5000ms) {
    auto event = session.events.recv_timeout(wait);
    if (!event) return std::nullopt;
    return std::move(*event);
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5000ms) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// ---- The handshake's failures.

TEST(ConnectSession, RejectionStatusesGiveTheirTexts) {
    struct Case {
        Bytes payload;  // the status, then the host kind unless a Mac host left it out
        const char* text;
        bool final_for_the_window;  // the connect worker does not retry a Rejected error
    };
    const Case cases[] = {
        {{1}, "密码错误 (wrong password)", true},
        {{1, kHostKindWindows}, "密码错误 (wrong password)", true},
        {{2}, "版本不匹配：请把被控端和控制端更新到同一版本 (protocol mismatch)", true},
        {{3}, "被控端无法开始采集/编码，请检查 Mac 的屏幕录制权限 (host failed to start capture)", false},
        {{200}, "被控端无法开始采集/编码，请检查 Mac 的屏幕录制权限 (host failed to start capture)", false},
        {{3, kHostKindWindows}, "被控端无法采集屏幕或开始编码 (host failed to start capture)", false},
        {{200, kHostKindWindows, 9}, "被控端无法采集屏幕或开始编码 (host failed to start capture)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HostScript script;
        script.reply = HostScript::Reply::Raw;
        script.raw = {msg_type::kHelloAck, c.payload};
        auto host = start_host(script);
        ASSERT_TRUE(host);
        auto session = connect_to(*host);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().full(), c.text);
        EXPECT_EQ(session.error().kind() == ErrorKind::Rejected, c.final_for_the_window);
    }
}

TEST(ConnectSession, MalformedAnswersTable) {
    HelloAck cut = HostScript::default_ack();
    Bytes accepted = encode(cut);
    // Ends inside the display list: status .. display_id (23 bytes), count 2, part of the first entry.
    Bytes display_list_cut(accepted.begin(), accepted.begin() + 23 + 1 + 5);
    Bytes seventeen(accepted.begin(), accepted.begin() + 17);
    struct Case {
        const char* name;
        uint8_t type;
        Bytes payload;
        std::string error;
    };
    const Case cases[] = {
        {"type 7", 7, {}, "unexpected reply type 0x7"},
        {"type 0x1f", 0x1f, {1, 2, 3}, "unexpected reply type 0x1f"},
        {"empty HelloAck", 2, {}, "short HelloAck"},
        {"17 bytes with status 0", 2, seventeen, "short HelloAck"},
        {"display list cut short", 2, display_list_cut, "short HelloAck"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostScript script;
        script.reply = HostScript::Reply::Raw;
        script.raw = Frame{c.type, c.payload};
        auto host = start_host(script);
        ASSERT_TRUE(host);
        auto session = connect_to(*host);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().full(), c.error);
    }
}

TEST(ConnectSession, SilentHostFailsAfterTheHelloAckDeadline) {
    HostScript script;
    script.reply = HostScript::Reply::Silent;
    auto host = start_host(script);
    ASSERT_TRUE(host);
    const auto start = Clock::now();
    auto session = connect_to(*host, default_params(), ConnectTimeouts{1000ms, 300ms});
    ASSERT_FALSE(session);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(session.error().message(), "waiting for HelloAck");
    EXPECT_EQ(session.error().kind(), ErrorKind::TimedOut);
}

// The deadline covers the whole reply: a host that keeps trickling bytes does
// not get a fresh wait with each one.
TEST(ConnectSession, TricklingHostStillMeetsOneDeadline) {
    HostScript script;
    script.reply = HostScript::Reply::Silent;
    auto host = start_host(script);
    ASSERT_TRUE(host);
    auto pending = std::async(std::launch::async, [&] {
        return connect_to(*host, default_params(), ConnectTimeouts{1000ms, 400ms});
    });
    ASSERT_TRUE(host->wait_hello());
    const Bytes ack = *encode_frame(HostScript::default_ack());
    // One byte every 100 ms: each read would be well inside 400 ms.
    for (size_t i = 0; i < ack.size() && pending.wait_for(100ms) != std::future_status::ready; ++i) {
        (void)host->send_raw(ByteView(&ack[i], 1));
    }
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto session = pending.get();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "waiting for HelloAck");
}

TEST(ConnectSession, HostHangingUpFailsWaitingForHelloAck) {
    HostScript script;
    script.reply = HostScript::Reply::Hangup;
    auto host = start_host(script);
    ASSERT_TRUE(host);
    auto session = connect_to(*host);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), "waiting for HelloAck");
}

// A listener that takes no connection and whose backlog is full: a further
// connect stays in progress. None when this system completes it anyway.
struct FullListener {
    Socket listener;
    std::vector<Socket> fillers;
    uint16_t port = 0;
};
std::optional<FullListener> full_listener() {
    FullListener full;
    full.listener = Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(full.listener.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
    if (::listen(full.listener.fd(), 0) != 0) return std::nullopt;
    socklen_t len = sizeof addr;
    getsockname(full.listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    full.port = ntohs(addr.sin_port);
    for (int i = 0; i < 16; ++i) {
        Socket probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        ::connect(probe.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        pollfd pfd{probe.fd(), POLLOUT, 0};
        const bool completed = ::poll(&pfd, 1, 100) > 0;
        full.fillers.push_back(std::move(probe));
        if (!completed) return full;
    }
    return std::nullopt;
}

TEST(ConnectSession, ConnectTimesOutAtItsDeadline) {
    auto full = full_listener();
    if (!full) GTEST_SKIP() << "this system completes connections beyond the backlog";
    const auto start = Clock::now();
    auto session = connect_session("127.0.0.1", full->port, default_params(), ConnectTimeouts{300ms, 400ms});
    ASSERT_FALSE(session);
    EXPECT_GE(Clock::now() - start, 300ms);
    EXPECT_EQ(session.error().message(), fmt::format("connect 127.0.0.1:{}", full->port));
    EXPECT_EQ(session.error().kind(), ErrorKind::TimedOut);
}

TEST(ConnectSession, RefusedConnectionCarriesTheAddress) {
    uint16_t port = 0;
    {
        auto host = start_host();  // a free port, closed again at once
        ASSERT_TRUE(host);
        port = host->port();
    }
    auto session = connect_session("127.0.0.1", port, default_params(), kShortConnect);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message(), fmt::format("connect 127.0.0.1:{}", port));
    EXPECT_EQ(session.error().kind(), ErrorKind::ConnectionRefused);
}

TEST(ConnectSession, ResolverOutcomes) {
    auto v6_only = connect_session("::1", 47800, default_params(), kShortConnect);
    ASSERT_FALSE(v6_only);
    EXPECT_EQ(v6_only.error().full(), "no IPv4 address for ::1");

    auto unknown = connect_session("no-such-host.invalid", 47800, default_params(), kShortConnect);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "resolve no-such-host.invalid");
}

// The stop flag ends a wait in both steps of the handshake, long before its deadline. The
// bound is generous for a loaded machine; the deadlines are far beyond it.
TEST(ConnectSession, CancelEndsTheWaitForAHostThatNeverAnswers) {
    enum class Step { TcpConnect, HelloAck };
    for (Step step : {Step::TcpConnect, Step::HelloAck}) {
        SCOPED_TRACE(step == Step::TcpConnect ? "tcp connect" : "HelloAck");
        std::optional<FullListener> full;
        std::unique_ptr<ScriptedHost> host;
        uint16_t port = 0;
        if (step == Step::TcpConnect) {
            full = full_listener();
            if (!full) continue;  // this system completes connections beyond the backlog
            port = full->port;
        } else {
            HostScript script;
            script.reply = HostScript::Reply::Silent;
            host = start_host(script);
            ASSERT_TRUE(host);
            port = host->port();
        }
        std::atomic<bool> stop{false};
        ConnectTimeouts timeouts{30s, 30s};
        timeouts.cancel = [&stop] { return stop.load(); };
        auto pending = std::async(std::launch::async,
                                  [&] { return connect_session("127.0.0.1", port, default_params(), timeouts); });
        if (host) {
            ASSERT_TRUE(host->wait_hello());
        }
        EXPECT_NE(pending.wait_for(100ms), std::future_status::ready) << "still waiting before the stop";
        const auto stopped_at = Clock::now();
        stop.store(true);
        ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
        EXPECT_LT(Clock::now() - stopped_at, 2s);
        auto session = pending.get();
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind(), ErrorKind::Cancelled);
        EXPECT_EQ(session.error().root(), "cancelled");
    }
}

// ---- An accepted session.

TEST(ConnectSession, HelloCarriesTheParams) {
    struct Case {
        const char* name;
        StreamParams params;
        uint8_t flags;
        std::optional<Viewport> viewport;
    };
    StreamParams plain = default_params();
    StreamParams everything = default_params();
    everything.codec = VideoCodec::Hevc;
    everything.cursor_in_video = true;
    everything.audio = true;
    everything.clipboard = true;
    everything.viewport = VideoSize{1600, 900};
    StreamParams half_viewport = default_params();
    half_viewport.viewport = VideoSize{1600, 0};
    const Case cases[] = {
        {"plain", plain, kFlagTelemetry, std::nullopt},
        {"every flag and a viewport", everything, 0x0F, Viewport{1600, 900}},
        {"a viewport with a zero side is left out", half_viewport, kFlagTelemetry, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = start_host();
        ASSERT_TRUE(host);
        auto session = connect_to(*host, c.params);
        ASSERT_TRUE(session) << session.error().full();
        auto hello = host->wait_hello();
        ASSERT_TRUE(hello);
        EXPECT_EQ(hello->version, kProtocolVersion);
        EXPECT_EQ(hello->width, 2560);
        EXPECT_EQ(hello->height, 1440);
        EXPECT_EQ(hello->fps, 120);
        EXPECT_EQ(hello->kbps, 30000u);
        EXPECT_EQ(hello->codec, c.params.codec == VideoCodec::Hevc ? kCodecHevc : kCodecH264);
        EXPECT_EQ(hello->flags, c.flags);
        EXPECT_EQ(hello->display_id, 1u);
        EXPECT_EQ(hello->password, "123456");
        EXPECT_EQ(hello->viewport, c.viewport);
    }
}

TEST(ConnectSession, HostInfoComesFromTheHelloAck) {
    HostScript script;
    script.ack.codec = kCodecHevc;
    script.ack.flags = kFlagClipboard;
    script.ack.os = kHostKindMac;  // leaves the byte out: ends right after the host name
    auto host = start_host(script);
    ASSERT_TRUE(host);
    auto session = connect_to(*host);
    ASSERT_TRUE(session) << session.error().full();
    const HostInfo& info = session->host;
    EXPECT_EQ(info.displays, script.ack.displays);
    EXPECT_EQ(info.host_name, "scripted-host");
    EXPECT_EQ(info.session_token, 0x51E55u);
    EXPECT_EQ(info.width, 1920u);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_EQ(info.fps, 60u);
    EXPECT_EQ(info.bitrate_kbps, 20000u);
    EXPECT_EQ(info.display_id, 1u);
    EXPECT_EQ(info.codec, VideoCodec::Hevc);
    EXPECT_FALSE(info.audio);
    EXPECT_TRUE(info.clipboard);
    EXPECT_FALSE(info.telemetry);
    EXPECT_EQ(info.os, 0);
    EXPECT_EQ(session->stats->target_fps.load(), 60u);
    EXPECT_EQ(session->stats->target_kbps.load(), 20000u);

    EXPECT_EQ(find_display(info), (DisplayInfo{"Main", 1, 1920, 1080, true}));
    HostInfo other = info;
    other.display_id = 9;
    EXPECT_FALSE(find_display(other));

    const HostInfoSnapshot snapshot = clone_host_info(info, "HEVC (D3D11VA)");
    EXPECT_EQ(snapshot, (HostInfoSnapshot{"scripted-host", info.displays, "HEVC (D3D11VA)", 1920, 1080, 60, 20000, 1,
                                          VideoCodec::Hevc, 0}));
}

TEST(ConnectSession, GrantedFrameRateZeroStillTargetsOne) {
    HostScript script;
    script.ack.fps = 0;
    auto host = start_host(script);
    ASSERT_TRUE(host);
    auto session = connect_to(*host);
    ASSERT_TRUE(session) << session.error().full();
    EXPECT_EQ(session->stats->target_fps.load(), 1u);
}

TEST(ConnectSession, KeySwapNeedsTheSettingAndAMacHost) {
    struct Case {
        bool setting;
        uint8_t os;
        bool swap;
    };
    const Case cases[] = {{true, kHostKindMac, true}, {true, kHostKindWindows, false}, {false, kHostKindMac, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.setting << " os " << int(c.os));
        HostScript script;
        script.ack.os = c.os;
        auto host = start_host(script);
        ASSERT_TRUE(host);
        StreamParams params = default_params();
        params.swap_ctrl_cmd = c.setting;
        auto session = connect_to(*host, params);
        ASSERT_TRUE(session) << session.error().full();
        EXPECT_EQ(session->control->swap_keys(), c.swap);
        session->control->send_key(kScanLeftCtrl, true);
        auto frame = host->next_frame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(decode_key_event(frame->payload)->scancode, c.swap ? kScanLeftWin : kScanLeftCtrl);
    }
}

TEST(ConnectSession, InputDatagramsGoToTheHostsUdpPort) {
    Socket udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    getsockname(udp.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    HostScript script;
    script.ack.udp_port = ntohs(addr.sin_port);
    auto host = start_host(script);
    ASSERT_TRUE(host);
    auto session = connect_to(*host);
    ASSERT_TRUE(session) << session.error().full();

    session->control->send_mouse_move(1234, 4321);
    // udp-rx also talks to this port (Ping); look for the MouseMove among them.
    std::optional<MouseMove> move;
    for (int i = 0; i < 20 && !move; ++i) {
        pollfd pfd{udp.fd(), POLLIN, 0};
        if (::poll(&pfd, 1, 2000) <= 0) break;
        Bytes buf(kDatagramBufferBytes);
        const ssize_t n = ::recv(udp.fd(), buf.data(), buf.size(), 0);
        ASSERT_GE(n, 0);
        buf.resize(static_cast<size_t>(n));
        auto header = read_datagram_header(buf);
        ASSERT_TRUE(header);
        EXPECT_EQ(header->token, 0x51E55u);
        if (header->kind == kKindMouseMove) move = decode_mouse_move(buf);
    }
    EXPECT_EQ(move, (MouseMove{1, 1234, 4321}));
}

// ---- "tcp-rx": host messages become events.

class RunningSession : public ::testing::Test {
protected:
    void SetUp() override {
        host = start_host();
        ASSERT_TRUE(host);
        auto connected = connect_to(*host);
        ASSERT_TRUE(connected) << connected.error().full();
        session.emplace(std::move(*connected));
        ASSERT_TRUE(host->wait_hello());
    }

    std::unique_ptr<ScriptedHost> host;
    std::optional<ViewerSession> session;
};

TEST_F(RunningSession, HostMessagesBecomeEventsInOrder) {
    CursorShape shape{0xABCD, 3, 4, 2, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8}};
    ASSERT_TRUE(host->send_message(shape));
    ASSERT_TRUE(host->send_message(CursorCached{0xABCD}));
    ASSERT_TRUE(host->send_message(ClipboardText{"héllo"}));
    ASSERT_TRUE(host->send_message(SessionEnd{SessionEnd::kReplaced}));
    ASSERT_TRUE(host->send_message(StreamTargets{StreamTargets::kReasonAdaptation, 90, 12000, 1}));
    // Ignored: a type the viewer does not read, a StreamTargets of the wrong size,
    // a cursor whose pixels are missing.
    ASSERT_TRUE(host->send(99, Bytes{1, 2, 3}));
    ASSERT_TRUE(host->send(StreamTargets::kType, Bytes(11, 1)));
    ASSERT_TRUE(host->send(CursorShape::kType, Bytes{1, 0, 0, 0, 0, 0, 0, 0, 8, 0, 8, 0}));
    ASSERT_TRUE(host->send_message(CursorCached{0xEEEE}));

    const std::vector<SessionEvent> expected = {
        {SessionEvent::CursorShape{0xABCD, 3, 4, 2, 1, Bytes{1, 2, 3, 4, 5, 6, 7, 8}}},
        {SessionEvent::CursorCached{0xABCD}},
        {SessionEvent::Clipboard{"héllo"}},
        {SessionEvent::HostEnded{SessionEnd::kReplaced}},
        {SessionEvent::StreamTargets{StreamTargets::kReasonAdaptation, 90, 12000, 1}},
        {SessionEvent::CursorCached{0xEEEE}},
    };
    for (const SessionEvent& want : expected) {
        auto got = next_event(*session);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want);
    }
    EXPECT_EQ(session->stats->target_fps.load(), 90u);
    EXPECT_EQ(session->stats->target_kbps.load(), 12000u);
}

TEST_F(RunningSession, OlderStreamTargetsRevisionIsReportedButNotApplied) {
    struct Step {
        StreamTargets message;
        uint32_t fps_after, kbps_after;
    };
    const Step steps[] = {
        {{0, 90, 30000, 5}, 90, 30000},
        {{3, 30, 1000, 3}, 90, 30000},  // late revision 3 after 5
        {{3, 0, 8000, 6}, 90, 8000},    // fps 0 leaves the frame rate alone
        {{3, 45, 0, 6}, 45, 8000},      // the same revision again applies
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(host->send_message(step.message));
        auto event = next_event(*session);
        ASSERT_TRUE(event);
        const auto& m = step.message;
        EXPECT_EQ(*event, (SessionEvent{SessionEvent::StreamTargets{m.reason, m.fps, m.kbps, m.revision}}));
        EXPECT_EQ(session->stats->target_fps.load(), step.fps_after);
        EXPECT_EQ(session->stats->target_kbps.load(), step.kbps_after);
    }
}

// The render thread clears the resize it acted on with a compare-and-swap, so a
// newer resize that "tcp-rx" stored in between stays pending.
TEST_F(RunningSession, NewerResizeSurvivesTheClearOfAnOlderOne) {
    ASSERT_TRUE(host->send_message(StreamResize{1280, 720, 40}));
    const uint64_t first = pack_pending_resize({1280, 720, 40});
    ASSERT_TRUE(eventually([&] { return session->stats->pending_resize.load() == first; }));
    ASSERT_TRUE(host->send_message(StreamResize{1920, 1080, 55}));
    const uint64_t second = pack_pending_resize({1920, 1080, 55});
    ASSERT_TRUE(eventually([&] { return session->stats->pending_resize.load() == second; }));
    EXPECT_FALSE(session->stats->clear_pending_resize(first));
    EXPECT_EQ(session->stats->pending_resize.load(), second);
    EXPECT_TRUE(session->stats->clear_pending_resize(second));
    EXPECT_EQ(session->stats->pending_resize.load(), 0u);
}

TEST_F(RunningSession, HostClosingGivesExactlyOneClosedThenTheEnd) {
    host->close_connection();
    auto event = next_event(*session);
    ASSERT_TRUE(event);
    const auto* closed = std::get_if<SessionEvent::Closed>(&event->kind);
    ASSERT_TRUE(closed);
    EXPECT_TRUE(closed->message.starts_with("control connection closed: ")) << closed->message;
    // What the window tells the user comes from the kind, not from the words.
    EXPECT_TRUE(closed->kind == ErrorKind::UnexpectedEof || closed->kind == ErrorKind::ConnectionReset)
        << closed->message;
    EXPECT_TRUE(session->closed->load());
    // "tcp-rx" has ended: the channel shows the end after the one event.
    auto after = session->events.recv_timeout(5s);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), RecvError::Disconnected);
}

// Writing to a connection the host has closed fails quietly in "tcp-tx"; the
// process is not killed by SIGPIPE and no sender sees an error.
TEST_F(RunningSession, SendingAfterTheHostClosedIsHarmless) {
    host->close_connection();
    auto event = next_event(*session);
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<SessionEvent::Closed>(event->kind));
    for (int i = 0; i < 50; ++i) {
        session->control->send_key(0x1E, i % 2 == 0);
        session->control->send_clipboard(std::string(64 * 1024, 'x'));
        session->control->send_mouse_move(10, 10);
    }
    session->control->release_all_keys();
    session->close();
    EXPECT_TRUE(session->closed->load());
}

TEST_F(RunningSession, DroppedEventsReceiverClosesAtTheNextHostMessage) {
    { auto gone = std::move(session->events); }
    EXPECT_FALSE(session->closed->load());
    ASSERT_TRUE(host->send_message(CursorCached{7}));
    EXPECT_TRUE(eventually([&] { return session->closed->load(); }));
}

// ---- "tcp-tx" and the end of a session.

TEST_F(RunningSession, ControlFramesReachTheHostInQueueOrderAndWhole) {
    constexpr int kPerThread = 300;
    auto sender = [&](uint16_t base) {
        for (int i = 0; i < kPerThread; ++i) {
            const uint16_t code = static_cast<uint16_t>(base + i);
            session->control->send_key_combo(std::span<const uint16_t>(&code, 1));
        }
    };
    std::thread a(sender, 0x1000), b(sender, 0x2000);
    a.join();
    b.join();
    session->control->send_clipboard("end");
    int next_a = 0, next_b = 0;
    for (int i = 0; i < 4 * kPerThread; ++i) {
        auto frame = host->next_frame();
        ASSERT_TRUE(frame) << i;
        ASSERT_EQ(frame->type, KeyEvent::kType);
        auto key = decode_key_event(frame->payload);
        ASSERT_TRUE(key);
        // Each thread's down and up of one code follow its previous pair.
        int& next = key->scancode >= 0x2000 ? next_b : next_a;
        const uint16_t base = key->scancode >= 0x2000 ? 0x2000 : 0x1000;
        EXPECT_EQ(key->scancode, base + next / 2);
        EXPECT_EQ(key->flags, next % 2 == 0 ? KeyEvent::kDown : 0);
        ++next;
    }
    auto last = host->next_frame();
    ASSERT_TRUE(last);
    EXPECT_EQ(decode_clipboard_text_at_host(last->payload), (ClipboardText{"end"}));
}

TEST_F(RunningSession, ClosingWhileTheHostIsSilentWakesAndJoinsEveryThread) {
    // The render thread's copy of the channel outlives the session.
    std::shared_ptr<ControlChannel> render_copy = session->control;
    auto frames = std::move(session->frames);
    auto events = std::move(session->events);

    // Returns once tcp-tx, tcp-rx and udp-rx have been joined; without the
    // shutdown and the closed queue it would wait for ever on the silent host.
    session->close();

    EXPECT_TRUE(session->closed->load());
    // No Closed event after the consumer's own end; both streams show their end.
    auto event = events.try_recv();
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error(), RecvError::Disconnected);
    auto frame = frames.try_recv();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), RecvError::Disconnected);
    EXPECT_TRUE(host->wait_viewer_gone());

    // Senders after the end return normally and nothing reaches the host.
    render_copy->send_key(0x1E, true);
    render_copy->request_keyframe_limited();
    render_copy->send_mouse_move(1, 1);
    EXPECT_FALSE(host->next_frame(100ms));

    session->close();  // a second close changes nothing
    session.reset();
}

// What a viewer queues just before it ends the session still reaches the host: the
// releases of held keys must not be cut off by the shutdown that follows them.
TEST_F(RunningSession, FramesQueuedBeforeTheCloseReachTheHostFirst) {
    constexpr uint16_t kShift = 0x2A, kA = 0x1E;
    session->control->send_key(kShift, true);
    session->control->send_key(kA, true);
    session->control->release_all_keys();
    session->close();
    const std::vector<std::string> expected = {"down 0x2a", "down 0x1e", "up 0x1e", "up 0x2a", "ReleaseAll"};
    EXPECT_EQ(host->keys_until_gone(), expected);
}

TEST_F(RunningSession, DestroyingTheSessionEndsIt) {
    std::shared_ptr<std::atomic<bool>> closed = session->closed;
    session.reset();
    EXPECT_TRUE(closed->load());
    EXPECT_TRUE(host->wait_viewer_gone());
}

TEST_F(RunningSession, DecoderAttachedFlag) {
    EXPECT_FALSE(session->stats->decoder_attached.load());
    mark_decoder_attached(*session);
    EXPECT_TRUE(session->stats->decoder_attached.load());
}

}  // namespace
}  // namespace vesko
