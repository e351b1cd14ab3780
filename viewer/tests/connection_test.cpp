// The session window's connection rules: attaching, re-applying settings,
// falling back to the last good ones, reconnect endings and the viewport, with a
// fake view, a fake connector over scripted hosts and a manual clock.
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <variant>

#include <gtest/gtest.h>

#include "core/protocol/messages.h"
#include "core/tests/support/scripted_host.h"
#include "viewer/session/connection.h"

using namespace vesko;
using namespace std::chrono_literals;
using vesko::testing::HostScript;
using vesko::testing::ScriptedHost;

namespace {

class FakeView final : public ViewSurface {
public:
    std::pair<int32_t, int32_t> video_client_size() const override { return size; }
    void set_clipboard_listening(bool listen) override { listening = listen; }
    uint32_t clipboard_sequence() const override { return sequence; }
    void update_title() override { ++titles; }
    void layout_overlays() override {}
    void update_cursor() override { ++cursors; }
    void destroy_view() override { ++destroyed; }
    std::optional<uint32_t> write_clipboard_text(std::string_view text) override {
        written.emplace_back(text);
        return ++sequence;
    }

    std::pair<int32_t, int32_t> size{1280, 720};
    bool listening = false;
    uint32_t sequence = 5;
    int titles = 0;
    int destroyed = 0;
    int cursors = 0;
    std::vector<std::string> written;
};

// Sleeping moves the clock; a test may have the n-th sleep raise the stop byte.
class TestTime final : public TimeSource {
public:
    uint64_t now_us() override { return now.load(); }
    void sleep_us(uint64_t us) override {
        now.fetch_add(us);
        if (++sleeps == stop_at_sleep && shared) shared->stop.store(1);
    }
    std::atomic<uint64_t> now{10'000'000};
    std::atomic<int> sleeps{0};
    int stop_at_sleep = -1;
    std::shared_ptr<ViewerShared> shared;
};

struct Accept {
    HostScript script;
};
// An error text, a system error, or a scripted host that accepts.
using Answer = std::variant<std::string, Error, Accept>;

class Connections : public ::testing::Test {
protected:
    void SetUp() override {
        shared_ = std::make_shared<ViewerShared>(false);
        auto [tx, rx] = make_channel<RenderStream>();
        render_rx_ = std::move(rx);
        shared_->mailbox.open([this](ViewPost post) {
            std::lock_guard lock(mutex_);
            posts_.push_back(post);
            posted_.notify_all();
        });
        SessionParams params;
        params.host = "127.0.0.1";
        params.password = "123456";
        params.settings.fps = 60;
        params.settings.resolution = Resolution::R1080;
        window_ = std::make_unique<SessionWindowState>(SessionHandles{}, shared_, std::move(tx), params, view_);
        time_ = std::make_shared<TestTime>();
        time_->shared = shared_;
        window_->time = time_;
        window_->connector = [this](std::string_view, uint16_t, const StreamParams& stream) -> Result<ViewerSession> {
            Answer answer;
            {
                std::lock_guard lock(mutex_);
                asked_.push_back(stream);
                if (before_connect_) before_connect_();
                if (answers_.empty()) return fail("no answer scripted");
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
            if (auto* text = std::get_if<std::string>(&answer)) return fail(*text);
            if (auto* error = std::get_if<Error>(&answer)) return fail(*error);
            return connect_to(std::get<Accept>(answer).script);
        };
    }
    void TearDown() override {
        shared_->stop.store(1);
        window_.reset();
        shared_->mailbox.close();
    }

    Result<ViewerSession> connect_to(const HostScript& script) {
        auto host = ScriptedHost::start(script);
        if (!host) return fail(host.error());
        const uint16_t port = (*host)->port();
        {
            std::lock_guard lock(mutex_);
            hosts_.push_back(std::move(*host));
        }
        StreamParams stream;
        {
            std::lock_guard lock(mutex_);
            stream = asked_.empty() ? StreamParams{} : asked_.back();
        }
        return connect_session("127.0.0.1", port, stream);
    }
    ScriptedHost& host(size_t i) {
        std::lock_guard lock(mutex_);
        return *hosts_.at(i);
    }
    size_t calls() {
        std::lock_guard lock(mutex_);
        return asked_.size();
    }
    void script(std::vector<Answer> answers) {
        std::lock_guard lock(mutex_);
        for (auto& a : answers) answers_.push_back(std::move(a));
    }

    // The window as the runner leaves it: the first connection attached as generation 1.
    void attach_first(HostScript script = {}) {
        auto session = connect_to(script);
        ASSERT_TRUE(session) << session.error().full();
        install_session(*window_, std::move(*session), 1);
    }

    // Waits for the connect thread's post and runs the view's answer to it.
    void deliver_connect_result() {
        std::unique_lock lock(mutex_);
        const bool got = posted_.wait_for(lock, 10s, [&] {
            return std::any_of(posts_.begin(), posts_.end(),
                               [](const ViewPost& p) { return p.message == ViewMessage::ConnectResult; });
        });
        ASSERT_TRUE(got) << "no connect result was posted";
        auto it = std::find_if(posts_.begin(), posts_.end(),
                               [](const ViewPost& p) { return p.message == ViewMessage::ConnectResult; });
        posts_.erase(it);
        lock.unlock();
        on_connect_result(*window_);
    }

    std::optional<std::string> status() const {
        if (!window_->status) return std::nullopt;
        return window_->status->text;
    }

    // The control frames of one type the viewer sent to a host within a short wait.
    static int frames_of_type(ScriptedHost& h, uint8_t type, std::chrono::milliseconds wait = 300ms) {
        int n = 0;
        while (auto f = h.next_frame(wait)) n += f->type == type ? 1 : 0;
        return n;
    }

    FakeView view_;
    std::shared_ptr<ViewerShared> shared_;
    Receiver<RenderStream> render_rx_;
    std::unique_ptr<SessionWindowState> window_;
    std::shared_ptr<TestTime> time_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable posted_;
    std::deque<ViewPost> posts_;
    std::deque<Answer> answers_;
    std::vector<StreamParams> asked_;
    std::vector<std::unique_ptr<ScriptedHost>> hosts_;
    std::function<void()> before_connect_;
};

}  // namespace

TEST_F(Connections, ApplySucceedsClosingTheOldConnectionFirstAndClearingTheStatus) {
    attach_first();
    ASSERT_TRUE(window_->attached);
    EXPECT_EQ(window_->attached->generation, 1u);
    EXPECT_TRUE(render_rx_.try_recv().has_value());  // the first stream went to "render"
    bool old_gone_before_hello = false;
    before_connect_ = [&] { old_gone_before_hello = hosts_.at(0)->wait_viewer_gone(2s); };
    script({Accept{}});

    window_->params.settings.fps = 30;
    apply_changed_params(*window_);
    EXPECT_FALSE(window_->attached);
    EXPECT_TRUE(window_->connecting);
    EXPECT_EQ(window_->connect_generation, 2u);
    EXPECT_EQ(status(), "正在应用新设置…");

    deliver_connect_result();
    EXPECT_TRUE(old_gone_before_hello);
    ASSERT_TRUE(window_->attached);
    EXPECT_EQ(window_->attached->generation, 2u);
    EXPECT_FALSE(window_->connecting);
    EXPECT_EQ(status(), std::nullopt);
    EXPECT_EQ(window_->last_good.settings.fps, 30);
    EXPECT_EQ(window_->params.display_id, 1u);  // from the HelloAck
    EXPECT_EQ(window_->params.native_size, (DisplaySize{1920, 1080}));
    ASSERT_EQ(calls(), 1u);
    EXPECT_EQ(asked_[0].fps, 30);
    EXPECT_EQ(asked_[0].viewport, (VideoSize{1280, 720}));
    auto hello = host(1).wait_hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->viewport, (Viewport{1280, 720}));
    EXPECT_EQ(frames_of_type(host(1), msg_type::kViewport), 1);  // sent after the attach
    EXPECT_TRUE(render_rx_.try_recv().has_value());
}

