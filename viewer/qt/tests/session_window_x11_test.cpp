// The session window under Xvfb against the real host: the host runs as its own
// process on one Xvfb display, the viewer (this process with a QApplication, or
// the vesko executable) on another. Screenshots of the view go to
// screenshots/ beside the test binary.
#include "viewer/qt/tests/session_x11_fixture.h"

#include <QPointer>

#include "core/config/config.h"
#include "core/log/logs.h"
#include "platform/data_protection.h"
#include "viewer/qt/session_widget.h"
#include "viewer/qt/session_window.h"
#include "viewer/session/connection.h"

using namespace session_x11;
using SessionWindowX11 = SessionX11Test;

TEST_F(SessionWindowX11, TheViewOpensFittedAndTitledAndGoesWithTheStopFlag) {
    DesktopPainter painter(host_->display());
    auto run = start_session(params());
    std::optional<XWindowInfo> view;
    ASSERT_TRUE(
        pump_until([&] { return (view = viewable_window(viewer_display->display(), "vesko.view")).has_value(); }, 20s))
        << client_log();
    // 1280 x 720 on a 1920 x 1080 work area: 1:1 with the 34 px band, centred.
    EXPECT_EQ(view->width, 1280);
    EXPECT_EQ(view->height, 754);
    EXPECT_EQ(view->x, 320);
    EXPECT_EQ(view->y, 163);
    EXPECT_EQ(view->title, "vesko — e2e-host");
    EXPECT_TRUE(run->handles.connected->load());
    EXPECT_EQ(run->sink_calls.load(), 1);
    EXPECT_FALSE(find_windows(viewer_display->display(), "vesko.video").empty());
    EXPECT_FALSE(find_windows(viewer_display->display(), "vesko.bar").empty());
    EXPECT_FALSE(find_windows(viewer_display->display(), "vesko.edge").empty());
    // The host's picture reaches the video window.
    EXPECT_TRUE(pump_until([&] { return client_log().find("first_present frame_id=") != std::string::npos; }, 10s))
        << client_log();
    pump_until([] { return false; }, 500ms);
    save_screenshot(*view, "session_view_1280x720.png");
    save_screenshot(XWindowInfo{0, 0, 0, 1920, 1080, "", true}, "session_display_1920x1080.png");

    run->handles.stop->store(true);
    const auto stop_at = std::chrono::steady_clock::now();
    EXPECT_TRUE(pump_until([&] { return !viewable_window(viewer_display->display(), "vesko.view"); }, 250ms));
    const auto gone_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop_at).count();
    EXPECT_LE(gone_ms, 250);
    ASSERT_TRUE(pump_until([&] { return run->done.load(); }, 10s));
    run->thread.join();
    EXPECT_EQ(run->result.error, std::nullopt);
    EXPECT_EQ(run->result.host_name, "e2e-host");
    EXPECT_EQ(run->sink_calls.load(), 2);
    EXPECT_TRUE(find_windows(viewer_display->display(), "vesko.view").empty());  // deleted, not only hidden
    EXPECT_TRUE(pump_until([&] { return session_threads().empty(); }, 5s)) << joined(session_threads());

    const std::string log = client_log();
    size_t at = 0;
    for (const char* line :
         {"connect_start 127.0.0.1:", "connect_ok 1280x720@", "window_create_start", "window_create_ok",
          "renderer_new_start", "d3d11_device_ok", "swapchain_ok 1280x720 tearing=false", "presenter shm (",
          "renderer_new_ok", "show_window_ok", "kb_hook_ok", "session_end ok"}) {
        const size_t found = log.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << " in order in\n" << log;
        if (found != std::string::npos) at = found;
    }
    // The render thread's own lines, on its own thread's time.
    for (const char* line : {"decoder_new_start 1280x720@", "decoder_new_ok H.264 (CPU)", "presenter shm (",
                             "first_decode frame_id=", "first_present frame_id="}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << " in\n" << log;
    }
}

