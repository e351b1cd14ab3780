// The session window's chrome under Xvfb against the real host: the band in both
// palettes, hover by the pointer, the toolbar's buttons and menus clicked with
// XTest, the toast, fullscreen with its edge toolbar. The viewer's display runs
// openbox, so fullscreen, maximise and minimise have a window manager to honour
// them. Screenshots go to screenshots/ beside the test binary.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "core/config/appearance.h"
#include "core/services/app_services.h"
#include "platform/qt/portal_color_scheme.h"
#include "platform/testing/process_runner.h"
#include "platform/testing/test_servers.h"
#include "viewer/qt/edge_toolbar.h"
#include "viewer/qt/screen_position.h"
#include "viewer/qt/session_chrome.h"
#include "viewer/qt/session_input.h"
#include "viewer/qt/session_widget.h"
#include "viewer/qt/tests/session_x11_fixture.h"
#include "viewer/qt/toast_window.h"
#include "viewer/qt/viewer_app.h"
#include "viewer/session/connection.h"
#include "viewer/session/view_commands.h"

using namespace std::chrono_literals;
using session_x11::HostProcess;
using session_x11::pump_until;
using session_x11::screenshot_dir;
using vesko::testing::ChildProcess;
using vesko::testing::eventually;

namespace {

std::optional<vesko::testing::XvfbServer> viewer_display;
std::optional<ChildProcess> window_manager;

// The desktop portal's Settings.Read on a private session bus, answered from a
// thread of its own (the chrome reads it with a blocking call on the GUI thread).
class FakePortal final : public QDBusVirtualObject {
public:
    std::atomic<uint> scheme{0};
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QLatin1String("Read")) return false;
        const QVariant inner = QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme.load())));
        connection.send(message.createReply(QVariant::fromValue(QDBusVariant(inner))));
        return true;
    }
};

struct PrivateBus {
    std::optional<ChildProcess> daemon;
    std::string dir;
    std::string address;
    QThread thread;
    FakePortal* portal = nullptr;
    bool serving = false;

    void start() {
        char templ[] = "/tmp/vesko-chrome-bus-XXXXXX";
        dir = ::mkdtemp(templ);
        address = "unix:path=" + dir + "/bus";
        daemon.emplace(ChildProcess::start({"dbus-daemon", "--session", "--nofork", "--address=" + address}, {}));
        if (eventually([&] { return std::filesystem::exists(dir + "/bus"); }, 5s)) {
            ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        }
    }
    // Once the application object exists.
    void serve() {
        if (!std::filesystem::exists(dir + "/bus")) return;
        portal = new FakePortal();
        portal->moveToThread(&thread);
        thread.start();
        QDBusConnection c = QDBusConnection::connectToBus(QString::fromStdString(address), "fake-portal");
        serving = c.isConnected() && c.registerVirtualObject(vesko::kPortalPath, portal) &&
                  c.registerService(vesko::kPortalService);
    }
    void change(uint value) {
        portal->scheme = value;
        QDBusMessage signal = QDBusMessage::createSignal(vesko::kPortalPath, vesko::kPortalSettings, "SettingChanged");
        signal << QString(vesko::kAppearanceNamespace) << QString(vesko::kColorSchemeKey)
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        QDBusConnection(QString("fake-portal")).send(signal);
    }
    // Before the application object goes.
    void stop_portal() {
        if (portal == nullptr) return;
        QDBusConnection::disconnectFromBus("fake-portal");
        thread.quit();
        thread.wait();
        delete portal;
        portal = nullptr;
    }
    // The application's own connection to the bus is Qt's, not the application
    // object's: Qt's D-Bus thread keeps it open past main until its own global goes.
    // A daemon killed before that is seen going on that thread while the process
    // exits. This object was made before Qt's global, so it goes after it.
    ~PrivateBus() {
        daemon.reset();
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }
};
PrivateBus bus;

void pump_for(std::chrono::milliseconds time) {
    pump_until([] { return false; }, time);
}

// The display as it is now, through the viewer's own screen.
QImage grab(const QRect& area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

QImage save_shot(const QRect& area, const std::string& name) {
    QImage image = grab(area);
    EXPECT_TRUE(image.save(QString::fromStdString((screenshot_dir() / name).string()), "PNG"));
    return image;
}

std::string hex(QRgb rgb) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", qRed(rgb), qGreen(rgb), qBlue(rgb));
    return text;
}

std::string pixel(const QImage& image, int x, int y) { return hex(image.pixel(x, y)); }

// How many pixels of a rectangle of image differ from colour.
int pixels_not(const QImage& image, const QRect& r, const std::string& colour) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) n += pixel(image, x, y) != colour ? 1 : 0;
    }
    return n;
}

bool is_black(QRgb p) { return qRed(p) < 24 && qGreen(p) < 24 && qBlue(p) < 24; }

// Pixels of a rectangle of image that are black (every channel below 24) where
// reference, when given, is not.
int black_pixels(const QImage& image, const QRect& r, const QImage* reference = nullptr) {
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        for (int x = r.left(); x <= r.right(); ++x) {
            if (reference != nullptr && is_black(reference->pixel(x, y))) continue;
            n += is_black(image.pixel(x, y)) ? 1 : 0;
        }
    }
    return n;
}

// Paints the host's whole screen once with four bands of colour, none of them dark, and
// leaves it still.
void paint_still_desktop(const std::string& display, uint16_t width, uint16_t height) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    const uint32_t colours[] = {0xC04848, 0x48B048, 0x4868C8, 0xC8B040};
    for (uint16_t band = 0; band < 4; ++band) {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colours[band]);
        const xcb_rectangle_t r{static_cast<int16_t>(band * width / 4), 0, static_cast<uint16_t>(width / 4 + 1),
                                height};
        xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
    }
    xcb_free_gc(c, gc);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has drawn it
    xcb_disconnect(c);
}