TEST_F(Connections, ApplyReleasesTheKeysHeldOnTheOldConnectionBeforeItCloses) {
    attach_first();
    window_->attached->control()->send_key(0x2A, true);  // Shift
    window_->attached->control()->send_key(0x1E, true);  // A
    script({Accept{}});
    window_->params.settings.fps = 30;
    apply_changed_params(*window_);
    const std::vector<std::string> expected = {"down 0x2a", "down 0x1e", "up 0x1e", "up 0x2a", "ReleaseAll"};
    EXPECT_EQ(host(0).keys_until_gone(), expected);
    deliver_connect_result();
}

TEST_F(Connections, ASecondChangeWhileConnectingIsAppliedAfterTheFirstConnectWithoutAttachingIt) {
    attach_first();
    script({Accept{}, Accept{}});
    window_->params.settings.fps = 30;
    apply_changed_params(*window_);
    window_->params.settings.fps = 90;
    apply_changed_params(*window_);
    EXPECT_TRUE(window_->reapply_pending);
    EXPECT_EQ(window_->connect_generation, 2u);

    deliver_connect_result();
    EXPECT_FALSE(window_->attached);
    EXPECT_TRUE(host(1).wait_viewer_gone(2s));  // released without being attached
    EXPECT_FALSE(window_->reapply_pending);
    EXPECT_TRUE(window_->connecting);
    EXPECT_EQ(window_->connect_generation, 3u);

    deliver_connect_result();
    ASSERT_TRUE(window_->attached);
    EXPECT_EQ(window_->attached->generation, 3u);
    ASSERT_EQ(calls(), 2u);
    EXPECT_EQ(asked_[1].fps, 90);
    EXPECT_EQ(window_->last_good.settings.fps, 90);
}

