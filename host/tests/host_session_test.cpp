// The host session over loopback: a test viewer speaks the control protocol to a host
// whose pipeline and workers are fakes and whose throttle and keyframe clock is a StepClock.
#include <gtest/gtest.h>

#include <iostream>
#include <shared_mutex>
#include <thread>

#include "core/protocol/datagrams.h"
#include "core/protocol/messages.h"
#include "host/host_service.h"
#include "host/session.h"
#include "host/tests/support/host_harness.h"
#include "host/udp.h"

using namespace vesko;
using namespace vesko::testing;

namespace {

class SessionTest : public HostTestBase {
protected:
    // The viewers are gone by now; their sessions end before the next test's log opens.
    void TearDown() override {
        if (host_) {
            EXPECT_TRUE(wait_until([&] {
                return current() == nullptr && host_->handshakes->in_progress() == 0 &&
                       host_->handshakes->waiting() == 0;
            }));
        }
        HostTestBase::TearDown();
    }

    void start_host() {
        auto host = start_test_host(params_);
        ASSERT_TRUE(host) << fmt::format("{:#}", host.error());
        host_ = *host;
        auto statuses = statuses_;
        std::lock_guard lock(host_->status_sink_mutex);
        host_->status_sink = [statuses](std::optional<std::string> text) {
            std::lock_guard l(statuses->mutex);
            statuses->texts.push_back(std::move(text));
        };
    }

    std::unique_ptr<TestViewer> viewer(const char* from) {
        auto v = TestViewer::connect(host_->port, from);
        EXPECT_TRUE(v) << "connect from " << from;
        return v;
    }

    Result<HelloAck> join(TestViewer& v, const Hello& hello) {
        v.send_message(hello);
        return v.read_hello_ack();
    }

    std::vector<std::optional<std::string>> statuses() {
        std::lock_guard lock(statuses_->mutex);
        return statuses_->texts;
    }

    std::shared_ptr<SessionControl> control_of(uint32_t token) {
        for (const auto& p : world_->pipeline_list()) {
            if (p.session_id == token) return p.control;
        }
        return nullptr;
    }

    uint32_t target_session() { return host_->udp->target_session_id(); }

    std::shared_ptr<HostSession> current() {
        std::lock_guard lock(host_->current_mutex);
        return host_->current;
    }

    // Control messages are executed in order, so once a Viewport sent after them has
    // arrived, so have they.
    void sync(TestViewer& v, SessionControl& control) {
        const uint16_t mark = ++marks_;
        v.send_message(Viewport{mark, 1});
        ASSERT_TRUE(wait_until([&] { return control.viewport().w == mark; }));
    }

    struct Statuses {
        std::mutex mutex;
        std::vector<std::optional<std::string>> texts;
    };
    std::shared_ptr<Statuses> statuses_ = std::make_shared<Statuses>();
    std::shared_ptr<HostShared> host_;
    uint16_t marks_ = 40'000;
};

TEST_F(SessionTest, AcceptedViewerGetsHelloAckAndTheSessionLines) {
    start_host();
    auto v = viewer("127.0.0.2");
    auto ack = join(*v, test_hello(kPassword));
    ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());

