// The main view's real widgets on a private Xvfb display, driven with QTest: the connect
// form's chips, selects, bitrate box, rows, forget and Enter; the window's open and the
// session rules of its AppState observer; and a connect to a real `vesko --host` found by
// discovery inside a private test network.
#include "ui/qt/main_view.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include "core/tests/support/scripted_host.h"
#include "core/viewer/connect_errors.h"
#include "platform/data_protection.h"
#include "platform/testing/process_runner.h"
#include "platform/testing/test_network.h"
#include "ui/qt/qt_executor.h"
#include "ui/qt/tests/support/qt_display.h"
#include "ui/qt/tests/support/stand_in_session.h"
#include "ui/state/background.h"
#include "ui/state/connect_estimate.h"
#include "ui/state/tests/support/app_fakes.h"
#include "viewer/session/session_runner.h"

namespace vesko::ui {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testing::pump;
using testing::pump_until;

// One pass of the event loop, all that a fixed-time pump may get on a loaded machine: what
// follows runs while the layouts are still settling.
void one_event_loop_pass() { QCoreApplication::processEvents(); }

void save_png(QWidget& w, const std::string& name) {
    pump(200);
    w.screen()->grabWindow(w.winId()).toImage().save(
        QString::fromStdString((testing::screenshot_dir() / name).string()));
}

SavedHost saved_host(std::string addr, uint16_t port, std::string name, std::string password, uint32_t display_id) {
    SavedHost h;
    h.addr = std::move(addr);
    h.port = port;
    h.name = std::move(name);
    h.password = std::move(password);
    h.display_id = display_id;
    return h;
}

class MainViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::QtDisplay& d = testing::QtDisplay::get(false);
        if (!d.app) GTEST_SKIP() << d.error;
        QFont font("Noto Sans CJK SC");
        font.setPixelSize(14);
        QApplication::setFont(font);
        (void)theme.install();
        theme.apply(Appearance::Light);
    }
    void open() {
        app = fx.make();
        view = new MainView(app, theme);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    }
    void TearDown() override { delete view.data(); }
    template <class T>
    T* find(const char* id) {
        T* w = view->findChild<T*>(id);
        EXPECT_TRUE(w) << id;
        return w;
    }
    const Settings& stored() const { return fx.store->stored.settings; }
    // Clicks w as a user would: only once it is on screen, the content area scrolled to it
    // first. QTest hands a click to a widget wherever it lies, also below the fold, and there
    // a press can fall within the window's resize border, which the view rightly takes for
    // the start of a resize; whether a button ends up below the fold depends on how far the
    // layout had settled when the content area last scrolled.
    void click_on_screen(QWidget* w) {
        ASSERT_TRUE(w);
        auto* area = find<QScrollArea>("content");
        const bool shown = pump_until(
            [&] {
                if (area->widget()->isAncestorOf(w)) area->ensureWidgetVisible(w, 0, 0);
                return w->visibleRegion().contains(w->rect().center());
            },
            5s);
        ASSERT_TRUE(shown) << w->objectName().toStdString() << " is not on screen";
        QTest::mouseClick(w, Qt::LeftButton);
    }
    // A session to 10.0.0.1, connected and not asked to stop.
    static Session running_session() {
        Session session;
        session.host = "10.0.0.1";
        session.port = 47800;
        session.connected = std::make_shared<std::atomic<bool>>(true);
        session.stop = std::make_shared<std::atomic<bool>>(false);
        return session;
    }
    // Starts or ends the session as the session flow does, and lets the view answer.
    void set_session(std::optional<Session> now) {
        app->update([&](AppState& s, AppContext& cx) {
            s.session = std::move(now);
            ++s.session_events;
            cx.notify();
        });
        pump(100);
    }

    AppFixture fx;
    AppHandle app;
    ThemeApplier theme;
    QPointer<MainView> view;
};