TEST_F(Connections, AFailedApplyRestoresTheLastGoodSettings) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // the change's attempt, then the restore's
        bool restored;
        size_t calls;
    };
    const std::string refused = "被控端无法开始采集/编码，请检查 Mac 的屏幕录制权限 (host failed to start capture)";
    std::vector<Case> cases;
    cases.push_back({"restore succeeds", {refused, Accept{}}, true, 2});
    cases.push_back(
        {"restore fails twice",
         {refused, std::string("connect 127.0.0.1:1: refused"), std::string("connect 127.0.0.1:1: refused")},
         false,
         3});
    for (auto& c : cases) {
        SetUp();
        attach_first();
        script(c.answers);
        const SessionParams good = window_->last_good;
        SessionParams& p = window_->params;
        // Every field the host applies changes, and so does every window-side one.
        p.bitrate_override = 5000;
        p.settings.custom_mbps = 99;
        p.settings.fps = 144;
        p.settings.resolution = Resolution::R720;
        p.settings.quality = Quality::Ultra;
        p.settings.codec = Codec::Hevc;
        p.settings.audio = !good.settings.audio;
        p.settings.clipboard = !good.settings.clipboard;
        p.settings.cursor_in_video = !good.settings.cursor_in_video;
        p.native_size = DisplaySize{2560, 1440};
        p.display_id = 0;
        p.exact_size = VideoSize{1000, 500};
        p.settings.swap_ctrl_cmd = !good.settings.swap_ctrl_cmd;
        p.settings.fullscreen = !good.settings.fullscreen;
        p.settings.vsync = !good.settings.vsync;
        p.settings.show_stats = !good.settings.show_stats;
        p.settings.show_toolbar = !good.settings.show_toolbar;
        p.settings.edge_pos = 0.25f;
        p.password = "changed";
        p.hevc_ok = !good.hevc_ok;
        apply_changed_params(*window_);

        deliver_connect_result();
        EXPECT_EQ(status(), "切换失败：" + refused) << c.name;
        EXPECT_TRUE(window_->restoring) << c.name;
        EXPECT_TRUE(window_->connecting) << c.name;
        // These come back ...
        EXPECT_EQ(p.bitrate_override, good.bitrate_override) << c.name;
        EXPECT_EQ(p.settings.custom_mbps, good.settings.custom_mbps) << c.name;
        EXPECT_EQ(p.settings.fps, good.settings.fps) << c.name;
        EXPECT_EQ(p.settings.resolution, good.settings.resolution) << c.name;
        EXPECT_EQ(p.settings.quality, good.settings.quality) << c.name;
        EXPECT_EQ(p.settings.codec, good.settings.codec) << c.name;
        EXPECT_EQ(p.settings.audio, good.settings.audio) << c.name;
        EXPECT_EQ(p.settings.clipboard, good.settings.clipboard) << c.name;
        EXPECT_EQ(p.settings.cursor_in_video, good.settings.cursor_in_video) << c.name;
        EXPECT_EQ(p.native_size, good.native_size) << c.name;
        EXPECT_EQ(p.display_id, good.display_id) << c.name;
        EXPECT_EQ(p.exact_size, good.exact_size) << c.name;
        // ... these stay as the user left them.
        EXPECT_NE(p.settings.swap_ctrl_cmd, good.settings.swap_ctrl_cmd) << c.name;
        EXPECT_NE(p.settings.fullscreen, good.settings.fullscreen) << c.name;
        EXPECT_NE(p.settings.vsync, good.settings.vsync) << c.name;
        EXPECT_NE(p.settings.show_stats, good.settings.show_stats) << c.name;
        EXPECT_NE(p.settings.show_toolbar, good.settings.show_toolbar) << c.name;
        EXPECT_EQ(p.settings.edge_pos, 0.25f) << c.name;
        EXPECT_EQ(p.password, "changed") << c.name;
        EXPECT_NE(p.hevc_ok, good.hevc_ok) << c.name;

        deliver_connect_result();
        EXPECT_EQ(calls(), c.calls) << c.name;
        EXPECT_FALSE(window_->connecting) << c.name;
        if (c.restored) {
            EXPECT_TRUE(window_->attached) << c.name;
            EXPECT_FALSE(window_->restoring) << c.name;
            EXPECT_EQ(status(), "新设置无法生效，已恢复原设置") << c.name;
            EXPECT_EQ(view_.destroyed, 0) << c.name;
        } else {
            EXPECT_FALSE(window_->attached) << c.name;
            EXPECT_EQ(view_.destroyed, 1) << c.name;
            EXPECT_EQ(shared_->take_end_message(), "无法重新连接：connect 127.0.0.1:1: refused") << c.name;
            EXPECT_EQ(time_->sleeps.load(), 1) << c.name;  // the two restore attempts, 1 s apart
        }
        TearDown();
        view_ = FakeView{};
        hosts_.clear();
        asked_.clear();
        answers_.clear();
        posts_.clear();
    }
}