    EXPECT_NE(ack->token, 0u);
    EXPECT_EQ(ack->udp_port, host_->port + 1);
    EXPECT_EQ(ack->width, 1280);
    EXPECT_EQ(ack->height, 720);
    EXPECT_EQ(ack->fps, 60);
    EXPECT_EQ(ack->kbps, 20'000u);
    EXPECT_EQ(ack->codec, kCodecH264);
    EXPECT_EQ(ack->flags, 0);
    EXPECT_EQ(ack->display_id, 1u);
    EXPECT_EQ(ack->displays, to_display_infos(world_->displays));
    EXPECT_EQ(ack->host_name, "PC1");
    EXPECT_EQ(ack->os, kHostKindWindows);
    EXPECT_EQ(target_session(), ack->token);

    const auto log = this->log();
    EXPECT_TRUE(log.wait_for_prefix("TCP connection from 127.0.0.2:"));
    EXPECT_TRUE(
        log.wait_for("session started for 127.0.0.2: Main 1280x720@60 20000 kbps H.264 via Fake Encoder on Fake GPU "
                     "audio=false clipboard=false"));
    ASSERT_TRUE(wait_until([&] { return statuses().size() == 1; }));
    EXPECT_EQ(statuses()[0], "127.0.0.2 · 1280×720 · Main");
    EXPECT_TRUE(wait_until([&] { return world_->cursor_count() == 1; })) << "host-cursor runs for every session";
    EXPECT_FALSE(v->read(200ms)) << "no StreamTargets without telemetry";

    auto control = control_of(ack->token);
    ASSERT_TRUE(control);
    v->close();
    EXPECT_TRUE(log.wait_for("session ended (connection closed)"));
    EXPECT_TRUE(wait_until([&] { return statuses().size() == 2; }));
    EXPECT_EQ(statuses()[1], std::nullopt);
    EXPECT_TRUE(control->stop.load());
    EXPECT_TRUE(wait_until([&] { return target_session() == 0; })) << "the session clears its own target";
    EXPECT_EQ(current(), nullptr);
    EXPECT_EQ(log.count_prefix("session ended"), 1u);
}

// Each case is one session from the same address; the previous one has ended before.
TEST_F(SessionTest, NegotiatedValuesFollowTheHostsRules) {
    struct Case {
        uint16_t fps;
        uint32_t kbps;
        uint8_t flags;
        uint16_t ack_fps;
        uint32_t ack_kbps;
        uint8_t ack_flags;
        std::optional<StreamTargets> targets;
    };
    const Case cases[] = {
        {5, 500, 0, 10, 2'000, 0, std::nullopt},
        {1000, 900'000, 0, 240, 400'000, 0, std::nullopt},
        {60, 150'000, kFlagTelemetry, 60, 150'000, kFlagTelemetry, StreamTargets{0, 60, 100'000, 1}},
        {60, 50'000, kFlagTelemetry, 60, 50'000, kFlagTelemetry, StreamTargets{0, 60, 50'000, 1}},
        {30, 20'000, 0x0F, 30, 20'000, 0x0E, StreamTargets{0, 30, 20'000, 1}},
    };
    start_host();
    size_t audios = 0, clipboards = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("fps {} kbps {} flags {:#x}", c.fps, c.kbps, c.flags));
        auto v = viewer("127.0.0.3");
        Hello hello = test_hello(kPassword);
        hello.fps = c.fps;
        hello.kbps = c.kbps;
        hello.flags = c.flags;
        auto ack = join(*v, hello);
        ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());
        EXPECT_EQ(ack->fps, c.ack_fps);
        EXPECT_EQ(ack->kbps, c.ack_kbps);
        EXPECT_EQ(ack->flags, c.ack_flags);
        auto control = control_of(ack->token);
        ASSERT_TRUE(control);
        EXPECT_EQ(control->fps, c.ack_fps);
        EXPECT_EQ(control->max_bitrate_kbps, c.ack_kbps);
        if (c.targets) {
            auto frame = v->read();
            ASSERT_TRUE(frame);
            ASSERT_EQ(frame->type, msg_type::kStreamTargets);
            EXPECT_EQ(decode_stream_targets(frame->payload), c.targets);
            EXPECT_EQ(control->bitrate_kbps.load(), c.targets->kbps);
        } else {
            EXPECT_FALSE(v->read(100ms));
        }
        if (c.flags & kFlagAudio) ++audios;
        if (c.flags & kFlagClipboard) ++clipboards;
        const std::string started = fmt::format(
            "session started for 127.0.0.3: Main 1280x720@{} {} kbps H.264 via Fake Encoder on Fake GPU audio={} "
            "clipboard={}",
            c.ack_fps, c.ack_kbps, (c.flags & kFlagAudio) != 0, (c.flags & kFlagClipboard) != 0);
        EXPECT_TRUE(log().wait_for(started));
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(world_->mutex);
            return world_->audios.size() == audios && world_->clipboards.size() == clipboards;
        }));
        v->close();
        ASSERT_TRUE(wait_until([&] { return current() == nullptr; }));
    }
}

TEST_F(SessionTest, SecondViewerReplacesTheFirst) {
    start_host();
    auto a = viewer("127.0.0.4");
    Hello hello = test_hello(kPassword);
    hello.flags = kFlagAudio | kFlagClipboard;
    auto ack_a = join(*a, hello);
    ASSERT_TRUE(ack_a) << fmt::format("{:#}", ack_a.error());
    auto control_a = control_of(ack_a->token);
    ASSERT_TRUE(control_a);
    a->send_message(KeyEvent{0x1E, KeyEvent::kDown});
    sync(*a, *control_a);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(world_->mutex);
        return world_->clipboards.size() == 1 && world_->audios.size() == 1 && world_->cursors.size() == 1;
    }));
    const auto injector_a = world_->injector_list().at(0);
    ASSERT_EQ(injector_a.sink->batches().size(), 1u);

    auto b = viewer("127.0.0.5");
    auto ack_b = join(*b, test_hello(kPassword));
    ASSERT_TRUE(ack_b) << fmt::format("{:#}", ack_b.error());

    auto bytes = a->read_until_closed();
    ASSERT_TRUE(bytes) << "the first viewer's connection is shut down";
    EXPECT_EQ(*bytes, (Bytes{0x02, 0x00, 0x00, 0x00, msg_type::kSessionEnd, SessionEnd::kReplaced}));
    const auto log = this->log();
    EXPECT_TRUE(log.wait_for("session ended (replaced by a new connection)"));
    EXPECT_EQ(current()->session_id, ack_b->token);
    EXPECT_EQ(target_session(), ack_b->token);

    // The replaced session's workers end and its input and clipboard are let go.
    EXPECT_TRUE(control_a->stop.load());
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(world_->mutex);
        return world_->pipelines.at(0).ended->load() && world_->cursors.at(0).ended->load() &&
               world_->audios.at(0).ended->load();
    }));
    {
        std::lock_guard lock(world_->mutex);
        EXPECT_TRUE(world_->clipboards.at(0)->closed());
    }
    const auto batches = injector_a.sink->batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], (std::vector<InputEvent>{InputEvent::key(batches[0][0].code, false)}));
    EXPECT_TRUE(wait_until([&] { return injector_a.injector.expired(); }));

    // The first session's own end changes nothing more: one end line, no empty status.
    std::weak_ptr<SessionControl> weak_a = control_a;
    control_a.reset();
    {
        std::lock_guard lock(world_->mutex);
        world_->pipelines.at(0).control.reset();
    }
    EXPECT_TRUE(wait_until([&] { return weak_a.expired(); })) << "the first session thread has finished";
    EXPECT_EQ(log.count_prefix("session ended"), 1u);
    EXPECT_TRUE(wait_until([&] { return statuses().size() >= 2; }));
    EXPECT_EQ(statuses(),
              (std::vector<std::optional<std::string>>{"127.0.0.4 · 1280×720 · Main", "127.0.0.5 · 1280×720 · Main"}));
}