TEST_F(MainViewTest, OpensFramelessWithTheNewestSavedHostInTheForm) {
    fx.store->stored.hosts = {saved_host("192.168.1.9", 47810, "mac", "pw9", 0),
                              saved_host("192.168.1.8", 47800, "old", "", 0)};
    fx.store->stored.settings.resolution = Resolution::Native;
    fx.store->stored.settings.codec = Codec::Hevc;
    open();
    EXPECT_EQ(view->windowTitle(), "vesko 远程桌面");
    EXPECT_TRUE(view->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(view->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(find<QLineEdit>("address")->text(), "192.168.1.9:47810");
    EXPECT_EQ(find<QLineEdit>("password")->text(), "pw9");
    EXPECT_EQ(find<QLineEdit>("password")->echoMode(), QLineEdit::Password);
    EXPECT_EQ(find<QComboBox>("resolution")->currentText(), "原生分辨率");
    EXPECT_EQ(find<QComboBox>("codec")->currentIndex(), 2);
    EXPECT_EQ(find<QLabel>("crumb-page")->text(), "设备");
    auto* caption = find<CaptionButton>("close");
    const QPoint corner = caption->mapTo(view.data(), QPoint(caption->width(), 0));
    EXPECT_EQ(view->width() - corner.x(), 9) << "caption buttons 9 px from the right";
    EXPECT_EQ(corner.y(), 9) << "and 9 px from the top";
    // Recent rows: the two saved hosts, the dimmed look, a forget button each.
    ASSERT_TRUE(view->findChild<QWidget*>("recent1"));
    EXPECT_EQ(find<Button>("forget0")->toolTip(), "从列表中删除最近连接");
    save_png(*view, "main_view_recent_light.png");

    // Sidebar: a click changes the page and the breadcrumb; the devices page hides.
    QTest::mouseClick(find<QWidget>("nav-settings"), Qt::LeftButton);
    EXPECT_EQ(app->read().page, Page::Settings);
    EXPECT_EQ(find<QLabel>("crumb-page")->text(), "设置");
    EXPECT_FALSE(view->devices_page()->isVisible());
    QTest::mouseClick(find<QWidget>("nav-devices"), Qt::LeftButton);
    EXPECT_TRUE(view->devices_page()->isVisible());
}

TEST_F(MainViewTest, EachPageInTheFrameLightAndDark) {
    open();
    const char* navs[] = {"nav-devices", "nav-host", "nav-settings", "nav-about"};
    const char* names[] = {"devices", "host", "settings", "about"};
    const char* crumbs[] = {"设备", "本机", "设置", "关于"};
    for (Appearance look : {Appearance::Light, Appearance::Dark}) {
        view->set_appearance(look);
        for (size_t i = 0; i < 4; ++i) {
            QTest::mouseClick(find<QWidget>(navs[i]), Qt::LeftButton);
            EXPECT_EQ(static_cast<size_t>(app->read().page), i);
            EXPECT_EQ(find<QLabel>("crumb-page")->text(), crumbs[i]);
            for (size_t j = 0; j < 4; ++j)
                EXPECT_EQ(view->page_widget(static_cast<Page>(j))->isVisible(), i == j) << names[i] << j;
            save_png(*view, std::string("main_view_page_") + names[i] +
                                (look == Appearance::Dark ? "_dark.png" : "_light.png"));
        }
    }
    EXPECT_EQ(fx.store->stored.ui.appearance, Appearance::Dark);
}

TEST_F(MainViewTest, ChipsSelectsAndBitrateBoxStoreAndSaveTheirSetting) {
    open();
    auto* fps60 = find<QWidget>("fps1");
    QTest::mouseClick(fps60, Qt::LeftButton);
    EXPECT_EQ(stored().fps, 60);
    EXPECT_EQ(app->read().config.settings.fps, 60);
    QTest::mouseClick(find<QWidget>("quality4"), Qt::LeftButton);
    EXPECT_EQ(stored().quality, Quality::Custom);
    auto* bitrate_field = find<QWidget>("bitrate-field");
    EXPECT_TRUE(bitrate_field->isVisible()) << "the bitrate row shows for 自定义 only";

    // The bitrate box: typed text, clamped; unreadable text stores nothing.
    auto* bitrate = find<QLineEdit>("bitrate");
    struct Typed {
        const char* text;
        uint32_t stored;
    };
    for (const Typed& t : {Typed{"45", 45}, Typed{"1", 2}, Typed{"900", 400}, Typed{"+80", 80}, Typed{"abc", 80},
                           Typed{"", 80}, Typed{"+", 80}}) {
        bitrate->selectAll();
        QTest::keyClick(bitrate, Qt::Key_Backspace);
        if (*t.text) QTest::keyClicks(bitrate, t.text);
        EXPECT_EQ(stored().custom_mbps, t.stored) << t.text;
    }
    const int saves = fx.store->saves;
    QTest::keyClick(bitrate, Qt::Key_Return);
    EXPECT_FALSE(app->read().session) << "Enter in the bitrate box connects nothing";
    EXPECT_EQ(fx.store->saves, saves);

    // A select's own selection set by code runs no handler; a confirmed choice does.
    auto* resolution = find<QComboBox>("resolution");
    resolution->setCurrentIndex(6);
    EXPECT_EQ(stored().resolution, Resolution::R1440) << "not confirmed";
    resolution->setCurrentIndex(4);
    resolution->setFocus();
    QTest::keyClick(resolution, Qt::Key_Down);
    EXPECT_EQ(stored().resolution, Resolution::R1080);
    auto* codec = find<QComboBox>("codec");
    codec->setFocus();
    QTest::keyClick(codec, Qt::Key_Down);
    QTest::keyClick(codec, Qt::Key_Down);
    EXPECT_EQ(stored().codec, Codec::Hevc);

    // The estimate follows at once.
    auto* first = find<QLabel>("first-line-text");
    EXPECT_EQ(first->text(), "预计 1920×1080 @ 60 fps  ·  HEVC  ·  约 80 Mbit/s");
    EXPECT_FALSE(find<QLabel>("hint0")->isVisible());
    bitrate->selectAll();
    QTest::keyClicks(bitrate, "900");
    EXPECT_EQ(first->text(), "预计 1920×1080 @ 60 fps  ·  HEVC  ·  约 400 Mbit/s");
    EXPECT_TRUE(find<QLabel>("hint0")->isVisible());
    EXPECT_EQ(find<QLabel>("hint0")->text().toStdString(), kHintHighBitrate);

    // A clicked selected chip changes nothing; an fps of 75 selects no chip.
    const int before = fx.store->saves;
    QTest::mouseClick(fps60, Qt::LeftButton);
    EXPECT_EQ(fx.store->saves, before);
}

// The bitrate box shows the custom bitrate in force: at the start, and once an edit ends
// (Enter or the focus leaving), whatever was typed.
TEST_F(MainViewTest, TheBitrateBoxShowsTheValueInForce) {
    fx.store->stored.settings.quality = Quality::Custom;
    fx.store->stored.settings.custom_mbps = 1000;
    open();
    auto* bitrate = find<QLineEdit>("bitrate");
    EXPECT_EQ(bitrate->text(), "400") << "a stored 1000 is used as 400";
    struct Typed {
        const char* text;
        bool by_enter;
        const char* shown;
    };
    for (const Typed& t : {Typed{"1000", true, "400"}, Typed{"1", false, "2"}, Typed{"abc", true, "2"},
                           Typed{" +45 ", false, "45"}, Typed{"", true, "45"}}) {
        bitrate->setFocus();
        bitrate->selectAll();
        QTest::keyClick(bitrate, Qt::Key_Backspace);
        if (*t.text) QTest::keyClicks(bitrate, t.text);
        EXPECT_EQ(bitrate->text().toStdString(), t.text) << "kept while typing";
        if (t.by_enter) {
            QTest::keyClick(bitrate, Qt::Key_Return);
        } else {
            // Sent directly: without a window manager the window need not hold the focus.
            QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
            QApplication::sendEvent(bitrate, &out);
        }
        EXPECT_EQ(bitrate->text().toStdString(), t.shown) << t.text;
    }
}

TEST_F(MainViewTest, RowsFillTheFormForgetRemovesAndEnterInThePasswordBoxConnects) {
    fx.store->stored.hosts = {saved_host("10.1.1.2", 47800, "saved", "secret", 5)};
    open();
    // Two devices with different names: no auto-fill; the first has displays 3 (primary) and 5.
    DiscoveredDevice a = testing::device(
        0xC0A80114, 47800, {testing::display(3, 2560, 1440, true), testing::display(5, 1920, 1080, false)});
    DiscoveredDevice b = testing::device(0xC0A80115, 47800);
    find<QLineEdit>("address")->clear();
    testing::apply_event(app, event::Devices{{a, b}});
    one_event_loop_pass();
    auto* row = view->findChild<DeviceRow*>("found0");
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->selected());
    click_on_screen(row);
    EXPECT_EQ(find<QLineEdit>("address")->text(), "192.168.1.20");
    EXPECT_EQ(find<QLineEdit>("password")->text(), "");
    EXPECT_TRUE(row->selected());
    EXPECT_TRUE(find<QWidget>("display-field")->isVisible());
    EXPECT_EQ(find<QComboBox>("display")->count(), 2);
    EXPECT_EQ(find<QComboBox>("display")->currentText(), "D3  2560×1440（主显示器）");
    EXPECT_EQ(app->read().display_id, 3u);
    auto* display = find<QComboBox>("display");
    display->setFocus();
    QTest::keyClick(display, Qt::Key_Down);
    EXPECT_EQ(app->read().display_id, 5u);

    // The saved host, offline: its row fills address and password.
    click_on_screen(view->findChild<DeviceRow*>("recent0"));
    EXPECT_EQ(find<QLineEdit>("address")->text(), "10.1.1.2");
    EXPECT_EQ(find<QLineEdit>("password")->text(), "secret");
    EXPECT_FALSE(find<QWidget>("display-field")->isVisible()) << "not a discovered host";

    // Enter in the password box connects with what is typed.
    auto* password = find<QLineEdit>("password");
    password->setFocus();
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(app->read().session);
    EXPECT_EQ(app->read().session->host, "10.1.1.2");
    EXPECT_EQ(app->read().session->password, "secret");
    one_event_loop_pass();
    EXPECT_FALSE(find<QLineEdit>("address")->isEnabled()) << "the form is off during a session";
    EXPECT_FALSE(find<QComboBox>("resolution")->isEnabled());
    EXPECT_FALSE(find<Button>("refresh")->isEnabled());
    EXPECT_TRUE(find<Button>("disconnect")->isVisible());
    EXPECT_EQ(find<Button>("disconnect")->text(), "取消");
    EXPECT_EQ(find<QLabel>("first-line-text")->text(), "正在连接 10.1.1.2…");
    EXPECT_EQ(find<QLabel>("status-session-text")->text(), "正在连接 10.1.1.2…");
    const uint16_t fps = stored().fps;
    click_on_screen(find<QWidget>("fps0"));
    EXPECT_EQ(stored().fps, fps) << "chips are inert during a session";
    click_on_screen(view->findChild<DeviceRow*>("found0"));
    EXPECT_EQ(find<QLineEdit>("address")->text(), "10.1.1.2") << "rows do not change the form during a session";
    click_on_screen(find<Button>("disconnect"));
    EXPECT_TRUE(app->read().session->stop->load());
    app->update([](AppState& s, AppContext& cx) {
        s.session.reset();
        cx.notify();
    });

    // Forget removes the saved host and saves.
    ASSERT_TRUE(view->findChild<Button*>("forget0"));
    click_on_screen(view->findChild<Button*>("forget0"));
    pump(20);
    EXPECT_TRUE(fx.store->stored.hosts.empty());
    EXPECT_FALSE(find<QWidget>("recent-section")->isVisible());
}

TEST_F(MainViewTest, AClickedSavedHostBringsBackItsDisplayAlsoWhenTheListStays) {
    fx.store->stored.hosts = {saved_host("192.168.1.20", 47800, "desk", "pw", 5)};
    open();
    DiscoveredDevice d = testing::device(
        0xC0A80114, 47800, {testing::display(3, 2560, 1440, true), testing::display(5, 1920, 1080, false)});
    testing::apply_event(app, event::Devices{{d}});
    pump(20);
    auto* display = find<QComboBox>("display");
    EXPECT_EQ(display->currentText(), "D5  1920×1080") << "the saved host's display";
    display->setFocus();
    QTest::keyClick(display, Qt::Key_Up);
    EXPECT_EQ(app->read().display_id, 3u);
    EXPECT_EQ(display->currentText(), "D3  2560×1440（主显示器）");
    QTest::mouseClick(view->findChild<DeviceRow*>("found0"), Qt::LeftButton);
    EXPECT_EQ(app->read().display_id, 5u);
    EXPECT_EQ(display->currentText(), "D5  1920×1080") << "the row shown is the display a connect uses";
}

TEST_F(MainViewTest, OpeningAgainActivatesTheOpenWindowAndKeepsItsForm) {
    app = fx.make();
    open_main_window(app, theme);
    MainView* first = main_view();
    ASSERT_TRUE(first);
    view = first;
    auto* address = find<QLineEdit>("address");
    QTest::keyClicks(address, "10.9.9.9");
    first->showMinimized();
    pump(50);
    open_main_window(app, theme);
    EXPECT_EQ(main_view(), first) << "no second window";
    EXPECT_EQ(address->text(), "10.9.9.9");
    EXPECT_FALSE(first->isMinimized());
}

TEST_F(MainViewTest, RowsAreRebuiltOnlyWhenTheirModelChanges) {
    open();
    testing::apply_event(app, event::Devices{{testing::device(0xC0A80114, 47800)}});
    pump(20);
    QPointer<QWidget> row = view->findChild<QWidget*>("found0");
    ASSERT_TRUE(row);
    auto* address = find<QLineEdit>("address");
    address->setFocus();
    address->clear();
    QTest::keyClicks(address, "192.168.1.2");
    pump(20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(row) << "typing keeps the rows";
    if (view->isActiveWindow()) {
        EXPECT_TRUE(address->hasFocus());
    }
    EXPECT_EQ(address->cursorPosition(), 11);
    testing::apply_event(app, event::Scanning{false});
    pump(20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(row);
    testing::apply_event(app, event::Devices{{testing::device(0xC0A80115, 47800)}});
    pump(20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(row) << "a new list rebuilds them";
}

TEST_F(MainViewTest, AutoFillsFromTheOneHostListed) {
    open();
    DiscoveredDevice a = testing::device(0xC0A80114, 47810);
    DiscoveredDevice twin = a;
    twin.ip = 0xC0A80115;  // the same host on a second address
    testing::apply_event(app, event::Devices{{a, twin}});
    EXPECT_EQ(find<QLineEdit>("address")->text(), "192.168.1.20:47810");
}

TEST_F(MainViewTest, MinimisesAroundASessionAndAReopenedWindowDoesNotMinimiseItself) {
    open();
    set_session(running_session());
    EXPECT_TRUE(view->window_hidden());
    EXPECT_TRUE(view->isMinimized());
    EXPECT_EQ(find<QLabel>("status-session-text")->text(), "正在控制 10.0.0.1");

    // The user closes the window (to the tray) and opens it again while the session runs.
    app->update([](AppState& s, AppContext&) { s.tray_shown = true; });
    view->close();
    pump(50);
    EXPECT_FALSE(view) << "closing drops the view";
    EXPECT_TRUE(fx.opened.empty()) << "the tray keeps the application";
    view = new MainView(app, theme);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));
    EXPECT_EQ(view->last_session_events(), app->read().session_events);
    testing::apply_event(app, event::Scanning{false});
    pump(100);
    EXPECT_FALSE(view->isMinimized()) << "the reopened window stays open";
    EXPECT_FALSE(view->window_hidden());

    // A session signal while connected hides it; the end brings it back.
    testing::apply_event(app, event::SessionSignal{});
    pump(100);
    EXPECT_TRUE(view->isMinimized());
    set_session(std::nullopt);
    EXPECT_FALSE(view->isMinimized());
    EXPECT_FALSE(view->window_hidden());
}

// A window maximised before a session comes back maximised after it.
TEST_F(MainViewTest, AMaximisedWindowComesBackMaximisedAfterASession) {
    open();
    view->showMaximized();
    pump(50);
    ASSERT_TRUE(view->isMaximized());
    set_session(running_session());
    ASSERT_TRUE(view->isMinimized());
    set_session(std::nullopt);
    EXPECT_FALSE(view->isMinimized());
    EXPECT_TRUE(view->isMaximized());
}

TEST_F(MainViewTest, ClosingWithoutATrayIconQuitsThroughTheSharedFlow) {
    open();
    const Session session = running_session();
    app->update([&](AppState& s, AppContext&) {
        s.session = session;
        s.host_running = true;
    });
    view->close();
    pump(20);
    EXPECT_TRUE(session.stop->load()) << "the session is stopped";
    EXPECT_NE(std::find(fx.backend->calls.begin(), fx.backend->calls.end(), "stop"), fx.backend->calls.end());
    EXPECT_TRUE(app->read().quit_requested) << "waiting for the session's end before quitting";
}

// --- against a real host

// Closed by the test to see the connecting state before the connection is up.
std::atomic<bool> g_connect_gate{true};

SessionResult stand_in_session(SessionParams params, SessionHandles handles) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!g_connect_gate.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return testing::connect_until_stopped(params, handles);
}

// Threads this spawner starts join the namespace first (a thread's network namespace is
// its own; the test's GUI thread stays where it is).
Spawner namespaced_spawner(std::string ns) {
    return [ns = std::move(ns), inner = system_spawner()](std::string_view name, std::function<void()> body) {
        return inner(name, [ns, body = std::move(body)] {
            const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
            ::close(fd);
            body();
        });
    };
}

TEST_F(MainViewTest, ConnectsToARealHostFoundOnTheLan) {
    auto net = vesko::testing::TestNetwork::create(2);
    if (!net) GTEST_SKIP() << "no test network: " << net.error().full();
    auto host_x = vesko::testing::XvfbServer::start(1280, 720);
    ASSERT_TRUE(host_x) << host_x.error().full();
    char host_dir[] = "/tmp/vesko-mv-host-XXXXXX";
    const std::string host_appdata = ::mkdtemp(host_dir);
    auto host = vesko::testing::ChildProcess::start({std::string(VESKO_EXE), "--host", "--password", "246810"},
                                                    {{"DISPLAY", host_x->display()},
                                                     {"APPDATA", host_appdata},
                                                     {"COMPUTERNAME", "e2e-host"},
                                                     {"PULSE_SERVER", "unix:/nonexistent"}},
                                                    {"ip", "netns", "exec", net->name(0)});
    ASSERT_TRUE(vesko::testing::eventually(
        [&] {
            return vesko::testing::read_file(host_appdata + "/vesko/host.log").find("listening on TCP") !=
                   std::string::npos;
        },
        10s))
        << host.err();

    char home_dir[] = "/tmp/vesko-mv-home-XXXXXX";
    const std::string home = ::mkdtemp(home_dir);
    setenv("APPDATA", (home + "/app").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    AppDeps deps = system_app_deps();
    deps.spawn = namespaced_spawner(net->name(1));
    deps.executor = std::make_shared<QtExecutor>(qApp);
    AppServices services;
    services.device_name = "VIEWER";
    services.hevc_probe = std::make_shared<HevcProbe>([] { return false; });
    services.run_session = std::make_shared<RunSession>(stand_in_session);
    app = AppState::create(std::move(services), std::move(deps));
    view = new MainView(app, theme);
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view));

    const std::string address = vesko::testing::TestNetwork::address(0);
    ASSERT_TRUE(pump_until([&] { return view->findChild<DeviceRow*>("found0") != nullptr; }, 20s))
        << "discovery finds the host";
    auto* row = view->findChild<DeviceRow*>("found0");
    auto* title = row->findChild<QLabel*>("row-title");
    EXPECT_EQ(title->text(), "e2e-host");
    const std::string subtitle = row->findChild<QLabel*>("row-subtitle")->text().toStdString();
    EXPECT_EQ(subtitle.rfind(address + "  ·  ", 0), 0u) << subtitle;
    EXPECT_TRUE(subtitle.ends_with("  ·  1280×720")) << subtitle << ": one display, its size";
    save_png(*view, "main_view_found_host.png");

    // A wrong password first: the notice in the danger colour.
    find<QLineEdit>("address")->clear();
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(find<QLineEdit>("address")->text().toStdString(), address);
    auto* password = find<QLineEdit>("password");
    QTest::keyClicks(password, "000000");
    QTest::mouseClick(find<Button>("connect"), Qt::LeftButton);
    ASSERT_TRUE(app->read().session);
    auto* notice = find<QLabel>("notice");
    ASSERT_TRUE(pump_until([&] { return !app->read().session && notice->isVisible(); }, 20s));
    EXPECT_NE(notice->text().toStdString().find("密码错误 (wrong password)"), std::string::npos)
        << notice->text().toStdString();
    EXPECT_EQ(notice->palette().color(QPalette::WindowText), theme_color(view->theme(), "danger.background"));
    save_png(*view, "main_view_wrong_password.png");

    // The right one.
    password->clear();
    QTest::keyClicks(password, "246810");
    g_connect_gate.store(false);
    QTest::mouseClick(find<Button>("connect"), Qt::LeftButton);
    pump(50);
    auto* first = find<QLabel>("first-line-text");
    EXPECT_EQ(first->text().toStdString(), "正在连接 " + address + "…");
    EXPECT_EQ(find<QLabel>("status-session-text")->text().toStdString(), "正在连接 " + address + "…");
    EXPECT_EQ(find<Button>("disconnect")->text(), "取消");
    g_connect_gate.store(true);
    ASSERT_TRUE(pump_until([&] { return first->text() == "会话进行中"; }, 20s)) << first->text().toStdString();
    EXPECT_EQ(find<QLabel>("status-session-text")->text().toStdString(), "正在控制 " + address);
    EXPECT_TRUE(find<Button>("disconnect")->isVisible());
    EXPECT_EQ(find<Button>("disconnect")->text(), "断开");
    view->showNormal();  // the session minimised it
    pump(200);
    save_png(*view, "main_view_in_session.png");

    QTest::mouseClick(find<Button>("disconnect"), Qt::LeftButton);
    ASSERT_TRUE(pump_until([&] { return !app->read().session; }, 20s));
    EXPECT_EQ(notice->text(), "会话已结束");
    EXPECT_FALSE(view->isMinimized()) << "restored after the session";
    auto protection = user_data_protection();
    const Config saved = load_config_from(home + "/app/vesko/config.json", *protection);
    ASSERT_FALSE(saved.hosts.empty());
    EXPECT_EQ(saved.hosts[0].addr, address);
    EXPECT_EQ(saved.hosts[0].name, "e2e-host");
    EXPECT_EQ(saved.hosts[0].password, "246810");

    delete view.data();
    host.terminate();
    std::filesystem::remove_all(host_appdata);
    std::filesystem::remove_all(home);
}