TEST_F(Connections, AChangeAskedDuringAFailingConnectDoesNotThrowTheRestoreAway) {
    attach_first();
    script({std::string("encoder refused"), Accept{}, std::string("must not be asked")});
    window_->params.settings.fps = 144;
    apply_changed_params(*window_);
    window_->params.settings.fps = 120;
    apply_changed_params(*window_);
    ASSERT_TRUE(window_->reapply_pending);

    deliver_connect_result();
    EXPECT_FALSE(window_->reapply_pending);
    EXPECT_TRUE(window_->restoring);

    deliver_connect_result();
    ASSERT_TRUE(window_->attached);  // the restored connection is kept
    EXPECT_EQ(status(), "新设置无法生效，已恢复原设置");
    EXPECT_FALSE(window_->connecting);
    EXPECT_EQ(calls(), 2u);
    EXPECT_EQ(view_.destroyed, 0);
}

TEST_F(Connections, AttemptsRetriesAndRefusals) {
    struct Case {
        const char* name;
        uint32_t attempts;
        std::vector<Answer> answers;
        int stop_at_sleep;  // the n-th sleep raises the stop byte; -1 never
        bool stop_first;
        size_t calls;
        std::string result;
        int sleeps;
    };
    const std::string refused = "connect 127.0.0.1:9: Connection refused (os error 111)";
    const std::vector<Case> cases = {
        {"three refused", 3, {refused, refused, refused}, -1, false, 3, refused, 2},
        {"third succeeds", 3, {refused, refused, Accept{}}, -1, false, 3, "", 2},
        {"wrong password is final",
         3,
         {Error("密码错误 (wrong password)", ErrorKind::Rejected)},
         -1,
         false,
         1,
         "密码错误 (wrong password)",
         0},
        {"version mismatch is final",
         2,
         {Error("版本不匹配：请把被控端和控制端更新到同一版本 (protocol mismatch)", ErrorKind::Rejected)},
         -1,
         false,
         1,
         "版本不匹配：请把被控端和控制端更新到同一版本 (protocol mismatch)",
         0},
        // The kind decides, not the words.
        {"a rejection in other words is final", 3, {Error("no", ErrorKind::Rejected)}, -1, false, 1, "no", 0},
        {"a text that names the password is retried",
         2,
         {std::string("密码"), std::string("密码")},
         -1,
         false,
         2,
         "密码",
         1},
        {"stop during the wait", 3, {refused, refused, refused}, 1, false, 1, refused, 1},
        {"stop before the first", 3, {refused}, -1, true, 0, "cancelled", 0},
        {"no attempts", 0, {refused}, -1, false, 0, "cancelled", 0},
    };
    for (const auto& c : cases) {
        asked_.clear();
        answers_.clear();
        script(c.answers);
        time_->sleeps.store(0);
        time_->stop_at_sleep = c.stop_at_sleep;
        shared_->stop.store(c.stop_first ? 1 : 0);
        ConnectRequest request;
        request.host = "127.0.0.1";
        request.shared = shared_;
        request.connector = window_->connector;
        request.time = time_;
        request.attempts = c.attempts;
        request.generation = 9;
        connect_worker(request);
        EXPECT_EQ(calls(), c.calls) << c.name;
        EXPECT_EQ(time_->sleeps.load(), c.sleeps) << c.name;
        auto result = shared_->take_connect_result();
        ASSERT_TRUE(result) << c.name;
        EXPECT_EQ(result->generation, 9u) << c.name;
        if (c.result.empty()) {
            EXPECT_TRUE(std::holds_alternative<ViewerSession>(result->outcome)) << c.name;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(result->outcome)) << c.name;
            EXPECT_EQ(std::get<std::string>(result->outcome), c.result) << c.name;
        }
        std::lock_guard lock(mutex_);
        EXPECT_EQ(posts_.size(), 1u) << c.name;
        posts_.clear();
    }
    shared_->stop.store(0);
}