// A session replaced before it has installed its stream target must not install it over
// the newer session's, nor keep its injector.
TEST_F(SessionTest, SessionReplacedDuringItsHandshakeNeverTakesTheTransport) {
    auto gate = std::make_shared<Gate>();
    world_->injector_gates[0] = gate;
    start_host();
    auto a = viewer("127.0.0.6");
    a->send_message(test_hello(kPassword));
    ASSERT_TRUE(wait_until([&] { return gate->arrived(); })) << "the first session is opening its injector";

    auto b = viewer("127.0.0.7");
    auto ack_b = join(*b, test_hello(kPassword));
    ASSERT_TRUE(ack_b) << fmt::format("{:#}", ack_b.error());
    gate->open();

    auto bytes = a->read_until_closed();
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->empty()) << "neither HelloAck nor SessionEnd for a session that never started";
    const auto injectors = world_->injector_list();
    ASSERT_EQ(injectors.size(), 2u);
    EXPECT_TRUE(wait_until([&] { return injectors[0].injector.expired(); }));
    EXPECT_EQ(target_session(), ack_b->token);
    EXPECT_EQ(world_->pipeline_list().size(), 1u) << "the replaced session starts no pipeline";
    EXPECT_EQ(current()->session_id, ack_b->token);
    const auto log = this->log();
    EXPECT_EQ(log.count_prefix("session started for 127.0.0.6"), 0u);
    EXPECT_EQ(log.count_prefix("session ended"), 0u);

    // The newer session still steers the pipeline.
    auto control_b = control_of(ack_b->token);
    ASSERT_TRUE(control_b);
    b->send_message(Visibility{false});
    EXPECT_TRUE(wait_until([&] { return control_b->viewer_minimized.load(); }));
}

TEST_F(SessionTest, SessionReplacedWhileItsPipelineStartsNeverAnswers) {
    auto gate = std::make_shared<Gate>();
    world_->pipeline_gates[0] = gate;
    start_host();
    auto a = viewer("127.0.0.8");
    a->send_message(test_hello(kPassword));
    ASSERT_TRUE(wait_until([&] { return gate->arrived(); }));

    auto b = viewer("127.0.0.9");
    auto ack_b = join(*b, test_hello(kPassword));
    ASSERT_TRUE(ack_b) << fmt::format("{:#}", ack_b.error());
    auto first = world_->pipeline_list().at(0);
    EXPECT_TRUE(first.control->stop.load()) << "the waiting pipeline is told to stop";
    gate->open();  // and it answers as if its encoder had opened

    auto bytes = a->read_until_closed();
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->empty());
    EXPECT_TRUE(wait_until([&] { return first.ended->load(); }));
    std::weak_ptr<SessionControl> weak_a = first.control;
    {
        std::lock_guard lock(world_->mutex);
        world_->pipelines.at(0).control.reset();
    }
    first = {};
    EXPECT_TRUE(wait_until([&] { return weak_a.expired(); })) << "the first session thread has finished";
    EXPECT_TRUE(wait_until([&] { return !statuses().empty(); }));
    EXPECT_EQ(target_session(), ack_b->token);
    EXPECT_TRUE(wait_until([&] { return world_->cursor_count() == 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(world_->cursor_count(), 1u) << "workers only for the newer session";
    EXPECT_EQ(log().count_prefix("session started for 127.0.0.8"), 0u);
    EXPECT_EQ(statuses(), (std::vector<std::optional<std::string>>{"127.0.0.9 · 1280×720 · Main"}));
}

TEST_F(SessionTest, WrongPasswordsAreRejectedAndThrottledPerAddress) {
    start_host();
    // A running session is not disturbed by the rejected viewers.
    auto running = viewer("127.0.0.10");
    auto ack = join(*running, test_hello(kPassword));
    ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());

    auto attempt = [&](const char* from, std::string password) {
        auto v = viewer(from);
        v->send_message(test_hello(std::move(password)));
        return v->read_until_closed();
    };
    auto new_sleeps = [&, seen = size_t{0}]() mutable {
        const auto all = clock_->sleeps();
        std::vector<uint64_t> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
        seen = all.size();
        return fresh;
    };
    using Sleeps = std::vector<uint64_t>;

    // Three wrong passwords are answered at once; from the fourth on, every Hello of the
    // address waits, 1 s doubling up to 8 s, well inside a viewer's 15 s HelloAck wait.
    const Sleeps expected_waits[] = {{},          {},          {},          {1'000'000}, {2'000'000}, {4'000'000},
                                     {8'000'000}, {8'000'000}, {8'000'000}, {8'000'000}, {8'000'000}};
    for (size_t i = 0; i < std::size(expected_waits); ++i) {
        SCOPED_TRACE(fmt::format("wrong password {}", i + 1));
        EXPECT_EQ(attempt("127.0.0.11", "999999"), reject_bytes(kStatusWrongPassword));
        EXPECT_EQ(new_sleeps(), expected_waits[i]);
    }
    // The right password waits as well, then gets in.
    {
        auto v = viewer("127.0.0.11");
        auto late = join(*v, test_hello(kPassword));
        EXPECT_TRUE(late) << fmt::format("{:#}", late.error());
        EXPECT_EQ(new_sleeps(), Sleeps{8'000'000});
        auto end = running->read_until_closed();
        ASSERT_TRUE(end);
        EXPECT_EQ(end->size(), 6u) << "SessionEnd for the viewer it replaced";
    }
    // Another address starts with a clean record.
    EXPECT_EQ(attempt("127.0.0.12", "999999"), reject_bytes(kStatusWrongPassword));
    EXPECT_EQ(new_sleeps(), Sleeps{});
    // A minute without a wrong password lifts the penalty.
    clock_->advance_us(60'000'000);
    EXPECT_EQ(attempt("127.0.0.11", "999999"), reject_bytes(kStatusWrongPassword));
    EXPECT_EQ(new_sleeps(), Sleeps{});

    const auto log = this->log();
    EXPECT_TRUE(log.wait_for("wrong password from 127.0.0.11"));
    EXPECT_EQ(log.count("wrong password from 127.0.0.11"), std::size(expected_waits) + 1);
    EXPECT_EQ(log.text().find("999999"), std::string::npos) << "no password is logged";
    EXPECT_EQ(log.text().find(kPassword), std::string::npos) << "no password is logged";
}

TEST_F(SessionTest, OnlyWrongPasswordsCountTowardsTheThrottle) {
    start_host();
    auto attempt = [&](const Bytes& frame) {
        auto v = viewer("127.0.0.13");
        v->send_raw(frame);
        return v->read_until_closed();
    };
    Hello old = test_hello("999999");
    old.version = 1;
    auto old_frame = encode_frame(old);
    ASSERT_TRUE(old_frame);
    const Bytes malformed = {0x03, 0x00, 0x00, 0x00, msg_type::kHello, 0x02, 0x00};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(attempt(*old_frame), reject_bytes(kStatusVersionMismatch));
        EXPECT_EQ(attempt(malformed), Bytes{});
    }
    auto wrong = encode_frame(test_hello("999999"));
    ASSERT_TRUE(wrong);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt(*wrong), reject_bytes(kStatusWrongPassword));
    EXPECT_TRUE(clock_->sleeps().empty());
    EXPECT_EQ(attempt(*wrong), reject_bytes(kStatusWrongPassword));
    EXPECT_EQ(clock_->sleeps(), std::vector<uint64_t>{1'000'000});
}