// Each way a connect fails, as the notice tells it, a bare number in the address box, and
// 取消 while a host holds the connection silent: the real session runner on loopback, with
// a fake connect only for the unreachable address (no traffic may leave this machine).
TEST_F(MainViewTest, ConnectErrorNoticesAndCancelWhileConnecting) {
    using vesko::testing::HostScript;
    using vesko::testing::ScriptedHost;
    char appdata_dir[] = "/tmp/vesko-mv-notices-XXXXXX";
    const std::string appdata = ::mkdtemp(appdata_dir);
    setenv("APPDATA", appdata.c_str(), 1);  // the runner writes client.log there
    FirstConnector connect;
    fx.runner = [&](SessionParams params, SessionHandles handles) {
        auto services = default_runner_services([](SessionParams p, ViewerSession, SessionHandles) {
            return Result<WindowOutcome>(WindowOutcome{std::nullopt, p.settings, p.display_id});
        });
        services.probe_size = [](SessionParams&) {};
        if (connect) services.connect = connect;
        return run_viewer_session(std::move(params), std::move(handles), services);
    };
    open();
    fx.spawns->mode = testing::FakeSpawner::Mode::Thread;  // sessions only: discovery stays held
    auto* notice = find<QLabel>("notice");
    auto submit = [&](const std::string& address) {
        auto* box = find<QLineEdit>("address");
        box->clear();
        QTest::keyClicks(box, QString::fromStdString(address));
        auto* password = find<QLineEdit>("password");
        password->clear();
        QTest::keyClicks(password, "246810");
        QTest::mouseClick(find<Button>("connect"), Qt::LeftButton);
    };
    auto session_ended = [&](std::chrono::milliseconds limit) {
        return pump_until(
            [&] {
                fx.executor->run_pending();
                return !app->read().session;
            },
            limit);
    };
    const QColor danger = theme_color(view->theme(), "danger.background");

    uint16_t closed_port = 0;
    {
        auto host = ScriptedHost::start();  // a free port, closed again at once
        ASSERT_TRUE(host);
        closed_port = (*host)->port();
    }
    HostScript silent_script;
    silent_script.reply = HostScript::Reply::Silent;
    HostScript hangup_script;
    hangup_script.reply = HostScript::Reply::Hangup;
    auto hangup = ScriptedHost::start(hangup_script);
    auto silent = ScriptedHost::start(silent_script);
    ASSERT_TRUE(hangup && silent);
    struct Case {
        const char* name;
        std::string address;
        ConnectFailure failure;
        std::string system_text;
        FirstConnector connect;
    };
    const Case cases[] = {
        {"refused",
         fmt::format("127.0.0.1:{}", closed_port),
         ConnectFailure::Refused,
         fmt::format("connect 127.0.0.1:{}: Connection refused (os error 111)", closed_port),
         {}},
        {"unreachable", "10.1.2.3", ConnectFailure::Unreachable,
         "connect 10.1.2.3:47800: No route to host (os error 113)",
         [](std::string_view, uint16_t, const StreamParams&, const std::atomic<bool>&) -> Result<ViewerSession> {
             return fail(Error::from_os("connect 10.1.2.3:47800", EHOSTUNREACH));
         }},
        {"no_answer", fmt::format("127.0.0.1:{}", (*silent)->port()), ConnectFailure::NoAnswer,
         "waiting for HelloAck: Connection timed out (os error 110)",
         [](std::string_view h, uint16_t port, const StreamParams& p, const std::atomic<bool>& stop) {
             ConnectTimeouts short_wait{1000ms, 300ms};
             short_wait.cancel = [&stop] { return stop.load(); };
             return connect_session(h, port, p, short_wait);
         }},
        {"host_closed",
         fmt::format("127.0.0.1:{}", (*hangup)->port()),
         ConnectFailure::HostClosed,
         "waiting for HelloAck: failed to fill whole buffer",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connect = c.connect;
        submit(c.address);
        ASSERT_TRUE(app->read().session);
        ASSERT_TRUE(session_ended(20s));
        EXPECT_EQ(notice->text().toStdString(),
                  fmt::format("{} ({})", connect_failure_advice(c.failure), c.system_text));
        EXPECT_EQ(notice->palette().color(QPalette::WindowText), danger);
        save_png(*view, fmt::format("main_view_connect_{}.png", c.name));
    }

    // 取消 while the host accepts and never answers: the wait it ends would last 15 s; the
    // bound is generous for a loaded machine.
    connect = {};
    auto held = ScriptedHost::start(silent_script);
    ASSERT_TRUE(held);
    submit(fmt::format("127.0.0.1:{}", (*held)->port()));
    ASSERT_TRUE((*held)->wait_hello());
    const auto clicked = std::chrono::steady_clock::now();
    QTest::mouseClick(find<Button>("disconnect"), Qt::LeftButton);
    ASSERT_TRUE(session_ended(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - clicked, 2s);
    EXPECT_EQ(notice->text(), "已取消连接");
    EXPECT_NE(notice->palette().color(QPalette::WindowText), danger) << "the user's own choice, not an error";
    EXPECT_TRUE((*held)->wait_viewer_gone());
    save_png(*view, "main_view_connect_cancelled.png");

    // A password typed into the address box is not an address.
    submit("141569");
    EXPECT_FALSE(app->read().session);
    pump(20);
    EXPECT_EQ(notice->text(),
              "「141569」不是 IP 地址：IP 地址是用点隔开的四个数，如 192.168.1.20（密码请填在密码框里）");
    save_png(*view, "main_view_connect_bare_number.png");

    unsetenv("APPDATA");
    std::filesystem::remove_all(appdata);
}

}  // namespace
}  // namespace vesko::ui