TEST_F(Connections, AFailedReconnectClosesTheWindowWithBothReasons) {
    attach_first();
    script({Error("密码错误 (wrong password)", ErrorKind::Rejected)});
    detach_session(*window_);
    window_->reconnect_reason = "control connection closed: reset";
    start_connect_thread(*window_, kReconnectAttempts);
    deliver_connect_result();
    EXPECT_EQ(calls(), 1u);
    EXPECT_EQ(view_.destroyed, 1);
    EXPECT_EQ(shared_->take_end_message(),
              "连接已断开：control connection closed: reset\n重连失败：密码错误 (wrong password)");
    EXPECT_FALSE(window_->reconnect_reason);
}

// Closing the window ends a connect thread's attempt against a host that accepts and never
// answers, long before the 15 s HelloAck deadline (a generous bound for a loaded machine).
TEST_F(Connections, TheWindowsConnectGivesUpSoonAfterItsStop) {
    HostScript silent;
    silent.reply = HostScript::Reply::Silent;
    auto host = ScriptedHost::start(silent);
    ASSERT_TRUE(host);
    const SessionConnector connect = stoppable_connector(shared_);
    auto pending =
        std::async(std::launch::async, [&] { return connect("127.0.0.1", (*host)->port(), StreamParams{}); });
    ASSERT_TRUE((*host)->wait_hello());
    const auto stopped_at = std::chrono::steady_clock::now();
    shared_->stop.store(1);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
    auto session = pending.get();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind(), ErrorKind::Cancelled);
    shared_->stop.store(0);
}