TEST_F(SessionTest, VersionMismatchGetsStatus2) {
    start_host();
    auto v = viewer("127.0.0.14");
    Hello hello = test_hello(kPassword);
    hello.version = 1;
    v->send_message(hello);
    EXPECT_EQ(v->read_until_closed(), reject_bytes(kStatusVersionMismatch));
    EXPECT_TRUE(log().wait_for("client protocol v1, host v2: rejected"));
    EXPECT_EQ(current(), nullptr);
}

TEST_F(SessionTest, RequestedDisplayIsPickedOrFallsBack) {
    struct Case {
        uint32_t requested;
        uint32_t chosen;
        const char* name;
    };
    const Case cases[] = {{0, 0, "Left"}, {1, 1, "Main"}, {7, 1, "Main"}};
    start_host();
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("display {}", c.requested));
        auto v = viewer("127.0.0.15");
        Hello hello = test_hello(kPassword);
        hello.display_id = c.requested;
        hello.width = 0;
        hello.height = 0;
        auto ack = join(*v, hello);
        ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());
        EXPECT_EQ(ack->display_id, c.chosen);
        const auto pipelines = world_->pipeline_list();
        EXPECT_EQ(pipelines.back().display.name, c.name);
        EXPECT_EQ(world_->injector_list().back().display.id, c.chosen) << "input goes to the chosen display";
        v->close();
        ASSERT_TRUE(wait_until([&] { return current() == nullptr; }));
    }
}

TEST_F(SessionTest, StartFailuresAnswerStatus3WithoutASession) {
    struct Case {
        const char* name;
        std::function<void(FakeWorld&)> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"no display", [](FakeWorld& w) { w.displays.clear(); }, "no display to capture"},
        {"pipeline error",
         [](FakeWorld& w) {
             w.answer = [](const PipelineInputs&) -> Result<PipelineReady> {
                 return fail(Error("no encoder").context("open encoder"));
             };
         },
         "failed to start: open encoder: no encoder"},
        {"video thread died", [](FakeWorld& w) { w.video_present = false; }, "failed to start: video thread died"},
    };
    start_host();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(world_->mutex);
            c.arrange(*world_);
        }
        auto v = viewer("127.0.0.16");
        v->send_message(test_hello(kPassword));
        EXPECT_EQ(v->read_until_closed(), reject_bytes(kStatusStartFailed));
        EXPECT_TRUE(log().wait_for(c.line));
        EXPECT_TRUE(wait_until([&] { return current() == nullptr; }));
        EXPECT_EQ(target_session(), 0u);
        std::lock_guard lock(world_->mutex);
        world_->displays = {fake_display("Main", 1, 0, 1920, 1080, true)};
        world_->answer = nullptr;
        world_->video_present = true;
    }
    EXPECT_EQ(log().count_prefix("session ended"), 0u);
    EXPECT_EQ(world_->cursor_count(), 0u);
}

