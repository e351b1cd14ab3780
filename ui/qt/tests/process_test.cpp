// The vesko executable as the desktop application: each run in a private network namespace
// (its discovery broadcasts stay there) on a private Xvfb display, with or without a tray
// host, and its own data, key and runtime folders.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>

#include <fmt/format.h>
#include <unistd.h>

#include "core/config/config.h"
#include "platform/data_protection.h"
#include "platform/testing/process_runner.h"
#include "platform/testing/test_network.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/x11_test_desktop.h"
#include "ui/qt/tests/support/x11_probe.h"

namespace vesko::ui {
namespace {

using namespace std::chrono_literals;
using testing::XProbe;
using vesko::testing::ChildProcess;

constexpr const char* kTitle = "vesko 远程桌面";

class DesktopProcess : public ::testing::Test {
protected:
    void start_display(bool tray) {
        auto net_made = vesko::testing::TestNetwork::create(1);
        if (!net_made) GTEST_SKIP() << "no test network: " << net_made.error().full();
        net.emplace(std::move(*net_made));
        auto x = vesko::testing::XvfbServer::start(1280, 800);
        if (!x) GTEST_SKIP() << x.error().full();
        xvfb.emplace(std::move(*x));
        probe = std::make_unique<XProbe>(xvfb->display());
        if (tray) {
            trayer.emplace(ChildProcess::start(
                {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"},
                {{"DISPLAY", xvfb->display()}}));
            ASSERT_TRUE(testing::wait_for([&] { return probe->tray_host_running(); }, 10s));
        }
        char templ[] = "/tmp/vesko-ui-proc-XXXXXX";
        home = mkdtemp(templ);
        for (const char* sub : {"/app", "/data", "/run", "/tmp"}) std::filesystem::create_directories(home + sub);
        std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    }
    void TearDown() override {
        children.clear();
        if (!home.empty()) std::filesystem::remove_all(home);
    }

    std::map<std::string, std::string> env() const {
        return {{"DISPLAY", xvfb->display()},
                {"APPDATA", home + "/app"},
                {"XDG_DATA_HOME", home + "/data"},
                // Empty reads as unset; the temporary folder is then the test's own.
                {"XDG_RUNTIME_DIR", runtime_folder ? home + "/run" : ""},
                {"TMPDIR", home + "/tmp"},
                // No session bus: no portal (light), and no bus autolaunched behind our back.
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home + "/no-bus"},
                {"QT_QPA_PLATFORM", "xcb"}};
    }
    std::string reopen_socket() const {
        return runtime_folder ? home + "/run/vesko-ui" : fmt::format("{}/tmp/vesko-{}/vesko-ui", home, ::getuid());
    }
    ChildProcess& start(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {VESKO_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        children.push_back(
            std::make_unique<ChildProcess>(ChildProcess::start(argv, env(), {"ip", "netns", "exec", net->name(0)})));
        return *children.back();
    }
    size_t main_windows() { return probe->windows_titled(kTitle).size(); }
    ChildProcess start_window_manager() const {
        return ChildProcess::start({"openbox", "--sm-disable"}, {{"DISPLAY", xvfb->display()}, {"HOME", home}});
    }
    // Runs xdotool with args on the display; it must succeed.
    void xdo(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {"xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess run = ChildProcess::start(argv, {{"DISPLAY", xvfb->display()}});
        EXPECT_EQ(run.wait(10s), 0) << run.err();
    }
    // The main window once the window manager has it in the normal state.
    std::optional<xcb_window_t> managed_main_window() {
        std::vector<xcb_window_t> found;
        const bool shown = testing::wait_for(
            [&] {
                found = probe->clients_named(kTitle);
                return !found.empty() && probe->wm_state(found.front()) == 1u;
            },
            15s);
        if (!shown) return std::nullopt;
        return found.front();
    }
    // The window's picture once its sidebar shows the light or the dark theme: the first
    // paint has come. Which of the two it is stays for the test to check.
    QImage painted(const XProbe::Geometry& g) {
        QImage shot;
        testing::wait_for(
            [&] {
                shot = probe->grab(g.x, g.y, g.width, g.height);
                const QColor sidebar = shot.pixelColor(100, 500);
                return sidebar == QColor(0xeb, 0xeb, 0xec) || sidebar == QColor(0x2f, 0x34, 0x3e);
            },
            10s);
        return shot;
    }
    bool started(ChildProcess&) {
        return testing::wait_for([&] { return std::filesystem::exists(reopen_socket()); }, 15s);
    }
    // The protection the child uses: the same key file under XDG_DATA_HOME.
    std::unique_ptr<DataProtection> protection() {
        setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
        return user_data_protection();
    }
    std::string config_file() const { return home + "/app/vesko/config.json"; }

    std::optional<vesko::testing::TestNetwork> net;
    std::optional<vesko::testing::XvfbServer> xvfb;
    std::optional<ChildProcess> trayer;
    std::unique_ptr<XProbe> probe;
    std::string home;
    bool runtime_folder = true;  // XDG_RUNTIME_DIR set
    std::vector<std::unique_ptr<ChildProcess>> children;
};

void save_png(const QImage& image, const std::string& name) {
    image.save(QString::fromStdString((testing::screenshot_dir() / name).string()));
}

TEST_F(DesktopProcess, PlainStartShowsOneWindowAndASecondStartBringsItBack) {
    start_display(true);
    ChildProcess& first = start({});
    ASSERT_TRUE(testing::wait_for([&] { return main_windows() == 1; }, 15s)) << first.err();
    ASSERT_TRUE(started(first));
    const xcb_window_t w = probe->windows_titled(kTitle).front();
    auto g = probe->geometry(w);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, 980);
    EXPECT_EQ(g->height, 700);
    EXPECT_NEAR(g->x + g->width / 2, 640, 2) << "centred";
    EXPECT_NEAR(g->y + g->height / 2, 400, 2);
    const QImage shot = painted(*g);
    save_png(shot, "main_window_process_light.png");
    EXPECT_EQ(shot.pixelColor(100, 500), QColor(0xeb, 0xeb, 0xec)) << "light sidebar";
    EXPECT_EQ(shot.pixelColor(g->width - 25, g->height / 2), QColor(0xfa, 0xfa, 0xfa)) << "light background";

    // One close: a close that goes unanswered is a fault of the program.
    probe->close(w);
    ASSERT_TRUE(testing::wait_for([&] { return main_windows() == 0; }, 10s));
    EXPECT_FALSE(first.wait(1s)) << "closed to the tray, still running";

    ChildProcess& second = start({});
    EXPECT_EQ(second.wait(15s), 0) << second.err();
    EXPECT_TRUE(testing::wait_for([&] { return main_windows() == 1; }, 10s)) << "the first start's window is back";
    EXPECT_FALSE(first.wait(200ms));
}

// Without XDG_RUNTIME_DIR the hand-over goes through a private folder of the user's: a
// second start hands over and exits, and only one application runs.
TEST_F(DesktopProcess, WithoutARuntimeFolderASecondStartHandsOver) {
    runtime_folder = false;
    start_display(true);
    ChildProcess& first = start({});
    ASSERT_TRUE(testing::wait_for([&] { return main_windows() == 1; }, 15s)) << first.err();
    ASSERT_TRUE(started(first)) << first.err();
    probe->close(probe->windows_titled(kTitle).front());
    ASSERT_TRUE(testing::wait_for([&] { return main_windows() == 0; }, 10s));

    ChildProcess& second = start({});
    EXPECT_EQ(second.wait(15s), 0) << second.err();
    EXPECT_TRUE(testing::wait_for([&] { return main_windows() == 1; }, 10s)) << "the first start's window is back";
    EXPECT_FALSE(first.wait(200ms)) << first.err();
}

TEST_F(DesktopProcess, StoredDarkAppearanceIsInForceBeforeTheWindowShows) {
    start_display(true);
    Config config;
    config.ui.appearance = Appearance::Dark;
    std::filesystem::create_directories(home + "/app/vesko");
    save_config_to(config_file(), config, *protection());
    ChildProcess& app = start({});
    ASSERT_TRUE(testing::wait_for([&] { return main_windows() == 1; }, 15s)) << app.err();
    const xcb_window_t w = probe->windows_titled(kTitle).front();
    auto g = probe->geometry(w);
    ASSERT_TRUE(g);
    const QImage shot = painted(*g);
    save_png(shot, "main_window_process_dark.png");
    EXPECT_EQ(shot.pixelColor(100, 500), QColor(0x2f, 0x34, 0x3e)) << "vesko Dark sidebar";
    EXPECT_EQ(shot.pixelColor(g->width - 25, g->height / 2), QColor(0x28, 0x2c, 0x33)) << "vesko Dark background";
}

TEST_F(DesktopProcess, BackgroundStartShowsNoWindow) {
    start_display(true);
    ChildProcess& app = start({"--background"});
    ASSERT_TRUE(started(app)) << app.err();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(main_windows(), 0u);
    EXPECT_EQ(app.err().find("tray icon:"), std::string::npos) << app.err();
    // The tray's open item is reached through a reopen as well: a plain start shows it.
    EXPECT_EQ(start({}).wait(15s), 0);
    EXPECT_TRUE(testing::wait_for([&] { return main_windows() == 1; }, 10s));
}

TEST_F(DesktopProcess, WithoutATrayHostBackgroundOpensTheWindowAndClosingQuits) {
    start_display(false);
    ChildProcess& app = start({"--background"});
    ASSERT_TRUE(testing::wait_for([&] { return main_windows() == 1; }, 15s)) << app.err();
    EXPECT_NE(app.err().find("tray icon: no system tray is available\n"), std::string::npos) << app.err();
    const xcb_window_t w = probe->windows_titled(kTitle).front();
    probe->close(w);
    EXPECT_EQ(app.wait(15s), 0) << "nothing would be left to reach it by";
}

TEST_F(DesktopProcess, HostingAtStartServesAHeadlessViewerAndKeepsItsPassword) {
    start_display(true);
    Config config;
    config.host.enabled = true;  // no password yet: the first start draws one
    config.host.port = 47850;
    std::filesystem::create_directories(home + "/app/vesko");
    save_config_to(config_file(), config, *protection());

    ChildProcess& app = start({"--background"});
    ASSERT_TRUE(started(app)) << app.err();
    std::string password;
    ASSERT_TRUE(testing::wait_for(
        [&] {
            password = load_config_from(config_file(), *protection()).host.password;
            return !password.empty();
        },
        10s))
        << "the drawn password is on disk while the application runs";
    EXPECT_EQ(password.size(), 6u);

    ChildProcess& viewer =
        start({"--headless", "127.0.0.1", "--port", "47850", "--password", password, "--seconds", "2"});
    EXPECT_EQ(viewer.wait(30s), 0) << viewer.err();
    EXPECT_NE(viewer.err().find("connected to "), std::string::npos) << viewer.err();

    // Killed, not quit: the next start finds the same password.
    ::kill(app.pid(), SIGKILL);
    app.wait(5s);
    EXPECT_EQ(load_config_from(config_file(), *protection()).host.password, password);
    EXPECT_TRUE(load_config_from(config_file(), *protection()).host.enabled);
}

// No platform caption: the window manager moves the window from our title bar and resizes
// it from its edges.
TEST_F(DesktopProcess, TheTitleBarMovesTheWindowAndItsCornerResizesIt) {
    start_display(false);
    ChildProcess wm = ChildProcess::start({"openbox"}, {{"DISPLAY", xvfb->display()}});
    ChildProcess& app = start({});
    const auto managed = managed_main_window();
    ASSERT_TRUE(managed) << app.err();
    const xcb_window_t w = *managed;
    auto placed = probe->geometry(w);
    ASSERT_TRUE(placed);
    painted(*placed);
    auto before = probe->geometry(w);
    ASSERT_TRUE(before);
    auto drag = [&](int x, int y, int dx, int dy) {
        xdo({"mousemove",
             std::to_string(x),
             std::to_string(y),
             "sleep",
             "0.3",
             "mousedown",
             "1",
             "sleep",
             "0.3",
             "mousemove",
             std::to_string(x + dx / 2),
             std::to_string(y + dy / 2),
             "sleep",
             "0.2",
             "mousemove",
             std::to_string(x + dx),
             std::to_string(y + dy),
             "sleep",
             "0.3",
             "mouseup",
             "1"});
    };
    drag(before->x + 400, before->y + 17, -100, -40);  // the title bar's empty middle
    std::optional<XProbe::Geometry> moved;
    EXPECT_TRUE(testing::wait_for(
        [&] {
            moved = probe->geometry(w);
            return moved && moved->x == before->x - 100 && moved->y == before->y - 40;
        },
        5s))
        << "moved to " << (moved ? moved->x : -1) << "," << (moved ? moved->y : -1) << " from " << before->x << ","
        << before->y;
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->width, 980);
    drag(moved->x + moved->width - 2, moved->y + moved->height - 2, 60, 40);  // the bottom right corner
    std::optional<XProbe::Geometry> grown;
    EXPECT_TRUE(testing::wait_for(
        [&] {
            grown = probe->geometry(w);
            return grown && grown->width == 1040 && grown->height == 740;
        },
        5s))
        << "size " << (grown ? grown->width : -1) << "x" << (grown ? grown->height : -1);
    wm.terminate();
}

// Under a window manager the title bar's double click reaches the window (the first
// press no longer hands the pointer to the manager), and the edges show the resize shape.
TEST_F(DesktopProcess, UnderAWindowManagerTheTitleBarsDoubleClickMaximisesAndTheEdgesShowTheResizePointer) {
    start_display(false);
    ChildProcess wm = start_window_manager();
    ChildProcess& app = start({});
    const auto managed = managed_main_window();
    ASSERT_TRUE(managed) << app.err();
    const xcb_window_t w = *managed;
    const auto painted = [&] {
        auto g = probe->geometry(w);
        return g && probe->grab(g->x, g->y, g->width, g->height).pixelColor(100, 500) == QColor(0xeb, 0xeb, 0xec);
    };
    ASSERT_TRUE(testing::wait_for(painted, 10s));
    const auto before = probe->geometry(w);
    ASSERT_TRUE(before);

    // The pointer over the title bar's empty middle, then over each kind of edge.
    const auto cursor_at = [&](int x, int y) {
        xdo({"mousemove", std::to_string(before->x + x), std::to_string(before->y + y)});
        std::vector<uint32_t> shown;
        testing::wait_for(
            [&] {
                const auto cursor = vesko::testing::shown_cursor(xvfb->display());
                shown = cursor ? cursor->argb : std::vector<uint32_t>{};
                return !shown.empty();
            },
            2s);
        return shown;
    };
    const std::vector<uint32_t> arrow = cursor_at(400, 17);
    ASSERT_FALSE(arrow.empty());
    struct Edge {
        const char* name;
        int x, y;
    } edges[] = {
        {"right", before->width - 2, before->height / 2},
        {"left", 1, before->height / 2},
        {"bottom", before->width / 2, before->height - 2},
        {"bottom-right corner", before->width - 2, before->height - 2},
    };
    std::vector<std::vector<uint32_t>> shapes;
    for (const Edge& e : edges) {
        std::vector<uint32_t> shown;
        EXPECT_TRUE(testing::wait_for(
            [&] {
                shown = cursor_at(e.x, e.y);
                return !shown.empty() && shown != arrow;
            },
            5s))
            << e.name;
        shapes.push_back(shown);
    }
    EXPECT_EQ(shapes[0], shapes[1]) << "both sides show the same shape";
    EXPECT_NE(shapes[0], shapes[2]) << "the sides and the bottom differ";
    EXPECT_NE(shapes[2], shapes[3]) << "the corner has a shape of its own";
    EXPECT_TRUE(testing::wait_for([&] { return cursor_at(400, 17) == arrow; }, 5s)) << "back to the arrow";

    xdo({"mousemove", std::to_string(before->x + 400), std::to_string(before->y + 17), "click", "--repeat", "2",
         "--delay", "80", "1"});
    const auto maximised = [&] {
        auto g = probe->geometry(w);
        return g && g->x == 0 && g->y == 0 && g->width == 1280 && g->height == 800;
    };
    EXPECT_TRUE(testing::wait_for(maximised, 10s)) << "maximised by a double click";
    ASSERT_TRUE(testing::wait_for(painted, 10s));
    {
        auto g = probe->geometry(w);
        EXPECT_TRUE(probe->grab(0, 0, g->width, g->height)
                        .save(QString::fromStdString(
                            (testing::screenshot_dir() / "main_double_click_maximised.png").string())));
    }
    xdo({"mousemove", "400", "17", "click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_TRUE(testing::wait_for(
        [&] {
            auto g = probe->geometry(w);
            return g && g->x == before->x && g->y == before->y && g->width == before->width &&
                   g->height == before->height;
        },
        10s))
        << "restored by a second double click";
    wm.terminate();
}

// Under a window manager with a tray host: a maximised main window, minimised, comes back
// maximised from the tray icon and from a second start; only the minimised state is undone.
TEST_F(DesktopProcess, AMaximisedWindowComesBackMaximised) {
    start_display(true);
    ChildProcess wm = start_window_manager();
    ChildProcess& app = start({});
    const auto managed = managed_main_window();
    ASSERT_TRUE(managed) << app.err();
    const xcb_window_t w = *managed;
    ASSERT_TRUE(started(app));
    // The caption buttons sit at the title bar's right end: minimise, maximise, close.
    const auto click_caption = [&](int from_right) {
        auto g = probe->geometry(w);
        ASSERT_TRUE(g);
        xdo({"mousemove", std::to_string(g->x + g->width - from_right), std::to_string(g->y + 17), "click", "1"});
    };
    const auto maximised = [&] {
        auto g = probe->geometry(w);
        return g && g->width == 1280 && probe->wm_state(w) == 1u;
    };
    const auto seen = [&] {
        auto g = probe->geometry(w);
        return fmt::format("WM_STATE {}, width {}", probe->wm_state(w).value_or(0), g ? g->width : -1);
    };
    const auto minimise = [&] {
        click_caption(68);
        ASSERT_TRUE(testing::wait_for([&] { return probe->wm_state(w) == 3u; }, 10s)) << "iconic";
    };
    // Painted at its present size once the sidebar and the content's far right show their
    // colours (a window not yet laid out again for a new size leaves the new part unpainted).
    const auto painted = [&] {
        auto g = probe->geometry(w);
        if (!g) return false;
        const QImage shot = probe->grab(g->x, g->y, g->width, g->height);
        return shot.pixelColor(100, 500) == QColor(0xeb, 0xeb, 0xec) &&
               shot.pixelColor(g->width - 25, g->height / 2) == QColor(0xfa, 0xfa, 0xfa);
    };
    ASSERT_TRUE(testing::wait_for(painted, 10s));
    click_caption(44);
    ASSERT_TRUE(testing::wait_for(maximised, 10s)) << "maximised by its caption button";
    ASSERT_TRUE(testing::wait_for(painted, 10s)) << "laid out for its maximised size";

    minimise();
    std::optional<xcb_window_t> icon;
    for (xcb_window_t c : probe->clients_named("vesko")) {
        auto g = probe->geometry(c);
        if (c != w && probe->wm_class(c) == "vesko" && g && g->width >= 16) icon = c;
    }
    ASSERT_TRUE(icon) << "the tray icon";
    auto at = probe->geometry(*icon);
    xdo({"mousemove", std::to_string(at->x + at->width / 2), std::to_string(at->y + at->height / 2), "click", "1"});
    EXPECT_TRUE(testing::wait_for(maximised, 10s)) << "back from the tray, maximised: " << seen();
    EXPECT_TRUE(testing::wait_for(painted, 10s));
    save_png(probe->grab(0, 0, 1280, 800), "main_window_restored_from_tray_maximised.png");

    minimise();
    ChildProcess& second = start({});
    EXPECT_EQ(second.wait(15s), 0) << second.err();
    EXPECT_TRUE(testing::wait_for(maximised, 10s)) << "back after a second start, maximised: " << seen();
    wm.terminate();
}

// The real session window beside the main window, under a window manager: a session
// started from the command line minimises the main window once its picture is up, and
// closing the session window brings the main window back.
TEST(DesktopSession, TheMainWindowMinimisesWhileTheViewRunsAndComesBackAfterIt) {
    auto net = vesko::testing::TestNetwork::create(2);
    if (!net) GTEST_SKIP() << "no test network: " << net.error().full();
    auto host_x = vesko::testing::XvfbServer::start(1280, 720);
    ASSERT_TRUE(host_x) << host_x.error().full();
    auto own = vesko::testing::XvfbServer::start(1920, 1080);
    ASSERT_TRUE(own) << own.error().full();
    char dir_templ[] = "/tmp/vesko-ui-sess-XXXXXX";
    const std::string dir = ::mkdtemp(dir_templ);
    for (const char* sub : {"/host", "/app", "/data", "/run"}) std::filesystem::create_directories(dir + sub);
    std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all);