// The end message tells both what happened first and the system's words after each.
TEST_F(Connections, AFailedReconnectIsToldAsAdviceThenTheSystemsText) {
    attach_first();
    const Error refused = Error::from_os("connect 127.0.0.1:47800", ECONNREFUSED);
    script({refused, refused, refused});
    detach_session(*window_);
    window_->reconnect_reason = "被控端关闭了连接 (control connection closed: failed to fill whole buffer)";
    start_connect_thread(*window_, kReconnectAttempts);
    deliver_connect_result();
    EXPECT_EQ(calls(), 3u);
    EXPECT_EQ(shared_->take_end_message(),
              "连接已断开：被控端关闭了连接 (control connection closed: failed to fill whole buffer)\n重连失败："
              "对方没有在这个端口上等待连接：请确认对方 vesko 已打开「允许被控」，端口填写正确 "
              "(connect 127.0.0.1:47800: Connection refused (os error 111))");
}

TEST_F(Connections, AResultOfAnOlderGenerationIsReleasedWithoutEffect) {
    attach_first();
    script({Accept{}});
    window_->params.settings.fps = 30;
    apply_changed_params(*window_);
    deliver_connect_result();  // generation 2 attached
    ASSERT_TRUE(window_->attached);

    auto stale = connect_to({});
    ASSERT_TRUE(stale);
    shared_->store_connect_result(ConnectResult{1, std::move(*stale)});
    on_connect_result(*window_);
    EXPECT_EQ(window_->attached->generation, 2u);
    EXPECT_TRUE(host(2).wait_viewer_gone(2s));
    EXPECT_FALSE(shared_->take_connect_result());

    shared_->store_connect_result(ConnectResult{1, std::string("old failure")});
    on_connect_result(*window_);
    EXPECT_EQ(status(), std::nullopt);
    EXPECT_FALSE(window_->restoring);
}

TEST_F(Connections, NoViewportBelowSixtyFourPixelsOrWhileMinimized) {
    struct Case {
        const char* name;
        std::pair<int32_t, int32_t> size;
        bool minimized;
        std::optional<VideoSize> hello;
    };
    const Case cases[] = {
        {"room", {64, 64}, false, VideoSize{64, 64}},
        {"narrow", {63, 400}, false, std::nullopt},
        {"low", {400, 63}, false, std::nullopt},
        {"minimized", {800, 600}, true, std::nullopt},
        {"huge", {70000, 600}, false, VideoSize{65535, 600}},
    };
    attach_first();
    for (const auto& c : cases) {
        view_.size = c.size;
        window_->minimized = c.minimized;
        EXPECT_EQ(stream_params_for_connect(*window_).viewport, c.hello) << c.name;
        send_viewport(*window_);
        EXPECT_EQ(frames_of_type(host(0), msg_type::kViewport, 100ms), c.hello ? 1 : 0) << c.name;
    }
}

TEST_F(Connections, CtrlAndWinAreSwappedOnlyTowardsAMacHost) {
    struct Case {
        const char* name;
        uint8_t os;
        bool setting;
        bool swapped;
    };
    const Case cases[] = {
        {"windows host", kHostKindWindows, true, false},
        {"mac host", kHostKindMac, true, true},
        {"mac host, setting off", kHostKindMac, false, false},
    };
    for (const auto& c : cases) {
        HostScript script;
        script.ack.os = c.os;
        window_->params.settings.swap_ctrl_cmd = c.setting;
        auto session = connect_to(script);
        ASSERT_TRUE(session);
        // connect_session decided from its own copy; the window's setting is what counts.
        session->control->set_swap_keys(!c.swapped);
        install_session(*window_, std::move(*session), 1);
        EXPECT_EQ(current_session(*window_)->swap_keys(), c.swapped) << c.name;
    }
}