// The host logs a connection's end on that session's own thread and a new connection
// on another, so the order of those two lines in its log proves nothing. What the
// viewer promises is causal: its new connect starts only once the old connection is
// closed. The connector is wrapped to hold the new connect until the host has seen
// the first session end; a viewer that connected first would leave it open, the host
// would end it only as replaced, and the wait would run out.
TEST_F(SessionWindowX11, AReapplyClosesTheOldConnectionBeforeTheNewHello) {
    const auto count = [](const std::string& log, std::string_view text) {
        size_t n = 0;
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    // Every session of an earlier test has ended on the host.
    ASSERT_TRUE(eventually(
        [&] {
            const std::string log = host_->log();
            return count(log, "session ended") == count(log, "session started");
        },
        10s))
        << host_->log();
    const std::string log_before = host_->log();
    const size_t ended_before = count(log_before, "session ended");

    auto run = start_session(params());
    vesko::SessionWidget* view = nullptr;
    ASSERT_TRUE(pump_until(
        [&] {
            view = shown_view();
            return view != nullptr && view->window() != nullptr && view->window()->attached;
        },
        20s));
    // Read and written by the connect thread, which has returned once the window is attached again.
    auto ended_first = std::make_shared<std::atomic<int>>(-1);
    view->window()->connector = [connect = view->window()->connector, ended_first, ended_before, count, host = host_](
                                    std::string_view h, uint16_t port, const vesko::StreamParams& stream) {
        const bool ended = eventually([&] { return count(host->log(), "session ended") > ended_before; }, 10s);
        ended_first->store(ended ? 1 : 0);
        return connect(h, port, stream);
    };
    view->window()->params.settings.fps = 30;
    vesko::apply_changed_params(*view->window());
    ASSERT_TRUE(view->window()->status);
    EXPECT_EQ(view->window()->status->text, "正在应用新设置…");
    // (A window the host ended as replaced would close, and its view would go.)
    const QPointer<vesko::SessionWidget> alive(view);
    ASSERT_TRUE(pump_until(
        [&] { return alive && view->window() != nullptr && view->window()->attached && !view->window()->connecting; },
        30s))
        << "ended first: " << ended_first->load();
    EXPECT_FALSE(view->window()->status);  // cleared once attached
    EXPECT_EQ(view->window()->attached->generation, 2u);
    EXPECT_EQ(view->window()->attached->host().fps, 30u);
    EXPECT_EQ(ended_first->load(), 1) << host_->log();

    run->handles.stop->store(true);
    ASSERT_TRUE(pump_until([&] { return run->done.load(); }, 10s));
    run->thread.join();
    EXPECT_EQ(run->result.settings.fps, 30);

    // In the host's log the first session ends, as the viewer's going and not as a
    // replacement, before the second connection arrives.
    const std::string log = host_->log().substr(log_before.size());
    const size_t first = log.find("TCP connection from");
    const size_t ended = log.find("session ended", first);
    const size_t second = log.find("TCP connection from", first + 1);
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(ended, second) << log;
    EXPECT_EQ(log.find("session ended (replaced by a new connection)"), std::string::npos) << log;
}

TEST_F(SessionWindowX11, AWrongPasswordGivesTheConnectError) {
    auto run = start_session(params("000000"));
    ASSERT_TRUE(pump_until([&] { return run->done.load(); }, 20s));
    run->thread.join();
    ASSERT_TRUE(run->result.error);
    EXPECT_NE(run->result.error->find("密码错误"), std::string::npos) << *run->result.error;
    EXPECT_FALSE(run->result.host_name);
    EXPECT_FALSE(run->result.os);
    EXPECT_EQ(run->sink_calls.load(), 1);
    EXPECT_FALSE(run->handles.connected->load());
    const std::string log = client_log();
    const size_t start = log.find("connect_start 127.0.0.1:");
    const size_t err = log.find("connect_err 密码错误");
    EXPECT_NE(start, std::string::npos) << log;
    EXPECT_NE(err, std::string::npos) << log;
    EXPECT_LT(start, err);
    EXPECT_EQ(log.find("window_create_start"), std::string::npos);
}

TEST_F(SessionWindowX11, WhenAudioCannotStartTheRenderThreadIsJoinedBeforeTheWindowGoes) {
    auto session =
        vesko::connect_session("127.0.0.1", host_->port(), vesko::stream_params_for_session(params(), false));
    ASSERT_TRUE(session) << session.error().full();
    std::atomic<bool> render_ended{false};
    vesko::SessionWindowServices services = vesko::default_session_window_services();
    const auto stand_in = services.render;
    services.render = [&, stand_in](vesko::RenderThreadInput input) {
        stand_in(std::move(input));
        render_ended.store(true);
    };
    const auto spawn = services.spawn;
    services.spawn = [spawn](std::string_view name, vesko::ThreadPriority priority, std::function<void()> body) {
        if (name == "audio") return vesko::Result<vesko::Thread>(vesko::fail("no threads left"));
        return spawn(name, priority, std::move(body));
    };
    std::atomic<bool> done{false};
    bool ended_at_return = false;
    std::optional<vesko::Result<vesko::WindowOutcome>> outcome;
    std::thread session_thread([&] {
        outcome = vesko::run_session_window(params(), std::move(*session), vesko::SessionHandles{}, services);
        ended_at_return = render_ended.load();
        done.store(true);
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }, 20s));
    session_thread.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().full(), "start the audio thread: no threads left");
    EXPECT_TRUE(ended_at_return);
    EXPECT_TRUE(find_windows(viewer_display->display(), "vesko.view").empty());
    EXPECT_TRUE(pump_until([&] { return session_threads().empty(); }, 5s)) << joined(session_threads());
}