    ChildProcess wm = ChildProcess::start({"openbox"}, {{"DISPLAY", own->display()}});
    ChildProcess host = ChildProcess::start({VESKO_EXE, "--host", "--password", "246810"},
                                            {{"DISPLAY", host_x->display()},
                                             {"APPDATA", dir + "/host"},
                                             {"COMPUTERNAME", "e2e-host"},
                                             {"PULSE_SERVER", "unix:/nonexistent"}},
                                            {"ip", "netns", "exec", net->name(0)});
    ASSERT_TRUE(testing::wait_for(
        [&] {
            return vesko::testing::read_file(dir + "/host/vesko/host.log").find("listening on TCP") !=
                   std::string::npos;
        },
        10s))
        << host.err();
    XProbe probe(own->display());
    ChildProcess app = ChildProcess::start(
        {VESKO_EXE, vesko::testing::TestNetwork::address(0), "--password", "246810", "--codec", "h264"},
        {{"DISPLAY", own->display()},
         {"APPDATA", dir + "/app"},
         {"XDG_DATA_HOME", dir + "/data"},
         {"XDG_RUNTIME_DIR", dir + "/run"},
         {"PULSE_SERVER", "unix:/nonexistent"},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/no-bus"},
         {"QT_QPA_PLATFORM", "xcb"}},
        {"ip", "netns", "exec", net->name(1)});
    std::vector<xcb_window_t> views;
    ASSERT_TRUE(testing::wait_for(
        [&] {
            views = probe.clients_named("vesko.view");
            return !views.empty() && probe.wm_state(views.front()) == 1u;
        },
        30s))
        << app.err();
    std::vector<xcb_window_t> mains;
    ASSERT_TRUE(testing::wait_for([&] { return !(mains = probe.clients_named(kTitle)).empty(); }, 10s)) << app.err();
    const xcb_window_t main = mains.front();
    EXPECT_TRUE(testing::wait_for([&] { return probe.wm_state(main) == 3u; }, 10s))
        << "minimised once the session is up; WM_STATE " << probe.wm_state(main).value_or(0);

    for (int i = 0; i < 20 && probe.wm_state(main) != 1u; ++i) {
        probe.close(views.front());  // asked again: a close right after the map is now and then missed
        testing::wait_for([&] { return probe.wm_state(main) == 1u; }, 500ms);
    }
    EXPECT_EQ(probe.wm_state(main), 1u) << "back when the session has ended";
    EXPECT_FALSE(app.wait(200ms)) << "the application outlives its session";
    ::kill(app.pid(), SIGKILL);
    app.wait(5s);
    host.terminate();
    wm.terminate();
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesko::ui