TEST_F(SessionTest, ControlMessagesReachTheirHandlers) {
    start_host();
    auto v = viewer("127.0.0.17");
    Hello hello = test_hello(kPassword);
    hello.flags = kFlagClipboard;
    auto ack = join(*v, hello);
    ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());
    auto control = control_of(ack->token);
    ASSERT_TRUE(control);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(world_->mutex);
        return world_->clipboards.size() == 1;
    }));
    const auto session_input = world_->injector_list().at(0);

    // What the injector must be told, replayed on a reference injector for the same display.
    auto reference_sink = std::make_shared<FakeInputSink>(std::nullopt);
    InputInjector reference(session_input.display, reference_sink);

    v->send_message(KeyEvent{0x1E, KeyEvent::kDown});
    reference.inject_key(0x1E, true);
    v->send_message(KeyEvent{0x1E, KeyEvent::kDown | KeyEvent::kRepeat});  // a repeat is a further down
    reference.inject_key(0x1E, true);
    v->send_message(KeyEvent{0x1E, 0});
    reference.inject_key(0x1E, false);
    v->send_message(KeyEvent{0xE048, KeyEvent::kDown});
    reference.inject_key(0xE048, true);
    v->send_message(MouseButton{MouseButton::kLeft, MouseButton::kDown, 0, 0});
    reference.inject_button(0, true, false, 0, 0);
    v->send_message(MouseButton{7, MouseButton::kDown, 100, 100});  // no such button
    v->send_message(MouseButton{MouseButton::kRight, MouseButton::kDown | MouseButton::kNoMove, 0, 0});
    reference.inject_button(1, true, true, 0, 0);
    v->send_message(MouseWheel{120, -120});
    reference.inject_wheel(120, -120);
    v->send_message(ReleaseAll{});
    reference.release_held_keys();
    // Too short, or of a type the host does not take: ignored.
    v->send(msg_type::kKeyEvent, Bytes{0x1E});
    v->send(msg_type::kMouseWheel, Bytes{0x78, 0x00, 0x88});
    v->send(msg_type::kHelloAck, Bytes{0x00});
    v->send(99, Bytes{0x01, 0x02});
    v->send_message(KeyframeRequest{});
    v->send_message(ClipboardText{"héllo\nwörld"});
    v->send(msg_type::kClipboardText, Bytes{0x01, 'a'});   // not plain text
    v->send(msg_type::kClipboardText, Bytes{0x00, 0xFF});  // not UTF-8
    v->send_message(ClipboardText{""});
    v->send_message(Visibility{false});
    sync(*v, *control);

    EXPECT_EQ(session_input.sink->batches(), reference_sink->batches());
    EXPECT_TRUE(control->keyframe_wanted.load());
    EXPECT_TRUE(control->viewer_minimized.load());
    {
        std::lock_guard lock(world_->mutex);
        EXPECT_EQ(world_->clipboards.at(0)->texts(), (std::vector<std::string>{"héllo\nwörld", ""}));
    }

    control->resize_pending.store(false);
    v->send_message(Visibility{true});
    v->send_message(Viewport{0, 0});
    ASSERT_TRUE(wait_until([&] { return control->resize_pending.load(); }));
    EXPECT_EQ(control->viewport(), (ViewportState{true, 0, 0})) << "stored unchecked";
    EXPECT_FALSE(control->viewer_minimized.load());

    // Pointer datagrams from the viewer's address reach the same injector through the
    // transport's callables.
    Socket media(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.17", &local.sin_addr);
    ASSERT_EQ(::bind(media.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local), 0);
    sockaddr_in to = ipv4_endpoint(INADDR_LOOPBACK, ack->udp_port);
    const Bytes move = encode_mouse_move(ack->token, MouseMove{1, 65535, 32768});
    const size_t before = session_input.sink->batches().size();
    ASSERT_EQ(::sendto(media.fd(), move.data(), move.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(move.size()));
    ASSERT_TRUE(wait_until([&] { return session_input.sink->batches().size() == before + 1; }));
    reference.inject_absolute_move(65535, 32768);
    EXPECT_EQ(session_input.sink->batches().back(), reference_sink->batches().back());
}

TEST_F(SessionTest, KeyframeRequestsAreHonouredAtMostOncePer400ms) {
    start_host();
    auto v = viewer("127.0.0.18");
    auto ack = join(*v, test_hello(kPassword));
    ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());
    auto control = control_of(ack->token);
    ASSERT_TRUE(control);

    struct Step {
        uint64_t advance_us;
        bool honoured;
    };
    // From the first request: at 0 (always), 100 ms, 399.999 ms, 450 ms, 849.999 ms, 850 ms.
    const Step steps[] = {{0, true}, {100'000, false}, {299'999, false}, {50'001, true}, {399'999, false}, {1, true}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(fmt::format("request {}", i + 1));
        clock_->advance_us(steps[i].advance_us);
        v->send_message(KeyframeRequest{});
        sync(*v, *control);
        EXPECT_EQ(control->keyframe_wanted.exchange(false), steps[i].honoured);
    }
}