// The pointer and buttons of the viewer's display, as a person would use them.
class Pointer {
public:
    Pointer() : c_(xcb_connect(viewer_display->display().c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~Pointer() { xcb_disconnect(c_); }
    void move(QPoint at) {
        xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, static_cast<int16_t>(at.x()),
                            static_cast<int16_t>(at.y()), 0);
        xcb_flush(c_);
        pump_for(150ms);
    }
    void click(QPoint at) {
        move(at);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_flush(c_);
        pump_for(50ms);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_flush(c_);
        pump_for(200ms);
    }
    void key(uint8_t keycode, bool down) {
        xcb_test_fake_input(c_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_flush(c_);
        pump_for(30ms);
    }
    void double_click(QPoint at) {
        move(at);
        for (int i = 0; i < 2; ++i) {
            xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
            xcb_flush(c_);
            pump_for(30ms);
            xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
            xcb_flush(c_);
            pump_for(30ms);
        }
        pump_for(200ms);
    }
    void drag(QPoint from, QPoint to) {
        move(from);
        xcb_test_fake_input(c_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_flush(c_);
        pump_for(50ms);
        move(QPoint((from.x() + to.x()) / 2, to.y()));
        move(to);
        xcb_test_fake_input(c_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_flush(c_);
        pump_for(200ms);
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

class SessionChromeX11 : public session_x11::SessionX11Test {
protected:
    static void SetUpTestSuite() {
        host_ = new HostProcess;
        // Larger than every preset the tests choose, so the stream follows the choice.
        host_->start(2560, 1440, "色彩主机");
    }
    void SetUp() override {
        SessionX11Test::SetUp();
        vesko::set_global_appearance(static_cast<uint8_t>(vesko::Appearance::Light));
    }
    void TearDown() override {
        if (run_) {
            run_->handles.stop->store(true);
            pump_until([&] { return run_->done.load(); }, 10s);
            if (run_->thread.joinable()) run_->thread.join();
        }
        SessionX11Test::TearDown();
    }

    vesko::SessionParams params() const {
        vesko::SessionParams p;
        p.host = "127.0.0.1";
        p.port = host_->port();
        p.password = "246810";
        p.settings.codec = vesko::Codec::H264;
        p.settings.resolution = vesko::Resolution::R720;
        p.settings.audio = false;
        p.native_size = vesko::DisplaySize{2560, 1440};
        return p;
    }

    // Starts a session and waits for its view to show with a session attached.
    vesko::SessionWidget* open_view(vesko::SessionParams p) {
        run_ = start_session(std::move(p));
        vesko::SessionWidget* view = nullptr;
        const bool shown = pump_until(
            [&] {
                view = shown_view();
                return view != nullptr && view->window() != nullptr && view->window()->attached;
            },
            20s);
        EXPECT_TRUE(shown);
        if (!shown) return nullptr;
        pump_for(500ms);
        return view;
    }

    // A band item's rectangle on the screen (device pixels are logical here).
    static QRect item_rect(vesko::SessionWidget& view, uint8_t kind, uint8_t id = 0) {
        for (const vesko::ChromeItem& item : view.chrome()->band_layout().items) {
            if (item.kind == kind && (kind != vesko::kToolbarItem || item.id == id)) {
                const QPoint origin = vesko::screen_origin(view);
                return QRect(origin.x() + item.rect.left, origin.y() + item.rect.top, item.rect.right - item.rect.left,
                             item.rect.bottom - item.rect.top);
            }
        }
        ADD_FAILURE() << "no band item " << int(kind) << "/" << int(id);
        return {};
    }

    size_t hello_count(const std::string& text) const {
        const std::string log = host_->log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    }

    std::unique_ptr<Running> run_;
};

}  // namespace

TEST_F(SessionChromeX11, TheBandPaintsInBothPalettesAndTheHoveredCloseButtonTurnsRed) {
    vesko::SessionWidget* view = open_view(params());
    ASSERT_NE(view, nullptr);
    const QRect band(vesko::screen_origin(*view), QSize(view->width(), 34));
    Pointer pointer;
    pointer.move(QPoint(5, 1000));  // off the view

    QImage light = save_shot(band, "band_light.png");
    EXPECT_EQ(pixel(light, 4, 2), "#F3F3F3");
    EXPECT_EQ(pixel(light, band.width() / 2, 1), "#F3F3F3");
    // The toolbar's Chinese labels are drawn: their text rectangles hold glyph pixels.
    const QRect picture = item_rect(*view, vesko::kToolbarItem, vesko::kPictureButton).translated(-band.topLeft());
    const QRect label(picture.left() + 34, picture.top() + 2, picture.width() - 36, picture.height() - 4);
    EXPECT_GT(pixels_not(light, label, "#F3F3F3"), 20);
    // The title is the host's (Chinese) name.
    EXPECT_GT(pixels_not(light, QRect(14, 8, 60, 18), "#F3F3F3"), 20);

    vesko::set_global_appearance(static_cast<uint8_t>(vesko::Appearance::Dark));
    view->update();
    pump_for(300ms);
    QImage dark = save_shot(band, "band_dark.png");
    EXPECT_EQ(pixel(dark, 4, 2), "#202020");
    EXPECT_GT(pixels_not(dark, label, "#202020"), 20);

    const QRect close = item_rect(*view, vesko::kCloseItem);
    EXPECT_EQ(close.width(), 46);
    EXPECT_EQ(close.right() + 1, band.right() + 1);
    pointer.move(close.center());
    EXPECT_TRUE(pump_until([&] { return view->chrome()->band_hover().kind == vesko::kCloseItem; }, 2s));
    pump_for(200ms);
    QImage hovered = save_shot(band, "band_dark_close_hovered.png");
    const QRect local_close = close.translated(-band.topLeft());
    EXPECT_EQ(pixel(hovered, local_close.left() + 3, local_close.top() + 3), "#C42B1C");
    EXPECT_EQ(pixel(hovered, local_close.left() - 3, local_close.top() + 3), "#202020");

    // Down into the picture: the band has nothing hovered any more.
    pointer.move(close.center() + QPoint(0, 200));
    EXPECT_TRUE(pump_until([&] { return view->chrome()->band_hover().is_nothing(); }, 2s));
    pointer.move(close.center());
    ASSERT_TRUE(pump_until([&] { return view->chrome()->band_hover().kind == vesko::kCloseItem; }, 2s));

    vesko::set_global_appearance(static_cast<uint8_t>(vesko::Appearance::Light));
    view->update();
    pump_for(300ms);
    QImage light_hovered = save_shot(band, "band_light_close_hovered.png");
    EXPECT_EQ(pixel(light_hovered, local_close.left() + 3, local_close.top() + 3), "#C42B1C");
}

// Each band menu (and each submenu of 画质) is opened over a still host screen and
// closed again: the video window shows the picture again where the menu was, though the
// host sends nothing new.
TEST_F(SessionChromeX11, AClosedBandMenuLeavesThePictureWhole) {
    paint_still_desktop(host_->display(), 2560, 1440);
    vesko::SessionParams p = params();
    p.settings.show_stats = false;  // no toast over the picture
    vesko::SessionWidget* view = open_view(p);
    ASSERT_NE(view, nullptr);
    // The video area below the 34 px band, where the window is on the screen now.
    QRect picture;
    const auto place = [&] {
        picture = QRect(vesko::screen_origin(*view) + QPoint(0, 34), QSize(view->width(), view->height() - 34));
        return picture;
    };
    // The host's picture has no black but, at most, its cursor's outline.
    const bool filled =
        pump_until([&] { return black_pixels(grab(place()), QRect(QPoint(0, 0), picture.size())) < 200; }, 20s);
    pump_for(1s);  // the stream settles: the host's screen is still, so nothing new comes
    const QImage host_picture = save_shot(place(), "menu_closed_before.png");
    ASSERT_TRUE(filled) << "the host's picture never filled the video area";
    Pointer pointer;
    const auto close_all = [&] {
        for (int i = 0; i < 4 && view->chrome()->menu_showing(); ++i) {
            pointer.key(9, true);  // Escape
            pointer.key(9, false);
            pump_until([&] { return !view->chrome()->menu_showing(); }, 500ms);
        }
        return !view->chrome()->menu_showing();
    };
    struct Case {
        const char* name;
        uint8_t button;
    };
    for (const Case& c :
         {Case{"picture", vesko::kPictureButton}, Case{"keys", vesko::kKeysButton}, Case{"more", vesko::kMoreButton}}) {
        SCOPED_TRACE(c.name);
        pointer.click(item_rect(*view, vesko::kToolbarItem, c.button).center());
        ASSERT_TRUE(
            pump_until([&] { return view->chrome()->menu_showing() && view->chrome()->open_menu()->isVisible(); }, 3s));
        QMenu* menu = view->chrome()->open_menu();
        // Waits (without failing) until a popup has reached the screen over the picture.
        const auto drawn_over = [&](const QRect& popup) {
            const QRect area = popup.intersected(place());
            const QImage before = host_picture.copy(area.translated(-picture.topLeft()));
            pump_until([&] { return grab(area).convertToFormat(before.format()) != before; }, 3s);
        };
        drawn_over(menu->geometry());
        QRect covered = menu->geometry();
        // Every submenu opens in turn under the pointer.
        for (QAction* action : menu->actions()) {
            if (action->menu() == nullptr) continue;
            pointer.move(menu->geometry().topLeft() + menu->actionGeometry(action).center());
            EXPECT_TRUE(pump_until([&] { return action->menu()->isVisible(); }, 3s)) << action->text().toStdString();
            drawn_over(action->menu()->geometry());
            covered = covered.united(action->menu()->geometry());
        }
        const QRect under = covered.intersected(place());
        ASSERT_FALSE(under.isEmpty()) << "the menu does not lie over the picture";
        ASSERT_TRUE(close_all());
        const QRect local = under.translated(-picture.topLeft());
        int black = -1;
        const bool whole =
            pump_until([&] { return (black = black_pixels(grab(picture), local, &host_picture)) == 0; }, 5s);
        save_shot(QRect(vesko::screen_origin(*view), view->size()), std::string("menu_closed_") + c.name + ".png");
        EXPECT_TRUE(whole) << black << " black pixels left where the menu was";
    }
}

TEST_F(SessionChromeX11, TheStatisticsButtonTogglesTheStatusText) {
    vesko::SessionWidget* view = open_view(params());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_until([&] { return !view->chrome()->stats_short().empty(); }, 5s));
    const std::string summary = view->chrome()->stats_short();
    EXPECT_NE(summary.find("1280×720 H.264  ·  "), std::string::npos) << summary;
    EXPECT_NE(summary.find(" fps  ·  延迟 "), std::string::npos) << summary;
    EXPECT_EQ(view->chrome()->status_text(), view->chrome()->stats_short());
    const QRect band(vesko::screen_origin(*view), QSize(view->width(), 34));
    Pointer pointer;
    pointer.move(QPoint(5, 1000));
    pump_for(1200ms);
    QImage with = save_shot(band, "band_with_statistics.png");
    // The status text follows the title; the band between title and toolbar holds text pixels.
    const QRect stats = item_rect(*view, vesko::kToolbarItem, vesko::kStatsButton);
    const QRect gap(160, 10, 300, 14);
    EXPECT_GT(pixels_not(with, gap, "#F3F3F3"), 50);

    pointer.click(stats.center());
    ASSERT_TRUE(pump_until([&] { return !view->window()->params.settings.show_stats; }, 2s));
    EXPECT_EQ(view->chrome()->status_text(), "");
    pointer.move(QPoint(5, 1000));
    pump_for(300ms);
    QImage without = save_shot(band, "band_without_statistics.png");
    EXPECT_EQ(pixels_not(without, gap, "#F3F3F3"), 0);
    EXPECT_TRUE(view->window()->attached);  // a local toggle: no reconnect

    pointer.click(stats.center());
    ASSERT_TRUE(pump_until([&] { return view->window()->params.settings.show_stats; }, 2s));
    EXPECT_EQ(view->chrome()->status_text(), view->chrome()->stats_short());
}

// Fullscreen, so that the video area (the viewport the host fits its stream into) is
// as large as the display.
TEST_F(SessionChromeX11, TheFullMenuOfTheOHotkeyChoosesA1080pStream) {
    vesko::SessionParams p = params();
    p.settings.show_stats = false;
    p.settings.fullscreen = true;
    vesko::SessionWidget* view = open_view(p);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pump_until([&] { return vesko::screen_rect(*view) == QRect(0, 0, 1920, 1080); }, 3s));
    ASSERT_TRUE(pump_until([&] { return view->chrome()->edge_toolbar().isVisible(); }, 2s));
    pump_for(600ms);  // the viewport goes to the host
    const size_t sessions_before = hello_count("1920x1080@");
    view->activateWindow();
    ASSERT_TRUE(pump_until([&] { return view->input()->active() && view->input()->keyboard_grabbed(); }, 5s));
    // Ctrl+Alt+Shift+O (X keycodes: evdev + 8).
    Pointer keys;
    constexpr uint8_t kCtrlL = 37, kAltL = 64, kShiftL = 50, kKeyO = 32;
    for (uint8_t k : {kCtrlL, kAltL, kShiftL, kKeyO}) keys.key(k, true);
    for (uint8_t k : {kKeyO, kShiftL, kAltL, kCtrlL}) keys.key(k, false);
    ASSERT_TRUE(
        pump_until([&] { return view->chrome()->menu_showing() && view->chrome()->open_menu()->isVisible(); }, 2s));
    EXPECT_TRUE(view->window()->menu_open);
    EXPECT_FALSE(view->input()->keyboard_grabbed());  // the menu has the keyboard
    QMenu* menu = view->chrome()->open_menu();
    pump_for(300ms);
    // Opened 2 px below the edge toolbar's tab, at its left.
    EXPECT_EQ(menu->geometry().topLeft(), QPoint(932, 12 + 2));
    save_shot(menu->geometry().adjusted(-40, -14, 40, 10), "full_menu.png");

    QAction* resolution = nullptr;
    for (QAction* a : menu->actions()) {
        if (a->text() == QStringLiteral("分辨率")) resolution = a;
    }
    ASSERT_NE(resolution, nullptr);
    ASSERT_NE(resolution->menu(), nullptr);
    Pointer pointer;
    const QPoint over_resolution = menu->geometry().topLeft() + menu->actionGeometry(resolution).center();
    pointer.move(over_resolution);
    QMenu* sub = resolution->menu();
    ASSERT_TRUE(pump_until([&] { return sub->isVisible(); }, 3s));
    pump_for(300ms);
    QAction* p1080 = nullptr;
    for (QAction* a : sub->actions()) {
        if (a->text() == QStringLiteral("1080p  1920×1080")) p1080 = a;
    }
    ASSERT_NE(p1080, nullptr);
    save_shot(sub->geometry().united(menu->geometry()).adjusted(-10, -10, 10, 10), "full_menu_resolution.png");
    // Into the submenu on the row it opened from, then down to the item.
    pointer.move(QPoint(sub->geometry().left() + 12, over_resolution.y()));
    pointer.click(sub->geometry().topLeft() + sub->actionGeometry(p1080).center());
    ASSERT_TRUE(pump_until([&] { return !view->chrome()->menu_showing(); }, 2s));
    EXPECT_FALSE(view->window()->menu_open);
    EXPECT_TRUE(view->input()->keyboard_grabbed());
    EXPECT_EQ(view->window()->params.settings.resolution, vesko::Resolution::R1080);
    EXPECT_TRUE(pump_until([&] { return hello_count("1920x1080@") > sessions_before; }, 15s)) << host_->log();
    EXPECT_TRUE(pump_until([&] { return view->window()->attached && !view->window()->connecting; }, 15s));
    ASSERT_TRUE(view->window()->attached);
    EXPECT_EQ(view->window()->attached->host().width, 1920u);
    EXPECT_EQ(view->window()->attached->host().height, 1080u);
}

TEST_F(SessionChromeX11, TheToastShowsTheStatusTextOverThePicture) {
    vesko::SessionWidget* view = open_view(params());
    ASSERT_NE(view, nullptr);
    vesko::set_status_text(*view->window(), "正在应用新设置…");
    vesko::ToastWindow& toast = view->chrome()->toast();
    ASSERT_TRUE(pump_until([&] { return toast.isVisible(); }, 2s));
    pump_for(300ms);
    const QRect g = vesko::screen_rect(toast);
    EXPECT_EQ(g.top(), vesko::screen_origin(*view).y() + 34 + 12);
    EXPECT_EQ(g.height(), 32);
    EXPECT_NEAR(g.center().x(), vesko::screen_rect(*view).center().x(), 1);
    QImage shot = save_shot(g.adjusted(-20, -20, 20, 20), "toast.png");
    EXPECT_EQ(pixel(shot, 20 + g.width() / 2, 20 + 3), "#202020");
    EXPECT_GT(pixels_not(shot, QRect(20 + 18, 20 + 6, g.width() - 36, 20), "#202020"), 30);
    // The corners are cut: the picture shows through the toast's corner.
    EXPECT_NE(pixel(shot, 20, 20), "#202020");
    vesko::clear_status_text(*view->window());
    EXPECT_FALSE(toast.isVisible());
}

TEST_F(SessionChromeX11, FullscreenShowsTheEdgeToolbarAndTheRoundTripRestoresTheGeometry) {
    vesko::SessionParams p = params();
    p.settings.show_stats = false;
    vesko::SessionWidget* view = open_view(p);
    ASSERT_NE(view, nullptr);
    const QRect windowed = vesko::screen_rect(*view);
    Pointer pointer;
    pointer.click(item_rect(*view, vesko::kToolbarItem, vesko::kFullscreenButton).center());
    ASSERT_TRUE(pump_until([&] { return vesko::screen_rect(*view) == QRect(0, 0, 1920, 1080); }, 3s))
        << vesko::screen_rect(*view).x();
    EXPECT_TRUE(view->window()->fullscreen);
    EXPECT_TRUE(view->window()->params.settings.fullscreen);
    vesko::EdgeToolbar& edge = view->chrome()->edge_toolbar();
    ASSERT_TRUE(pump_until([&] { return edge.isVisible(); }, 2s));
    pointer.move(QPoint(300, 600));
    EXPECT_TRUE(pump_until([&] { return vesko::screen_rect(edge) == QRect(932, 0, 56, 12); }, 2s));
    pump_for(300ms);
    QImage collapsed = save_shot(QRect(900, 0, 120, 40), "edge_collapsed.png");
    // The tab's own colour, the chevron drawn in it, and the lower corners cut round.
    EXPECT_EQ(pixel(collapsed, 32 + 4, 2), "#202020");
    EXPECT_GT(pixels_not(collapsed, QRect(32 + 20, 2, 16, 9), "#202020"), 8);
    std::string row;
    for (int x = 30; x < 40; ++x) row += pixel(collapsed, x, 11) + " ";
    EXPECT_NE(pixel(collapsed, 32, 11), "#202020") << row;
    EXPECT_EQ(pixel(collapsed, 32 + 28, 11), "#202020") << row;

    pointer.click(QPoint(960, 6));
    ASSERT_TRUE(pump_until([&] { return view->chrome()->edge_expanded(); }, 2s));
    pump_for(300ms);
    const QRect open = vesko::screen_rect(edge);
    EXPECT_EQ(open.height(), 40);
    EXPECT_GT(open.width(), 400);
    QImage expanded = save_shot(open.adjusted(-10, 0, 10, 10), "edge_expanded.png");
    EXPECT_EQ(pixel(expanded, 10 + 4, 20), "#202020");
    EXPECT_GT(pixels_not(expanded, QRect(10 + 8, 8, open.width() - 16, 24), "#202020"), 200);

    // The pointer leaving the panel collapses it after 700 ms.
    pointer.move(QPoint(300, 600));
    EXPECT_TRUE(pump_until([&] { return !view->chrome()->edge_expanded(); }, 3s));

    // Dragging the tab 10 px moves it and stores its place; it stays collapsed.
    pointer.drag(QPoint(960, 6), QPoint(1060, 6));
    // (The window manager may settle the moving toolbar a pixel off.)
    EXPECT_TRUE(pump_until([&] { return std::abs(vesko::screen_rect(edge).left() - 1032) <= 1; }, 2s))
        << vesko::screen_rect(edge).left();
    EXPECT_FALSE(view->chrome()->edge_expanded());
    EXPECT_NEAR(view->window()->params.settings.edge_pos, 1060.0 / 1920.0, 1.5 / 1920.0);

    vesko::run_view_command(*view->window(), vesko::ViewCommand::of(vesko::ViewCommand::Tag::ToggleFullscreen));
    ASSERT_TRUE(pump_until([&] { return vesko::screen_rect(*view) == windowed; }, 3s))
        << vesko::screen_rect(*view).x() << "," << vesko::screen_rect(*view).y() << " "
        << vesko::screen_rect(*view).width() << "x" << vesko::screen_rect(*view).height();
    EXPECT_FALSE(view->window()->params.settings.fullscreen);
    EXPECT_TRUE(pump_until([&] { return !edge.isVisible(); }, 2s));
    pump_for(300ms);
    save_shot(vesko::screen_rect(*view), "after_fullscreen.png");
}

TEST_F(SessionChromeX11, TheCaptionButtonsMaximiseRestoreAndMinimiseAndTheToastWaitsForTheRestore) {
    vesko::SessionWidget* view = open_view(params());
    ASSERT_NE(view, nullptr);
    const QRect windowed = vesko::screen_rect(*view);
    view->activateWindow();
    ASSERT_TRUE(pump_until([&] { return view->isActiveWindow(); }, 5s));
    Pointer pointer;
    pointer.click(item_rect(*view, vesko::kMaximizeItem).center());
    ASSERT_TRUE(pump_until(
        [&] { return view->isMaximized() && vesko::screen_origin(*view).x() == 0 && view->width() == 1920; }, 6s))
        << view->isMaximized() << " " << vesko::screen_origin(*view).x() << " " << view->width();
    pump_for(300ms);
    // The band follows the new width: the close button ends at the screen's right edge.
    EXPECT_EQ(item_rect(*view, vesko::kCloseItem).right(), 1919);
    save_shot(QRect(vesko::screen_origin(*view), QSize(view->width(), 34)), "band_maximised.png");
    pointer.click(item_rect(*view, vesko::kMaximizeItem).center());
    ASSERT_TRUE(pump_until([&] { return !view->isMaximized() && vesko::screen_rect(*view) == windowed; }, 3s));

    vesko::set_status_text(*view->window(), "已退出游戏模式");
    vesko::ToastWindow& toast = view->chrome()->toast();
    ASSERT_TRUE(pump_until([&] { return toast.isVisible(); }, 2s));
    pointer.click(item_rect(*view, vesko::kMinimizeItem).center());
    // Minimised by the window manager (unmapped), not only asked for.
    ASSERT_TRUE(pump_until([&] { return view->isMinimized() && !view->windowHandle()->isExposed(); }, 3s));
    EXPECT_TRUE(view->window()->minimized);
    EXPECT_FALSE(toast.isVisible());
    view->showNormal();
    ASSERT_TRUE(pump_until([&] { return !view->isMinimized() && toast.isVisible(); }, 3s));
}

namespace {

// A point of the band where no item is, a little left of the window's middle.
QPoint empty_band_point(vesko::SessionWidget& view) {
    const QPoint origin = vesko::screen_origin(view);
    for (int x = view.width() / 2; x > 40; x -= 8) {
        bool on_item = false;
        for (const vesko::ChromeItem& item : view.chrome()->band_layout().items) {
            on_item = on_item || (x >= item.rect.left - 4 && x < item.rect.right + 4);
        }
        if (!on_item) return origin + QPoint(x, 20);
    }
    ADD_FAILURE() << "the band has no empty place";
    return origin + QPoint(view.width() / 2, 20);
}

std::string rect_text(const QRect& r) {
    return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
           std::to_string(r.height());
}

}  // namespace

TEST_F(SessionChromeX11, EveryEdgeResizesWithItsPointerShapeAndADoubleClickOnTheBandMaximises) {
    vesko::SessionWidget* view = open_view(params());
    ASSERT_NE(view, nullptr);
    QWindow* video = view->video_window();
    ASSERT_NE(video, nullptr);
    Pointer pointer;
    QRect r = vesko::screen_rect(*view);
    const int mid_y = r.center().y();

    // The shapes over the frame's strips, on the band and on the picture.
    struct Shape {
        const char* name;
        QPoint at;
        bool over_band;
        Qt::CursorShape shape;
    } shapes[] = {
        {"left of the picture", {r.left() + 1, mid_y}, false, Qt::SizeHorCursor},
        {"right of the picture", {r.right() - 1, mid_y}, false, Qt::SizeHorCursor},
        {"bottom", {r.center().x(), r.bottom() - 1}, false, Qt::SizeVerCursor},
        {"bottom-right", {r.right() - 2, r.bottom() - 2}, false, Qt::SizeFDiagCursor},
        {"bottom-left", {r.left() + 2, r.bottom() - 2}, false, Qt::SizeBDiagCursor},
        {"top", {r.center().x() + 40, r.top() + 2}, true, Qt::SizeVerCursor},
        {"top-left", {r.left() + 2, r.top() + 2}, true, Qt::SizeFDiagCursor},
        {"left of the band", {r.left() + 1, r.top() + 20}, true, Qt::SizeHorCursor},
    };
    for (const Shape& c : shapes) {
        pointer.move(c.at);
        const auto shown = [&] { return c.over_band ? view->cursor().shape() : video->cursor().shape(); };
        EXPECT_TRUE(pump_until([&] { return shown() == c.shape; }, 2s)) << c.name << ": " << int(shown());
    }
    pointer.move(r.center());
    EXPECT_TRUE(pump_until([&] { return video->cursor().shape() != Qt::SizeHorCursor; }, 2s));
    EXPECT_NE(video->cursor().shape(), Qt::SizeVerCursor);

    // Dragging each strip moves its edges, and no press reaches the host.
    struct Drag {
        const char* name;
        QPoint (*from)(const QRect&);  // on the strip, wherever the window is now
        QPoint by;
        QMargins grows;  // left, top, right, bottom
    } drags[] = {
        {"left", [](const QRect& w) { return QPoint(w.left() + 1, w.center().y()); }, {-60, 0}, {60, 0, 0, 0}},
        {"bottom", [](const QRect& w) { return QPoint(w.center().x(), w.bottom() - 1); }, {0, -50}, {0, 0, 0, -50}},
        {"bottom-right", [](const QRect& w) { return w.bottomRight() - QPoint(1, 1); }, {40, 30}, {0, 0, 40, 30}},
        {"top-right", [](const QRect& w) { return w.topRight() + QPoint(-2, 2); }, {-30, 20}, {0, -20, -30, 0}},
    };
    for (const Drag& d : drags) {
        r = vesko::screen_rect(*view);
        const QPoint from = d.from(r);
        pointer.drag(from, from + d.by);
        const QRect want = r.marginsAdded(d.grows);
        EXPECT_TRUE(pump_until(
            [&] {
                const QRect now = vesko::screen_rect(*view);
                return std::abs(now.left() - want.left()) <= 3 && std::abs(now.top() - want.top()) <= 3 &&
                       std::abs(now.right() - want.right()) <= 3 && std::abs(now.bottom() - want.bottom()) <= 3;
            },
            3s))
            << d.name << ": " << rect_text(vesko::screen_rect(*view)) << " wanted " << rect_text(want);
        EXPECT_EQ(view->window()->button_mask, 0u) << d.name;
    }
    pump_for(300ms);
    save_shot(vesko::screen_rect(*view).adjusted(-20, -20, 20, 20), "session_resized.png");

    // A double click where the band has no item maximises, a second one restores.
    const QRect before = vesko::screen_rect(*view);
    pointer.double_click(empty_band_point(*view));
    EXPECT_TRUE(pump_until([&] { return view->isMaximized() && view->width() == 1920; }, 5s))
        << rect_text(vesko::screen_rect(*view));
    pump_for(300ms);
    pointer.double_click(empty_band_point(*view));
    EXPECT_TRUE(pump_until([&] { return !view->isMaximized() && vesko::screen_rect(*view) == before; }, 5s))
        << rect_text(vesko::screen_rect(*view)) << " wanted " << rect_text(before);

    // The band still drags the window, as far as the pointer goes.
    const QPoint grip = empty_band_point(*view);
    pointer.drag(grip, grip + QPoint(-120, 60));
    EXPECT_TRUE(pump_until(
        [&] {
            const QRect now = vesko::screen_rect(*view);
            return std::abs(now.left() - (before.left() - 120)) <= 3 && std::abs(now.top() - (before.top() + 60)) <= 3;
        },
        3s))
        << rect_text(vesko::screen_rect(*view)) << " from " << rect_text(before);
}

TEST_F(SessionChromeX11, MinimisingFromFullscreenComesBackWindowed) {
    vesko::SessionWidget* view = open_view(params());
    ASSERT_NE(view, nullptr);
    const QRect windowed = vesko::screen_rect(*view);
    vesko::run_view_command(*view->window(), vesko::ViewCommand::of(vesko::ViewCommand::Tag::ToggleFullscreen));
    ASSERT_TRUE(pump_until([&] { return vesko::screen_rect(*view) == QRect(0, 0, 1920, 1080); }, 3s));
    vesko::run_view_command(*view->window(), vesko::ViewCommand::of(vesko::ViewCommand::Tag::Minimize));
    // Minimised by the window manager (unmapped), not only asked for.
    ASSERT_TRUE(pump_until([&] { return view->isMinimized() && !view->windowHandle()->isExposed(); }, 3s));
    EXPECT_FALSE(view->window()->fullscreen);
    EXPECT_FALSE(view->chrome()->edge_toolbar().isVisible());
    view->showNormal();
    EXPECT_TRUE(pump_until([&] { return !view->isMinimized() && vesko::screen_rect(*view) == windowed; }, 3s))
        << view->isMinimized() << " " << vesko::screen_rect(*view).x() << "," << vesko::screen_rect(*view).y() << " "
        << view->width() << "x" << view->height() << " qt " << view->geometry().x() << "," << view->geometry().y();
}

TEST_F(SessionChromeX11, TheEdgePanelRunsItsButtonsAndStaysOpenWhileItsMenuShows) {
    vesko::SessionParams p = params();
    p.settings.show_stats = false;
    p.settings.fullscreen = true;
    vesko::SessionWidget* view = open_view(p);
    ASSERT_NE(view, nullptr);
    vesko::EdgeToolbar& edge = view->chrome()->edge_toolbar();
    ASSERT_TRUE(pump_until([&] { return edge.isVisible(); }, 3s));
    pump_for(300ms);
    Pointer pointer;
    auto panel_item = [&](uint8_t kind, uint8_t id) {
        const QRect g = vesko::screen_rect(edge);
        const vesko::EdgePanelLayout panel = view->chrome()->edge_panel_layout();
        for (const vesko::ChromeItem& item : panel.items) {
            if (item.kind == kind && (kind != vesko::kToolbarItem || item.id == id)) {
                return QPoint(g.left() + (item.rect.left + item.rect.right) / 2,
                              g.top() + (item.rect.top + item.rect.bottom) / 2);
            }
        }
        ADD_FAILURE() << "no panel item";
        return QPoint();
    };
    auto open_panel = [&] {
        pointer.click(vesko::screen_rect(edge).center());
        EXPECT_TRUE(pump_until([&] { return view->chrome()->edge_expanded(); }, 2s));
        pump_for(200ms);
    };

    // The chevron only collapses.
    open_panel();
    pointer.click(panel_item(vesko::kChevronItem, 0));
    EXPECT_TRUE(pump_until([&] { return !view->chrome()->edge_expanded(); }, 2s));
    EXPECT_TRUE(view->window()->attached);

    // 声音 toggles sound, which the host applies: a reconnect; the panel collapses.
    open_panel();
    pointer.click(panel_item(vesko::kToolbarItem, vesko::kAudioButton));
    ASSERT_TRUE(pump_until([&] { return view->window()->params.settings.audio; }, 2s));
    EXPECT_TRUE(view->window()->connecting || view->window()->connect_generation > 1);
    EXPECT_FALSE(view->chrome()->edge_expanded());
    ASSERT_TRUE(pump_until([&] { return view->window()->attached && !view->window()->connecting; }, 15s));

    // A menu opened from the panel keeps it open past the 700 ms; it collapses when the menu goes.
    open_panel();
    pointer.click(panel_item(vesko::kToolbarItem, vesko::kPictureButton));
    ASSERT_TRUE(pump_until([&] { return view->chrome()->menu_showing(); }, 2s));
    QMenu* menu = view->chrome()->open_menu();
    pointer.move(QPoint(menu->geometry().right() + 300, 700));
    pump_for(1200ms);
    EXPECT_TRUE(view->chrome()->edge_expanded());
    save_shot(QRect(0, 0, 1920, 600), "edge_panel_with_menu.png");
    pointer.click(QPoint(menu->geometry().right() + 300, 700));  // dismissed
    ASSERT_TRUE(pump_until([&] { return !view->chrome()->menu_showing(); }, 2s));
    EXPECT_FALSE(view->chrome()->edge_expanded());
    EXPECT_FALSE(view->window()->menu_open);

    // 断开 ends the session from inside the panel's handler.
    open_panel();
    pointer.click(panel_item(vesko::kToolbarItem, vesko::kDisconnectButton));
    ASSERT_TRUE(pump_until([&] { return run_->done.load(); }, 10s));
    run_->thread.join();
    EXPECT_EQ(run_->result.error, std::nullopt);
    EXPECT_TRUE(run_->result.settings.fullscreen);
    EXPECT_FALSE(run_->result.settings.show_stats);
}

TEST_F(SessionChromeX11, TheCloseButtonEndsTheSession) {
    vesko::SessionWidget* view = open_view(params());
    ASSERT_NE(view, nullptr);
    Pointer pointer;
    pointer.click(item_rect(*view, vesko::kCloseItem).center() + QPoint(0, 8));
    ASSERT_TRUE(pump_until([&] { return run_->done.load(); }, 10s));
    run_->thread.join();
    EXPECT_EQ(run_->result.error, std::nullopt);
    EXPECT_EQ(run_->result.host_name, "色彩主机");
}

// A menu shows without an event loop of its own, so the session can end under it:
// the teardown deletes the view (and the menu) and nothing runs afterwards.
TEST_F(SessionChromeX11, TheSessionEndsWhileAMenuIsOpen) {
    vesko::SessionWidget* view = open_view(params());
    ASSERT_NE(view, nullptr);
    Pointer pointer;
    pointer.click(item_rect(*view, vesko::kToolbarItem, vesko::kKeysButton).center());
    ASSERT_TRUE(pump_until([&] { return view->chrome()->menu_showing(); }, 2s));
    EXPECT_TRUE(view->window()->menu_open);
    run_->handles.stop->store(true);
    ASSERT_TRUE(pump_until([&] { return run_->done.load(); }, 10s));
    run_->thread.join();
    EXPECT_EQ(run_->result.error, std::nullopt);
    pump_for(300ms);
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_EQ(qobject_cast<QMenu*>(w), nullptr);
}

TEST_F(SessionChromeX11, UnderTheSystemAppearanceTheBandFollowsTheDesktopPortal) {
    if (!bus.serving) GTEST_SKIP() << "no private session bus";
    vesko::set_global_appearance(static_cast<uint8_t>(vesko::Appearance::System));
    vesko::SessionWidget* view = open_view(params());
    ASSERT_NE(view, nullptr);
    const QRect band(vesko::screen_origin(*view), QSize(view->width(), 34));
    auto band_colour = [&] { return pixel(grab(band), 4, 2); };
    EXPECT_TRUE(pump_until([&] { return band_colour() == "#F3F3F3"; }, 3s)) << band_colour();
    bus.change(1);  // the desktop turns dark: the band repaints without any other event
    EXPECT_TRUE(pump_until([&] { return band_colour() == "#202020"; }, 3s)) << band_colour();
    save_shot(band, "band_system_dark.png");
    bus.change(0);
    EXPECT_TRUE(pump_until([&] { return band_colour() == "#F3F3F3"; }, 3s)) << band_colour();
}

// A window manager has started on display once it owns the screen's WM_S0 selection.
static bool window_manager_running(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool owned = false;
    if (xcb_connection_has_error(c) == 0) {
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 5, "WM_S0"), nullptr);
        if (atom != nullptr) {
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            owned = owner != nullptr && owner->owner != XCB_NONE;
            free(owner);
        }
        free(atom);
    }
    xcb_disconnect(c);
    return owned;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto server = vesko::testing::XvfbServer::start(1920, 1080);
    if (!server) {
        fprintf(stderr, "Xvfb: %s\n", server.error().full().c_str());
        return 1;
    }
    viewer_display.emplace(std::move(*server));
    ::setenv("DISPLAY", viewer_display->display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // A private session bus with a desktop portal the tests steer (light at first).
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vesko-no-bus", 1);
    bus.start();
    window_manager.emplace(
        ChildProcess::start({"openbox", "--sm-disable"}, {{"DISPLAY", viewer_display->display()}, {"HOME", "/tmp"}}));
    if (!eventually([] { return window_manager_running(viewer_display->display()); }, 15s)) {
        fprintf(stderr, "openbox did not take the display\n");
        return 1;
    }
    vesko::install_viewer_ui();
    int code = 0;
    {
        QApplication app(argc, argv);
        bus.serve();
        code = RUN_ALL_TESTS();
        bus.stop_portal();
    }
    window_manager.reset();
    viewer_display.reset();
    return code;
}
