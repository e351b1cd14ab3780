// The session runner's four outcomes, with a scripted host and a stand-in window.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "core/tests/support/scripted_host.h"
#include "core/viewer/connect_errors.h"
#include "viewer/session/session_runner.h"

using namespace vesko;
using namespace std::chrono_literals;

namespace {

class SessionRunner : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/vesko-runner-XXXXXX";
        appdata_ = ::mkdtemp(dir);
        ::setenv("APPDATA", appdata_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("APPDATA");
        std::filesystem::remove_all(appdata_);
    }

    std::string client_log() const {
        std::ifstream in(appdata_ + "/vesko/client.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string appdata_;
};

SessionParams asked_params(uint16_t port) {
    SessionParams p;
    p.host = "127.0.0.1";
    p.port = port;
    p.password = "123456";
    p.settings.resolution = Resolution::R1080;
    p.settings.fps = 90;
    p.display_id = 7;
    p.native_size = DisplaySize{1920, 1080};  // no probe needed
    return p;
}

SessionRunnerServices services_with(SessionWindowRunner window) {
    SessionRunnerServices s = default_runner_services(std::move(window));
    s.probe_size = [](SessionParams&) {};
    return s;
}

}  // namespace

TEST_F(SessionRunner, FourOutcomes) {
    Settings changed;
    changed.resolution = Resolution::R720;
    changed.fps = 30;
    enum class Window { NotRun, Fails, Ends, EndsWithMessage };
    struct Case {
        const char* name;
        Window window;
        std::optional<std::string> error;
        Resolution resolution;
        uint32_t display_id;
        const char* end_trace;
    };
    const Case cases[] = {
        {"connect fails", Window::NotRun, "密码错误 (wrong password)", Resolution::R1080, 7,
         "connect_err 密码错误 (wrong password)"},
        // A failed window keeps the settings asked and the display HelloAck reported.
        {"window fails", Window::Fails, "video surface: no GL", Resolution::R1080, 1,
         "session_err video surface: no GL"},
        {"normal end", Window::Ends, std::nullopt, Resolution::R720, 2, "session_end ok"},
        {"end message", Window::EndsWithMessage, "无法重新连接：x", Resolution::R720, 2,
         "session_end error=无法重新连接：x"},
    };
    auto window_result = [&](Window w) -> Result<WindowOutcome> {
        if (w == Window::Fails) return fail(Error("no GL").context("video surface"));
        WindowOutcome out{std::nullopt, changed, 2};
        if (w == Window::EndsWithMessage) out.end_message = "无法重新连接：x";
        return out;
    };

    for (const auto& c : cases) {
        vesko::testing::HostScript script;
        const bool reach_host = c.window != Window::NotRun;
        const bool host_present = reach_host;
        if (!reach_host) script.reply = vesko::testing::HostScript::Reply::Reject;
        auto host = vesko::testing::ScriptedHost::start(script);
        ASSERT_TRUE(host) << host.error().full();

        int window_calls = 0;
        auto services = services_with([&](SessionParams params, ViewerSession session, SessionHandles handles) {
            ++window_calls;
            EXPECT_EQ(params.host, "127.0.0.1") << c.name;
            EXPECT_EQ(session.host.host_name, "scripted-host") << c.name;
            EXPECT_FALSE(handles.stop->load()) << c.name;
            return window_result(c.window);
        });
        SessionHandles handles;
        int sink_calls = 0;
        *handles.event_sink = [&] { ++sink_calls; };

        const SessionResult result = run_viewer_session(asked_params((*host)->port()), handles, services);
        EXPECT_EQ(sink_calls, 1) << c.name;
        EXPECT_EQ(window_calls, reach_host ? 1 : 0) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.host_name.has_value(), host_present) << c.name;
        EXPECT_EQ(result.os.has_value(), host_present) << c.name;
        EXPECT_EQ(result.displays.empty(), !host_present) << c.name;
        if (host_present) {
            EXPECT_EQ(result.host_name, "scripted-host") << c.name;
        }
        EXPECT_EQ(result.settings.resolution, c.resolution) << c.name;
        EXPECT_EQ(result.display_id, c.display_id) << c.name;

        const std::string log = client_log();
        const size_t start = log.find("connect_start 127.0.0.1:");
        const size_t end = log.find(c.end_trace);
        EXPECT_NE(start, std::string::npos) << c.name << "\n" << log;
        EXPECT_NE(end, std::string::npos) << c.name << "\n" << log;
        EXPECT_LT(start, end) << c.name;
        if (reach_host) {
            const size_t ok = log.find("connect_ok 1920x1080@60 20000 kbps hevc=false telem=true");
            EXPECT_NE(ok, std::string::npos) << c.name << "\n" << log;
            EXPECT_LT(ok, end) << c.name;
        }
        // Each session starts its own client.log.
        EXPECT_EQ(log.find("connect_start"), log.rfind("connect_start")) << c.name;
    }
}

