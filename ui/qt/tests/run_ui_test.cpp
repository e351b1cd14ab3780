// run_ui in this process against a loopback host, with a stand-in session runner over
// connect_session: the whole start, a session, the tray's quit, and what config.json holds.
#include "ui/qt/run_ui.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include "core/tests/support/scripted_host.h"
#include "platform/data_protection.h"
#include "ui/qt/main_view.h"
#include "ui/qt/tests/support/qt_display.h"
#include "ui/qt/tests/support/stand_in_session.h"
#include "viewer/qt/gui_thread.h"

namespace vesko::ui {
namespace {

SessionResult stand_in_session(SessionParams params, SessionHandles handles) {
    return testing::connect_until_stopped(params, handles, [](SessionResult& r) {
        r.settings.fps = 90;  // as if changed in the session window's menus
    });
}

struct TempHome {
    std::string dir;
    TempHome() {
        char templ[] = "/tmp/vesko-ui-run-XXXXXX";
        dir = mkdtemp(templ);
        for (const char* sub : {"/app", "/data", "/run"}) std::filesystem::create_directories(dir + sub);
        std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);
        setenv("APPDATA", (dir + "/app").c_str(), 1);
        setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    }
    ~TempHome() { std::filesystem::remove_all(dir); }
    Config config() const {
        auto protection = user_data_protection();
        return load_config_from(dir + "/app/vesko/config.json", *protection);
    }
};

RunUiOptions quiet_options() {
    RunUiOptions o;
    o.deps = system_app_deps();
    // No broadcast leaves this process: the LAN scan finds nothing.
    o.deps.discovery.scan = [](uint16_t, std::chrono::milliseconds) { return std::vector<DiscoveredDevice>{}; };
    o.deps.discovery.probe = [](std::string_view, uint16_t, std::chrono::milliseconds) {
        return std::optional<DiscoveredDevice>();
    };
    return o;
}

AppServices stand_in_services() {
    AppServices s;
    s.device_name = "TESTPC";
    s.hevc_probe = std::make_shared<HevcProbe>([] { return false; });
    s.run_session = std::make_shared<RunSession>(stand_in_session);
    return s;
}

TEST(RunUi, AutoConnectThenQuitFromTheTraySavesHostAndPassword) {
    testing::QtDisplay& d = testing::QtDisplay::get(true, false);
    if (!d.xvfb) GTEST_SKIP() << d.error;
    TempHome home;
    auto host = vesko::testing::ScriptedHost::start();
    ASSERT_TRUE(host);

    SessionParams params;
    params.host = "127.0.0.1";
    params.port = (*host)->port();
    params.password = "pw-from-cli";
    StartOptions options;
    options.auto_connect = params;

    bool window_seen = false;
    bool quit_posted = false;
    RunUiOptions ui = quiet_options();
    ui.on_started = [&](const AppHandle& app) {
        window_seen = main_view() != nullptr && main_view()->windowTitle() == "vesko 远程桌面";
        auto* poll = new QTimer(QCoreApplication::instance());
        QObject::connect(poll, &QTimer::timeout, [app, poll, &quit_posted] {
            const AppState& s = app->read();
            if (s.session && s.session->connected->load()) {
                // The tray's item, as its handler posts it.
                s.events_tx.post(event::Tray{TrayCommand::Quit});
                quit_posted = true;
                poll->stop();
            }
        });
        poll->start(20);
        // Should the session never come up: the tray's quit, which stops it and waits.
        QTimer::singleShot(20000, [app] { app->read().events_tx.post(event::Tray{TrayCommand::Quit}); });
    };
    run_ui_with(stand_in_services(), options, std::move(ui));

    EXPECT_TRUE(window_seen) << "the main window opens beside the auto-connect session";
    EXPECT_TRUE(quit_posted);
    const Config saved = home.config();
    ASSERT_EQ(saved.hosts.size(), 1u);
    EXPECT_EQ(saved.hosts[0].addr, "127.0.0.1");
    EXPECT_EQ(saved.hosts[0].port, (*host)->port());
    EXPECT_EQ(saved.hosts[0].name, "scripted-host");
    EXPECT_EQ(saved.hosts[0].password, "pw-from-cli") << "a command-line session remembers its password";
    EXPECT_EQ(saved.settings.fps, 90) << "the session's settings outlive the quit";
}

// A session that ignores its stop past the quit wait, then asks the GUI thread for its
// window half as the session window does.
SessionResult session_deaf_to_stop(SessionParams params, SessionHandles handles) {
    SessionResult r;
    r.settings = params.settings;
    handles.connected->store(true);
    (*handles.event_sink)();
    while (!handles.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(kQuitSessionWait + std::chrono::milliseconds(500));
    const auto asked = run_on_gui_thread([] { return std::string("window half"); });
    if (asked && *asked != "window half") std::abort();  // returned a call's result that never ran
    return r;
}

// The quit gives up on such a session after its wait; the process then ends with code 0
// rather than tearing Qt down under the session's thread.
TEST(RunUiDeathTest, QuitPastAStuckSessionEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::QtDisplay& d = testing::QtDisplay::get(true, false);
    if (!d.xvfb) GTEST_SKIP() << d.error;
    EXPECT_EXIT(
        {
            TempHome home;
            AppServices services = stand_in_services();
            services.run_session = std::make_shared<RunSession>(session_deaf_to_stop);
            SessionParams params;
            params.host = "127.0.0.1";
            params.port = 9;
            params.password = "pw";
            StartOptions options;
            options.auto_connect = params;
            RunUiOptions ui = quiet_options();
            ui.on_started = [](const AppHandle& app) {
                QTimer::singleShot(200, [app] { app->read().events_tx.post(event::Tray{TrayCommand::Quit}); });
            };
            run_ui_with(services, options, std::move(ui));
            // Only reached when run_ui_with returned with the session thread still on Qt.
            std::this_thread::sleep_for(kQuitSessionWait);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vesko::ui