TEST(SessionControlTest, ConcurrentKeyframeRequestsAreHonouredOnce) {
    StepClock clock;
    SessionControl control(Socket{}, SessionControl::Params{}, clock);
    std::atomic<int> honoured{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                control.on_keyframe_request();
                if (control.keyframe_wanted.exchange(false)) ++honoured;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(honoured.load(), 1);
}

// A connected loopback TCP pair with small buffers: the host's end and the viewer's.
std::pair<Socket, Socket> small_tcp_pair() {
    const int small = 4096;
    Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener.fd(), 1), 0);
    EXPECT_EQ(::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Socket viewer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(viewer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_EQ(::connect(viewer.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    Socket host(::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    ::setsockopt(host.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    return {std::move(host), std::move(viewer)};
}

// A viewer that stops reading leaves a control write blocked with the socket mutex held;
// the session's end (a replacement, the host user's disconnect) must not wait behind it.
TEST(SessionControlTest, EndIsNotHeldUpByAWriteToAViewerThatStoppedReading) {
    auto [host_end, viewer_end] = small_tcp_pair();
    ASSERT_TRUE(host_end && viewer_end);
    const int host_fd = host_end.fd();
    auto control = std::make_shared<SessionControl>(std::move(host_end), SessionControl::Params{}, system_time());
    HostSession session(control, nullptr, 7, std::make_shared<std::mutex>());
    session.started.store(true);

    std::atomic<bool> writer_done{false};
    std::thread writer([&] {
        const Bytes shape(64 * 1024, 0xAB);
        while (control->send_control_message(msg_type::kCursorShape, shape)) {
        }
        writer_done.store(true);
    });
    // Once the connection takes no more bytes, the writer sits in its write.
    const bool full = wait_until([&] {
        pollfd p{host_fd, POLLOUT, 0};
        return ::poll(&p, 1, 0) == 0;
    });

    std::atomic<bool> ended{false};
    std::thread ender([&] {
        end_session(session, kReasonReplaced, SessionEnd::kReplaced);
        ended.store(true);
    });
    const bool ended_in_time = wait_until([&] { return ended.load(); }, 30s);
    if (!ended_in_time) viewer_end.reset();  // lets the stuck write fail, so the threads end
    ender.join();
    writer.join();
    EXPECT_TRUE(full) << "the connection never filled up";
    EXPECT_TRUE(ended_in_time) << "end_session waited behind the stuck write";
    EXPECT_TRUE(writer_done.load());
    EXPECT_FALSE(control->send_control_message(msg_type::kCursorShape, Bytes{1})) << "later writes fail";
}

TEST_F(SessionTest, HandshakesInProgressAreCapped) {
    params_.hello_timeout_us = 120'000'000;  // the idle connections outlast the test
    start_host();
    // Connections that never send their Hello keep their handshake open.
    std::vector<std::unique_ptr<TestViewer>> idle;
    auto open_idle = [&](const char* from) {
        auto v = viewer(from);
        idle.push_back(std::move(v));
    };
    for (int i = 0; i < 4; ++i) open_idle("127.0.0.20");
    auto fifth = viewer("127.0.0.20");
    EXPECT_TRUE(fifth->closed_by_host(5s)) << "a fifth handshake from one address is closed at once";
    for (const char* from : {"127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
        for (int i = 0; i < 4; ++i) open_idle(from);
    }
    ASSERT_TRUE(wait_until([&] { return host_->handshakes->in_progress() == 16; }));

    // With every slot taken, a viewer from another address still gets in: the oldest
    // handshake of the address holding the most slots gives way.
    auto seventeenth = viewer("127.0.0.24");
    auto first_ack = join(*seventeenth, test_hello(kPassword));
    EXPECT_TRUE(first_ack) << fmt::format("{:#}", first_ack.error());
    EXPECT_TRUE(idle.front()->closed_by_host(5s)) << "the oldest of the first address gave way";
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closed_by_host(0ms)) << i << " " << idle[i]->from();
    EXPECT_EQ(host_->handshakes->in_progress(), 15u);
    // An address takes no slot from one that holds only one more than itself.
    open_idle("127.0.0.24");
    ASSERT_TRUE(wait_until([&] { return host_->handshakes->in_progress() == 16; }));
    auto crowding = viewer("127.0.0.20");
    EXPECT_TRUE(crowding->closed_by_host(5s)) << "3 slots against at most 4: closed at once";
    for (size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(idle[i]->closed_by_host(0ms)) << i << " " << idle[i]->from();

    // A finished handshake frees its place.
    idle[1]->close();
    ASSERT_TRUE(wait_until([&] { return host_->handshakes->in_progress() == 15; }));
    auto newcomer = viewer("127.0.0.25");
    auto ack = join(*newcomer, test_hello(kPassword));
    EXPECT_TRUE(ack) << fmt::format("{:#}", ack.error());
    EXPECT_EQ(host_->handshakes->in_progress(), 15u) << "an accepted password ends the handshake's count";
}

// Brings 127.0.0.x to the point where its next Hello waits on the throttle.
class ThrottledSessionTest : public SessionTest {
protected:
    void throttle(const char* from) {
        for (uint32_t i = 0; i < PasswordThrottle::kFreeAttempts; ++i) {
            auto v = viewer(from);
            v->send_message(test_hello("999999"));
            ASSERT_EQ(v->read_until_closed(), reject_bytes(kStatusWrongPassword));
        }
        ASSERT_TRUE(clock_->sleeps().empty());
    }
};

// A viewer that gives up during the throttle's wait leaves the running session alone:
// the host starts nothing on a connection its viewer has closed.
TEST_F(ThrottledSessionTest, ViewerThatLeftDuringTheWaitStartsNoSession) {
    start_host();
    auto running = viewer("127.0.0.30");
    auto ack = join(*running, test_hello(kPassword));
    ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());
    throttle("127.0.0.31");

    auto gate = std::make_shared<Gate>();
    clock_->hold_next_sleep(gate);
    auto late = viewer("127.0.0.31");
    late->send_message(test_hello(kPassword));
    ASSERT_TRUE(wait_until([&] { return gate->arrived(); }));
    late->close();
    // Loopback delivers the close at once; the pause only covers a slow scheduler.
    std::this_thread::sleep_for(50ms);
    gate->open();

    EXPECT_TRUE(wait_until([&] { return host_->handshakes->in_progress() == 0 && host_->handshakes->waiting() == 0; }));
    EXPECT_TRUE(log().wait_for_prefix("TCP connection from 127.0.0.31:", 1s));
    EXPECT_FALSE(running->closed_by_host(300ms)) << "the running viewer was not replaced";
    EXPECT_EQ(current() ? current()->session_id : 0u, ack->token);
    EXPECT_EQ(log().count_prefix("session started for 127.0.0.31"), 0u);
    EXPECT_EQ(world_->pipeline_list().size(), 1u);
}

// A wait that overran (the host was suspended, or its clock jumped) leaves the viewer
// given up: past the start deadline the handshake ends without a session.
TEST_F(ThrottledSessionTest, HandshakePastItsDeadlineStartsNoSession) {
    start_host();
    auto running = viewer("127.0.0.32");
    auto ack = join(*running, test_hello(kPassword));
    ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());
    throttle("127.0.0.33");

    clock_->set_oversleep_us(kSessionStartDeadlineUs);
    auto late = viewer("127.0.0.33");
    late->send_message(test_hello(kPassword));
    EXPECT_EQ(late->read_until_closed(), Bytes{}) << "closed without an answer";
    EXPECT_FALSE(running->closed_by_host(300ms)) << "the running viewer was not replaced";
    EXPECT_EQ(current() ? current()->session_id : 0u, ack->token);
    EXPECT_EQ(world_->pipeline_list().size(), 1u);

    // Within its deadline the same viewer gets in after its wait.
    clock_->set_oversleep_us(0);
    auto again = viewer("127.0.0.33");
    auto second = join(*again, test_hello(kPassword));
    EXPECT_TRUE(second) << fmt::format("{:#}", second.error());
}

// Four addresses keep four handshakes each open (silent connections, or wrong passwords
// that wait on the throttle) and reopen each as soon as it closes; a viewer from a fifth
// address still gets in.
TEST_F(SessionTest, FloodOfHandshakesLeavesRoomForAnotherViewer) {
    params_.time = nullptr;  // the throttle waits in real time, as the flood sees it
    params_.hello_timeout_us = 1'000'000;
    start_host();
    struct Case {
        const char* name;
        bool wrong_password[4];  // per connection of an address; false: silent
    };
    const Case cases[] = {
        {"silent connections", {false, false, false, false}},
        {"silent connections and wrong passwords", {false, true, false, true}},
    };
    constexpr int kAttempts = 20;
    constexpr int kMaxConnectionsPerFlooder = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        std::atomic<int> flood_connections{0};
        std::vector<std::thread> flooders;
        for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
            for (bool wrong : c.wrong_password) {
                flooders.emplace_back([&, from, wrong] {
                    for (int n = 0; n < kMaxConnectionsPerFlooder && !stop.load(); ++n) {
                        auto v = TestViewer::connect(host_->port, from);
                        if (!v) {
                            std::this_thread::sleep_for(5ms);
                            continue;
                        }
                        ++flood_connections;
                        if (wrong) {
                            auto frame = encode_frame(test_hello("999999"));
                            if (!frame || !send_all(v->fd(), *frame)) continue;
                        }
                        while (!stop.load() && !v->closed_by_host(50ms)) {
                        }
                        std::this_thread::sleep_for(5ms);  // bounds the rate of a host that closes at once
                    }
                });
            }
        }
        ASSERT_TRUE(wait_until([&] { return host_->handshakes->in_progress() >= 8; }, 5s));

        int got_in = 0;
        for (int i = 0; i < kAttempts; ++i) {
            auto v = TestViewer::connect(host_->port, "127.0.0.1");
            if (!v) continue;
            v->send_message(test_hello(kPassword));
            if (v->read_hello_ack()) ++got_in;
            std::this_thread::sleep_for(100ms);
        }
        stop.store(true);
        for (auto& t : flooders) t.join();
        std::cout << "flood of " << c.name << ": " << got_in << " of " << kAttempts << " attempts got in ("
                  << flood_connections.load() << " flood connections)\n";
        EXPECT_GE(got_in, 19);
        // The throttle's last waits end before the next case, so they cannot fill its places.
        ASSERT_TRUE(wait_until(
            [&] {
                return current() == nullptr && host_->handshakes->in_progress() == 0 &&
                       host_->handshakes->waiting() == 0;
            },
            15s));
    }
}

// One silent connection from each of 16 or 32 addresses, reopened as soon as the host
// closes it, some addresses adding wrong passwords; the host keeps its usual Hello
// timeout. Once the flood holds the table past the Hello's grace, a viewer from another
// address gets in.
TEST_F(SessionTest, SilentConnectionsFromManyAddressesLeaveRoomForAnotherViewer) {
    params_.time = nullptr;  // the grace and the throttle run in real time, as the flood sees them
    start_host();
    struct Case {
        const char* name;
        uint32_t addresses;  // 127.0.0.2 on
        bool wrong_passwords;
    };
    const Case cases[] = {
        {"16 addresses, silent", 16, false},
        {"32 addresses, silent", 32, false},
        {"16 addresses, silent and wrong passwords", 16, true},
        {"32 addresses, silent and wrong passwords", 32, true},
    };
    constexpr int kAttempts = 20;
    constexpr int kMaxConnectionsPerFlooder = 400;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop{false};
        std::atomic<int> flood_connections{0};
        std::atomic<uint32_t> silent_closed{0};  // addresses whose silent connection the host closed
        std::vector<std::thread> flooders;
        for (uint32_t a = 0; a < c.addresses; ++a) {
            const std::string from = fmt::format("127.0.0.{}", 2 + a);
            for (const bool wrong : {false, true}) {
                if (wrong && !c.wrong_passwords) continue;
                flooders.emplace_back([&, from, wrong] {
                    bool closed_once = false;
                    for (int n = 0; n < kMaxConnectionsPerFlooder && !stop.load(); ++n) {
                        auto v = TestViewer::connect(host_->port, from.c_str());
                        if (!v) {
                            std::this_thread::sleep_for(5ms);
                            continue;
                        }
                        ++flood_connections;
                        if (wrong) {
                            auto frame = encode_frame(test_hello("999999"));
                            if (!frame || !send_all(v->fd(), *frame)) continue;
                        }
                        while (!stop.load() && !v->closed_by_host(50ms)) {
                        }
                        if (!wrong && !stop.load() && !std::exchange(closed_once, true)) ++silent_closed;
                        std::this_thread::sleep_for(5ms);  // bounds the rate of a host that closes at once
                    }
                });
            }
        }
        // The flood has set in once it has held the table past the grace, or once each of
        // its addresses has been closed and has reopened.
        ASSERT_TRUE(wait_until(
            [&] {
                const uint32_t held = host_->handshakes->in_progress();
                return (held == HandshakeLimiter::kMaxTotal && host_->handshakes->overdue() == held) ||
                       silent_closed.load() == c.addresses;
            },
            15s));

        int got_in = 0;
        for (int i = 0; i < kAttempts; ++i) {
            auto v = TestViewer::connect(host_->port, "127.0.0.1");
            if (!v) continue;
            v->send_message(test_hello(kPassword));
            if (v->read_hello_ack()) ++got_in;
            std::this_thread::sleep_for(100ms);
        }
        stop.store(true);
        for (auto& t : flooders) t.join();
        std::cout << "flood of " << c.name << ": " << got_in << " of " << kAttempts << " attempts got in ("
                  << flood_connections.load() << " flood connections)\n";
        EXPECT_GE(got_in, 19);
        ASSERT_TRUE(wait_until(
            [&] {
                return current() == nullptr && host_->handshakes->in_progress() == 0 &&
                       host_->handshakes->waiting() == 0;
            },
            15s));
    }
}

TEST_F(SessionTest, SilentCloses) {
    params_.hello_timeout_us = 300'000;
    start_host();
    struct Case {
        const char* name;
        Bytes sent;
    };
    auto key = encode_frame(KeyEvent{0x1E, 1});
    ASSERT_TRUE(key);
    Hello hello = test_hello(kPassword);
    auto full = encode_frame(hello);
    ASSERT_TRUE(full);
    Bytes cut(full->begin(), full->end() - 2);  // the password's last bytes missing
    cut[0] = static_cast<uint8_t>(cut.size() - 4);
    const Case cases[] = {
        {"nothing within the timeout", {}},
        {"half a frame within the timeout", {0x20, 0x00, 0x00, 0x00, 0x01}},
        {"first frame not Hello", *key},
        {"Hello shorter than its password", cut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = viewer("127.0.0.26");
        if (!c.sent.empty()) v->send_raw(c.sent);
        EXPECT_EQ(v->read_until_closed(5s), Bytes{});
    }
    EXPECT_EQ(current(), nullptr);
}

// The Hello's time limit holds for the whole frame: a viewer that keeps sending one byte
// at a time cannot keep its handshake open.
TEST_F(SessionTest, TricklingViewerIsClosedAtTheHelloDeadline) {
    params_.hello_timeout_us = 300'000;
    start_host();
    auto v = viewer("127.0.0.29");
    const Bytes header = {0xFF, 0x00, 0x00, 0x00, msg_type::kHello};
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < 60 && !closed; ++i) {  // at most 3 s of trickling
        const uint8_t byte = header[std::min<size_t>(static_cast<size_t>(i), header.size() - 1)];
        if (::send(v->fd(), &byte, 1, MSG_NOSIGNAL) != 1) break;
        closed = v->closed_by_host(50ms);
    }
    EXPECT_TRUE(closed || v->closed_by_host(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(SessionTest, DisconnectOnTheHostEndsTheSessionOnce) {
    start_host();
    auto v = viewer("127.0.0.27");
    auto ack = join(*v, test_hello(kPassword));
    ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());
    disconnect_viewer(*host_);
    EXPECT_EQ(v->read_until_closed(),
              (Bytes{0x02, 0x00, 0x00, 0x00, msg_type::kSessionEnd, SessionEnd::kDisconnectedOnHost}));
    const auto log = this->log();
    EXPECT_TRUE(log.wait_for("session ended (disconnected on the host)"));
    EXPECT_TRUE(wait_until([&] { return current() == nullptr; }));
    EXPECT_EQ(log.count_prefix("session ended"), 1u) << "the session's own end adds no second line";
    EXPECT_EQ(target_session(), 0u);
}

TEST_F(SessionTest, InjectorThatCannotOpenLeavesTheSessionWithoutInput) {
    params_.workers.open_injector = [](const HostDisplay&) -> Result<std::shared_ptr<InputInjector>> {
        return fail(Error("cannot open display").context("XTest"));
    };
    start_host();
    auto v = viewer("127.0.0.28");
    auto ack = join(*v, test_hello(kPassword));
    ASSERT_TRUE(ack) << fmt::format("{:#}", ack.error());
    EXPECT_TRUE(log().wait_for("input injection unavailable: XTest: cannot open display"));
    auto control = control_of(ack->token);
    ASSERT_TRUE(control);
    v->send_message(KeyEvent{0x1E, KeyEvent::kDown});
    v->send_message(KeyframeRequest{});
    sync(*v, *control);
    EXPECT_TRUE(control->keyframe_wanted.load()) << "the session runs on";
}

TEST(SessionRules, ClampsRaiseToTheFloorsThenLowerToTheLimits) {
    EXPECT_EQ(clamp_fps(5, 240), 10u);
    EXPECT_EQ(clamp_fps(1000, 240), 240u);
    EXPECT_EQ(clamp_fps(60, 240), 60u);
    EXPECT_EQ(clamp_fps(60, 5), 5u) << "a limit below the floor wins";
    EXPECT_EQ(clamp_kbps(500, 400'000), 2'000u);
    EXPECT_EQ(clamp_kbps(900'000, 400'000), 400'000u);
}

TEST(SessionRules, TokensAreNeverZero) {
    for (uint64_t t = 0; t < 20'000; ++t) EXPECT_NE(draw_session_token(t), 0u);
}

TEST(PasswordThrottleTest, PenaltyGrowsFromTheFourthAndLapsesAfterAMinute) {
    PasswordThrottle throttle;
    const uint32_t a = 0x0A000001, b = 0x0A000002;
    uint64_t now = 5'000'000;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(throttle.delay_us(a, now), 0u);
        throttle.record_wrong(a, now);
    }
    const uint64_t waits[] = {1'000'000, 2'000'000, 4'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000};
    for (uint64_t wait : waits) {
        EXPECT_EQ(throttle.delay_us(a, now), wait);
        throttle.record_wrong(a, now);
        now += 1'000;
    }
    const uint64_t last = now - 1'000;
    EXPECT_EQ(throttle.delay_us(b, now), 0u);
    EXPECT_EQ(throttle.delay_us(a, last + 59'999'999), 8'000'000u);
    EXPECT_EQ(throttle.delay_us(a, last + 60'000'000), 0u);
    throttle.record_wrong(a, last + 60'000'000);
    EXPECT_EQ(throttle.delay_us(a, last + 60'000'000), 0u) << "the count starts again";
}

}  // namespace