TEST_F(SessionRunner, TheFirstHelloFollowsTheSettingsAndExactSize) {
    auto host = vesko::testing::ScriptedHost::start();
    ASSERT_TRUE(host);
    SessionParams params = asked_params((*host)->port());
    params.settings.codec = Codec::Auto;
    params.hevc_ok = true;
    params.exact_size = VideoSize{2561, 1600};
    params.bitrate_override = 12345;
    params.settings.cursor_in_video = false;
    std::optional<Hello> hello;
    auto services = services_with([&](SessionParams p, ViewerSession, SessionHandles) {
        hello = (*host)->wait_hello();
        return Result<WindowOutcome>(WindowOutcome{std::nullopt, p.settings, p.display_id});
    });
    run_viewer_session(params, SessionHandles{}, services);
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->width, 2561);
    EXPECT_EQ(hello->height, 1600);
    EXPECT_EQ(hello->codec, kCodecHevc);
    EXPECT_EQ(hello->kbps, 12345u);
    EXPECT_EQ(hello->flags & kFlagCursorInVideo, 0);  // no game mode on the first connection
}

// 取消 while connecting: the stop flag ends the wait for a host that accepts the connection
// but never answers, long before the handshake's own deadlines; the result says cancelled.
TEST_F(SessionRunner, StopWhileConnectingToASilentHostCancels) {
    vesko::testing::HostScript script;
    script.reply = vesko::testing::HostScript::Reply::Silent;
    auto host = vesko::testing::ScriptedHost::start(script);
    ASSERT_TRUE(host);
    int window_calls = 0;
    auto services = services_with([&](SessionParams, ViewerSession, SessionHandles) -> Result<WindowOutcome> {
        ++window_calls;
        return WindowOutcome{};
    });
    SessionHandles handles;
    int sink_calls = 0;
    *handles.event_sink = [&] { ++sink_calls; };
    auto pending = std::async(std::launch::async,
                              [&] { return run_viewer_session(asked_params((*host)->port()), handles, services); });
    ASSERT_TRUE((*host)->wait_hello());
    const auto stopped_at = std::chrono::steady_clock::now();
    handles.stop->store(true);
    // Generous for a loaded machine; the wait it ends would last 15 s.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
    const SessionResult result = pending.get();
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.error);
    EXPECT_FALSE(result.host_name);
    EXPECT_EQ(result.settings.resolution, Resolution::R1080);
    EXPECT_EQ(window_calls, 0);
    EXPECT_EQ(sink_calls, 1);
    EXPECT_NE(client_log().find("connect_cancelled"), std::string::npos) << client_log();
}

// A connection that succeeds after the stop was given is closed, and no window shows it.
TEST_F(SessionRunner, LateSuccessAfterAStopIsClosedNotShown) {
    auto host = vesko::testing::ScriptedHost::start();
    ASSERT_TRUE(host);
    int window_calls = 0;
    auto services = services_with([&](SessionParams, ViewerSession, SessionHandles) -> Result<WindowOutcome> {
        ++window_calls;
        return WindowOutcome{};
    });
    SessionHandles handles;
    const auto real_connect = services.connect;
    services.connect = [&](std::string_view h, uint16_t port, const StreamParams& params,
                           const std::atomic<bool>& stop) {
        auto session = real_connect(h, port, params, stop);
        handles.stop->store(true);  // the click lands just after the HelloAck
        return session;
    };
    const SessionResult result = run_viewer_session(asked_params((*host)->port()), handles, services);
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.error);
    EXPECT_EQ(window_calls, 0);
    EXPECT_TRUE((*host)->wait_viewer_gone()) << "the late connection is closed";
}

// Connect failures reach the UI as a sentence first, the system's text after it.
TEST_F(SessionRunner, ConnectFailureIsToldAsAdviceAndTheSystemsText) {
    uint16_t port = 0;
    {
        auto host = vesko::testing::ScriptedHost::start();  // a free port, closed again at once
        ASSERT_TRUE(host);
        port = (*host)->port();
    }
    auto services = services_with(
        [](SessionParams, ViewerSession, SessionHandles) -> Result<WindowOutcome> { return WindowOutcome{}; });
    const SessionResult result = run_viewer_session(asked_params(port), SessionHandles{}, services);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, fmt::format("{} (connect 127.0.0.1:{}: Connection refused (os error 111))",
                                         connect_failure_advice(ConnectFailure::Refused), port));
}