// A presenter that cannot be built fails the session as a window that cannot be built
// does: before it counts as connected or shows, with the presenter's error.
TEST_F(SessionWindowX11, APresenterThatCannotBeBuiltFailsTheSession) {
    auto session =
        vesko::connect_session("127.0.0.1", host_->port(), vesko::stream_params_for_session(params(), false));
    ASSERT_TRUE(session) << session.error().full();
    vesko::SessionWindowServices services = vesko::default_session_window_services();
    services.render = [](vesko::RenderThreadInput input) {
        input.presenter_built(vesko::fail("video window of depth 8"));
    };
    vesko::SessionHandles handles;
    vesko::begin_trace_session();  // as the session runner does: client.log begins anew
    std::atomic<bool> done{false};
    std::optional<vesko::Result<vesko::WindowOutcome>> outcome;
    std::thread session_thread([&] {
        outcome = vesko::run_session_window(params(), std::move(*session), handles, services);
        done.store(true);
    });
    ASSERT_TRUE(pump_until([&] { return done.load(); }, 20s));
    session_thread.join();
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().full(), "build the video presenter: video window of depth 8");
    EXPECT_FALSE(handles.connected->load());
    EXPECT_TRUE(find_windows(viewer_display->display(), "vesko.view").empty());
    EXPECT_TRUE(pump_until([&] { return client_log().find("renderer_new_start") != std::string::npos; }, 5s))
        << client_log();
    const std::string log = client_log();
    EXPECT_EQ(log.find("renderer_new_ok"), std::string::npos) << log;
    EXPECT_EQ(log.find("show_window_ok"), std::string::npos) << log;
    EXPECT_EQ(log.find("render_fatal"), std::string::npos) << log;
    EXPECT_TRUE(pump_until([&] { return session_threads().empty(); }, 5s)) << joined(session_threads());
}