TEST_F(Connections, ClipboardListeningFollowsTheGrant) {
    HostScript without;
    without.ack.flags = kFlagTelemetry;
    attach_first();
    EXPECT_TRUE(view_.listening);
    EXPECT_EQ(window_->clipboard_seq, 5u);
    view_.sequence = 8;
    auto session = connect_to(without);
    ASSERT_TRUE(session);
    install_session(*window_, std::move(*session), 1);
    EXPECT_FALSE(view_.listening);
    EXPECT_FALSE(shared_->audio_buffer());  // no audio grant either
    view_.sequence = 11;
    attach_first();
    EXPECT_TRUE(view_.listening);
    EXPECT_EQ(window_->clipboard_seq, 11u);  // taken as already seen
    EXPECT_TRUE(shared_->audio_buffer());
}

TEST_F(Connections, DrainedEventsAreCarriedOutByTheWindow) {
    attach_first();
    const int cursors_before = view_.cursors;
    SessionEvent::CursorShape shape;
    shape.id = 7;
    shape.width = shape.height = 2;
    shape.pixels.assign(16, 0xFF);
    shared_->push_event(1, SessionEvent{shape});
    shared_->push_event(1, SessionEvent{SessionEvent::Clipboard{"from the host"}});
    shared_->push_event(9, SessionEvent{SessionEvent::Clipboard{"a replaced connection's"}});
    drain_session_events(*window_);
    EXPECT_EQ(view_.cursors, cursors_before + 1);
    EXPECT_EQ(window_->events.cursor_id, 7u);
    EXPECT_EQ(view_.written, std::vector<std::string>{"from the host"});
    // The write's own change is taken as seen, so it is not sent back.
    EXPECT_EQ(window_->clipboard_seq, view_.sequence);

    // A drop: detached, the status, one reconnect with three attempts.
    script({Accept{}});
    shared_->push_event(1, SessionEvent{SessionEvent::Closed{"control connection closed: reset"}});
    shared_->push_event(1, SessionEvent{SessionEvent::Clipboard{"after the close"}});
    drain_session_events(*window_);
    EXPECT_FALSE(window_->attached);
    EXPECT_EQ(status(), "连接中断，正在重连…");
    EXPECT_EQ(window_->reconnect_reason, "control connection closed: reset");
    EXPECT_EQ(view_.written.size(), 1u);
    deliver_connect_result();
    ASSERT_TRUE(window_->attached);
    EXPECT_EQ(window_->attached->generation, 2u);
    EXPECT_EQ(status(), std::nullopt);

    // Dropped again within 10 s of that reconnect: the window closes.
    time_->now.fetch_add(9'900'000);
    shared_->push_event(2, SessionEvent{SessionEvent::Closed{"control connection closed: eof"}});
    drain_session_events(*window_);
    EXPECT_EQ(view_.destroyed, 1);
    EXPECT_EQ(shared_->take_end_message(), "连接已断开：control connection closed: eof");

    // The host's end closes with its reason and is never reconnected.
    attach_first();
    time_->now.fetch_add(20'000'000);
    shared_->push_event(1, SessionEvent{SessionEvent::HostEnded{1}});
    shared_->push_event(1, SessionEvent{SessionEvent::Closed{"control connection closed: eof"}});
    drain_session_events(*window_);
    EXPECT_EQ(view_.destroyed, 2);
    EXPECT_EQ(shared_->take_end_message(), "另一台设备连接了被控端，本会话已被顶替");
    EXPECT_EQ(calls(), 1u);
}

TEST_F(Connections, AStatusExpiresAfterFourSecondsUnlessConnecting) {
    set_status_text(*window_, "x");
    const uint64_t t = window_->status->set_us;
    EXPECT_FALSE(status_expired(*window_, t + 4'000'000));
    EXPECT_TRUE(status_expired(*window_, t + 4'200'000));
    window_->connecting = true;
    EXPECT_FALSE(status_expired(*window_, t + 4'200'000));
}