// The watchdog's probe is answered on the GUI thread: a GUI thread that stops taking
// events shows as ui idle time in a stall line of client.log, and the stall ends once
// it takes them again.
TEST_F(SessionWindowX11, AGuiThreadThatStopsAnsweringIsLoggedByTheWatchdog) {
    auto run = start_session(params());
    ASSERT_TRUE(pump_until([&] { return client_log().find("show_window_ok") != std::string::npos; }, 20s))
        << client_log();
    pump_until([] { return false; }, 500ms);
    std::this_thread::sleep_for(1500ms);  // no events taken
    const auto ui_stall = [&] {
        const std::string log = client_log();
        for (size_t at = log.find("watchdog "); at != std::string::npos; at = log.find("watchdog ", at + 1)) {
            const size_t ui = log.find("ui idle ", at);
            const size_t end = log.find('\n', at);
            if (ui == std::string::npos || ui > end) continue;
            if (std::stoul(log.substr(ui + 8)) > 400)
                return log.find("watchdog recovered after ", ui) != std::string::npos;
        }
        return false;
    };
    EXPECT_TRUE(pump_until(ui_stall, 10s)) << client_log();
    run->handles.stop->store(true);
    ASSERT_TRUE(pump_until([&] { return run->done.load(); }, 10s));
    run->thread.join();
    EXPECT_EQ(run->result.error, std::nullopt);
}

TEST_F(SessionWindowX11, WithoutAQApplicationOrOnTheGuiThreadItFailsAtOnce) {
    auto session =
        vesko::connect_session("127.0.0.1", host_->port(), vesko::stream_params_for_session(params(), false));
    ASSERT_TRUE(session) << session.error().full();
    auto on_gui = vesko::run_session_window(params(), std::move(*session), vesko::SessionHandles{},
                                            vesko::default_session_window_services());
    ASSERT_FALSE(on_gui);
    EXPECT_EQ(on_gui.error().full(), "the session window cannot run on the GUI thread");
}

// `vesko HOST` as the desktop application, its main window beside the session. Its
// discovery broadcasts, so it runs in a private network namespace, with a host of its own
// in a second one.
namespace {

struct DesktopBesideHost {
    std::optional<vesko::testing::TestNetwork> net;
    std::string host_appdata;
    std::string runtime;
    std::optional<ChildProcess> host;
    std::optional<vesko::testing::XvfbServer> own;
    std::optional<ChildProcess> viewer;
    std::optional<XWindowInfo> view;
    std::optional<XWindowInfo> main_window;

    ~DesktopBesideHost() {
        viewer.reset();
        host.reset();
        if (!host_appdata.empty()) std::filesystem::remove_all(host_appdata);
        if (!runtime.empty()) std::filesystem::remove_all(runtime);
    }
};

// Starts both and waits for the view and the main window to show.
void start_desktop_beside_host(DesktopBesideHost& d, const std::string& host_display, const std::string& appdata) {
    auto net = vesko::testing::TestNetwork::create(2);
    if (!net) GTEST_SKIP() << "no test network: " << net.error().full();
    d.net.emplace(std::move(*net));
    char host_dir[] = "/tmp/vesko-sw-nshost-XXXXXX";
    d.host_appdata = ::mkdtemp(host_dir);
    d.host.emplace(ChildProcess::start({vesko::testing::vesko_executable().string(), "--host", "--password", "246810"},
                                       {{"DISPLAY", host_display},
                                        {"APPDATA", d.host_appdata},
                                        {"COMPUTERNAME", "e2e-host"},
                                        {"PULSE_SERVER", "unix:/nonexistent"}},
                                       {"ip", "netns", "exec", d.net->name(0)}));
    ASSERT_TRUE(eventually(
        [&] {
            return vesko::testing::read_file(d.host_appdata + "/vesko/host.log").find("listening on TCP") !=
                   std::string::npos;
        },
        10s))
        << d.host->err();

    auto own = vesko::testing::XvfbServer::start(1920, 1080);
    ASSERT_TRUE(own) << own.error().full();
    d.own.emplace(std::move(*own));
    char run_dir[] = "/tmp/vesko-sw-run-XXXXXX";
    d.runtime = ::mkdtemp(run_dir);
    d.viewer.emplace(
        ChildProcess::start({vesko::testing::vesko_executable().string(), vesko::testing::TestNetwork::address(0),
                             "--password", "246810", "--codec", "h264"},
                            {{"DISPLAY", d.own->display()},
                             {"APPDATA", appdata},
                             {"XDG_RUNTIME_DIR", d.runtime},
                             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + d.runtime + "/no-bus"}},
                            {"ip", "netns", "exec", d.net->name(1)}));
    ASSERT_TRUE(eventually([&] { return (d.view = viewable_window(d.own->display(), "vesko.view")).has_value(); }, 20s))
        << d.viewer->err();
    d.main_window = viewable_window(d.own->display(), "vesko");
    ASSERT_TRUE(d.main_window);
}

}  // namespace

TEST_F(SessionWindowX11, TheProgramOpensTheViewBesideTheMainWindowAndEndsWhenBothAreClosed) {
    DesktopBesideHost d;
    start_desktop_beside_host(d, host_->display(), appdata_);
    if (HasFatalFailure() || IsSkipped()) return;
    ChildProcess& viewer = *d.viewer;
    const std::optional<XWindowInfo>& view = d.view;
    const std::optional<XWindowInfo>& main_window = d.main_window;
    auto& own = d.own;
    EXPECT_EQ(view->title, "vesko — e2e-host");
    EXPECT_EQ(view->width, 1280);
    EXPECT_EQ(main_window->title, "vesko 远程桌面");
    // One close each: a close that goes unanswered is a fault of the program.
    send_delete_window(own->display(), view->id);
    EXPECT_TRUE(eventually([&] { return client_log().find("session_end ok") != std::string::npos; }, 20s))
        << client_log();
    EXPECT_FALSE(viewer.wait(300ms)) << "the desktop application outlives its session";
    // No tray host on this display: closing the main window quits.
    send_delete_window(own->display(), main_window->id);
    EXPECT_EQ(viewer.wait(20s), 0) << viewer.err();

    // Without a reachable display the program says so and ends with code 1.
    ChildProcess nowhere = ChildProcess::start({vesko::testing::vesko_executable().string(), "127.0.0.1", "--port",
                                                std::to_string(host_->port()), "--password", "246810"},
                                               {{"DISPLAY", ":4999"}, {"APPDATA", appdata_}});
    EXPECT_EQ(nowhere.wait(10s), 1);
    EXPECT_EQ(nowhere.err(), "error: xcb_connect: cannot open display :4999\n");
}

// Without a tray host, closing the main window during the session quits: the session is
// stopped, and the quit waits for its end, so the host it reached and its password are kept.
TEST_F(SessionWindowX11, ClosingTheMainWindowDuringTheSessionEndsBothAndKeepsTheHost) {
    DesktopBesideHost d;
    start_desktop_beside_host(d, host_->display(), appdata_);
    if (HasFatalFailure() || IsSkipped()) return;
    send_delete_window(d.own->display(), d.main_window->id);
    EXPECT_EQ(d.viewer->wait(20s), 0) << d.viewer->err();
    EXPECT_NE(client_log().find("session_end ok"), std::string::npos) << client_log();
    const vesko::Config saved =
        vesko::load_config_from(appdata_ + "/vesko/config.json", *vesko::user_data_protection());
    ASSERT_EQ(saved.hosts.size(), 1u);
    EXPECT_EQ(saved.hosts[0].addr, vesko::testing::TestNetwork::address(0));
    EXPECT_EQ(saved.hosts[0].name, "e2e-host");
    EXPECT_EQ(saved.hosts[0].password, "246810");
}

int main(int argc, char** argv) { return run_session_x11_tests(argc, argv); }
