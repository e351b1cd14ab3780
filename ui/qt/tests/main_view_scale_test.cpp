// The main window at 100, 125 and 150 %: each scale runs in a child process of this test
// (Qt reads QT_SCALE_FACTOR once, at start). Under the offscreen platform the built widgets'
// lengths are read back; under Xvfb the devices page is shown, saved as PNG light and dark,
// and its pixels checked, and the appearance button is clicked round its three choices.
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include "platform/testing/process_runner.h"
#include "platform/testing/test_servers.h"
#include "ui/qt/main_view.h"
#include "ui/qt/tests/support/qt_display.h"
#include "ui/qt/tests/support/x11_probe.h"
#include "ui/state/layout_metrics.h"
#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using namespace std::chrono_literals;
namespace L = layout;

constexpr const char* kChildEnv = "VESKO_MAIN_VIEW_CHILD";

struct ScaleRow {
    const char* factor;
    double scale;
    int sidebar, status_bar, nav, window_w, window_h;
};

constexpr ScaleRow kScales[] = {
    {"1", 1.0, 184, 26, 30, 980, 700},
    {"1.25", 1.25, 230, 33, 38, 1225, 875},
    {"1.5", 1.5, 276, 39, 45, 1470, 1050},
};

bool in_child() { return std::getenv(kChildEnv) != nullptr; }

// Runs this executable again on one test with the given environment; its output on failure.
void run_child(const std::string& test, const std::map<std::string, std::string>& env) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto child = vesko::testing::ChildProcess::start({self, "--gtest_filter=" + test}, env);
    const auto code = child.wait(120s);
    EXPECT_EQ(code, 0) << child.out() << child.err();
    EXPECT_NE(child.out().find("[  PASSED  ] 1 test"), std::string::npos) << child.out() << child.err();
}

QApplication& child_app() {
    static int argc = 1;
    static char arg0[] = "main_view_scale_test";
    static char* argv[] = {arg0, nullptr};
    static QApplication* app = [] {
        auto* a = new QApplication(argc, argv);
        QFont font("Noto Sans CJK SC");
        font.setPixelSize(14);
        QApplication::setFont(font);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

using testing::pump;

// A view with something in each list: one found host with two displays, one saved one.
struct ViewFixture {
    testing::AppFixture fx;
    AppHandle app;
    ThemeApplier theme;
    MainView* view = nullptr;

    ViewFixture() {
        SavedHost saved;
        saved.addr = "192.168.1.30";
        saved.port = 47810;
        saved.name = "书房的 Mac";
        saved.os = 0;
        fx.store->stored.hosts = {saved};
        app = fx.make();
        (void)theme.install();
        theme.apply(Appearance::System);
        DiscoveredDevice d = testing::device(
            0xC0A80114, 47800, {testing::display(1, 2560, 1440, true), testing::display(2, 1920, 1080, false)});
        d.name = "客厅电脑";
        d.os = 1;
        d.local_link = "有线";
        d.host_link = "Wi-Fi";
        testing::apply_event(app, event::Scanning{false});
        testing::apply_event(app, event::Devices{{d}});
        view = new MainView(app, theme);
        theme.on_applied = [this] { view->restyle(); };
    }
    ~ViewFixture() { delete view; }
};

double child_scale() { return std::atof(std::getenv("QT_SCALE_FACTOR")); }

int device(int logical, double scale) { return L::device_px(logical, scale); }

TEST(MainViewScale, LayoutReadBackUnderOffscreen) {
    if (in_child()) GTEST_SKIP() << "parent only";
    for (const ScaleRow& row : kScales) {
        SCOPED_TRACE(row.factor);
        run_child("MainViewScaleChild.Layout",
                  {{kChildEnv, "1"}, {"QT_QPA_PLATFORM", "offscreen"}, {"QT_SCALE_FACTOR", row.factor}});
        EXPECT_EQ(device(L::kSidebarWidth, row.scale), row.sidebar);
        EXPECT_EQ(device(L::kStatusBarHeight, row.scale), row.status_bar);
        EXPECT_EQ(device(L::kNavHeight, row.scale), row.nav);
        EXPECT_EQ(device(L::kWindowSize.width, row.scale), row.window_w);
        EXPECT_EQ(device(L::kWindowSize.height, row.scale), row.window_h);
    }
}

TEST(MainViewScaleChild, Layout) {
    if (!in_child()) GTEST_SKIP() << "run by MainViewScale";
    child_app();
    const double scale = child_scale();
    ViewFixture f;
    f.view->show();
    pump(100);
    MainView& v = *f.view;
    EXPECT_NEAR(v.devicePixelRatioF(), scale, 1e-6);
    auto dev = [&](int logical) { return static_cast<int>(std::lround(logical * v.devicePixelRatioF())); };
    const ScaleRow* row = nullptr;
    for (const ScaleRow& r : kScales)
        if (std::abs(r.scale - scale) < 1e-6) row = &r;
    ASSERT_TRUE(row);

    EXPECT_EQ(v.width(), 980);
    EXPECT_EQ(v.height(), 700);
    EXPECT_EQ(dev(v.width()), row->window_w);
    EXPECT_EQ(dev(v.height()), row->window_h);
    EXPECT_EQ(v.minimumSize(), QSize(820, 560));

    auto* sidebar = v.findChild<QWidget*>("sidebar");
    ASSERT_TRUE(sidebar);
    EXPECT_EQ(sidebar->width(), 184);
    EXPECT_EQ(sidebar->minimumWidth(), 184);
    EXPECT_EQ(sidebar->maximumWidth(), 184);
    EXPECT_EQ(dev(sidebar->width()), row->sidebar);
    EXPECT_EQ(sidebar->layout()->spacing(), 2);
    const QMargins side = sidebar->layout()->contentsMargins();
    EXPECT_EQ(side.top(), 7);
    EXPECT_EQ(side.left(), 7);

    auto* status = v.findChild<QWidget*>("status-bar");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->height(), 26);
    EXPECT_EQ(dev(status->height()), row->status_bar);
    EXPECT_EQ(status->layout()->contentsMargins().left(), 11);
    EXPECT_EQ(status->layout()->spacing(), 14);

    for (const char* id : {"nav-devices", "nav-host", "nav-settings", "nav-about"}) {
        auto* nav = v.findChild<QWidget*>(id);
        ASSERT_TRUE(nav) << id;
        EXPECT_EQ(nav->height(), 30) << id;
        EXPECT_EQ(dev(nav->height()), row->nav) << id;
    }
    auto* nav0 = v.findChild<QWidget*>("nav-devices");
    auto* nav1 = v.findChild<QWidget*>("nav-host");
    EXPECT_EQ(nav1->y() - (nav0->y() + nav0->height()), 2) << "sidebar gap 0.125 rem";
    EXPECT_EQ(nav0->x(), 7);

    auto* column = v.findChild<QWidget*>("content-column");
    ASSERT_TRUE(column);
    EXPECT_EQ(column->width(), 720) << "at 980 px the column reaches its maximum";
    const QMargins pad = column->layout()->contentsMargins();
    EXPECT_EQ(pad, QMargins(21, 18, 21, 28));
    auto* content = v.findChild<QScrollArea*>("content");
    ASSERT_TRUE(content);
    EXPECT_EQ(content->x(), 184) << "the content starts at the sidebar's edge";

    auto* panel = v.findChild<QWidget*>("connect-form");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->layout()->contentsMargins(), QMargins(14, 14, 14, 14));
    EXPECT_EQ(panel->layout()->spacing(), 11) << "0.75 rem";
    EXPECT_EQ(v.findChild<QWidget*>("address")->width(), 330);
    EXPECT_EQ(v.findChild<QWidget*>("password")->width(), 210);
    EXPECT_EQ(v.findChild<QWidget*>("connect")->width(), 112);
    auto* fps0 = v.findChild<QWidget*>("fps0");
    ASSERT_TRUE(fps0);
    EXPECT_EQ(fps0->height(), 24);
    auto* found = v.findChild<QWidget*>("found0");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->layout()->contentsMargins(), QMargins(11, 7, 11, 7));
    EXPECT_EQ(found->layout()->spacing(), 11);

    // Narrow: the column shrinks while the sidebar keeps its width.
    v.resize(820, 560);
    pump(50);
    EXPECT_EQ(sidebar->width(), 184);
    EXPECT_LT(column->width(), 720);
}

TEST(MainViewScale, DevicesPageUnderXvfbLightAndDark) {
    if (in_child()) GTEST_SKIP() << "parent only";
    for (const ScaleRow& row : kScales) {
        SCOPED_TRACE(row.factor);
        auto x = vesko::testing::XvfbServer::start(1600, 1200);
        if (!x) GTEST_SKIP() << x.error().full();
        char run_dir[] = "/tmp/vesko-mv-run-XXXXXX";
        const std::string runtime = ::mkdtemp(run_dir);
        run_child("MainViewScaleChild.Xvfb", {{kChildEnv, "1"},
                                              {"QT_QPA_PLATFORM", "xcb"},
                                              {"DISPLAY", x->display()},
                                              {"QT_SCALE_FACTOR", row.factor},
                                              {"XDG_RUNTIME_DIR", runtime},
                                              {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime + "/no-bus"}});
        std::filesystem::remove_all(runtime);
    }
}

QImage shot(MainView& v) {
    pump(300);
    QScreen* screen = v.screen();
    return screen->grabWindow(v.winId()).toImage();
}

TEST(MainViewScaleChild, Xvfb) {
    if (!in_child()) GTEST_SKIP() << "run by MainViewScale";
    child_app();
    const double scale = child_scale();
    const std::string tag = std::to_string(static_cast<int>(std::lround(scale * 100)));
    ViewFixture f;
    MainView& v = *f.view;
    v.move(0, 0);
    v.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&v));

    auto check = [&](const QImage& img, const QColor& sidebar, const QColor& content, const char* what) {
        ASSERT_FALSE(img.isNull()) << what;
        EXPECT_EQ(img.width(), static_cast<int>(std::lround(980 * scale))) << what;
        const int edge = static_cast<int>(std::lround(184 * scale));
        const int y = static_cast<int>(std::lround(500 * scale));
        EXPECT_EQ(img.pixelColor(static_cast<int>(100 * scale), y), sidebar) << what << " sidebar";
        EXPECT_EQ(img.pixelColor(edge - 3, y), sidebar) << what << " just inside the sidebar's edge";
        EXPECT_EQ(img.pixelColor(edge + 3, y), content) << what << " just right of it";
    };

    auto* button = v.findChild<Button*>("appearance");
    ASSERT_TRUE(button);
    const char* tooltips[] = {"外观：跟随系统（点击换成浅色）", "外观：浅色（点击换成深色）",
                              "外观：深色（点击换成跟随系统）", "外观：跟随系统（点击换成浅色）"};
    const Appearance stored[] = {Appearance::System, Appearance::Light, Appearance::Dark, Appearance::System};

    const QImage light = shot(v);
    light.save(
        QString::fromStdString((testing::screenshot_dir() / ("main_view_devices_light_" + tag + ".png")).string()));
    check(light, QColor(0xeb, 0xeb, 0xec), QColor(0xfa, 0xfa, 0xfa), "light");
    for (int click = 0; click < 3; ++click) {
        EXPECT_EQ(button->toolTip().toStdString(), tooltips[click]) << click;
        QTest::mouseClick(button, Qt::LeftButton);
        pump(50);
        EXPECT_EQ(f.app->read().config.ui.appearance, stored[click + 1]) << click;
        EXPECT_EQ(f.fx.store->stored.ui.appearance, stored[click + 1]) << "saved at once";
        EXPECT_EQ(button->toolTip().toStdString(), tooltips[click + 1]) << click;
        if (click == 1) {
            const QImage dark = shot(v);
            dark.save(QString::fromStdString(
                (testing::screenshot_dir() / ("main_view_devices_dark_" + tag + ".png")).string()));
            check(dark, QColor(0x2f, 0x34, 0x3e), QColor(0x28, 0x2c, 0x33), "dark");
        }
    }
    EXPECT_EQ(f.app->read().config.ui.appearance, Appearance::System) << "back after three clicks";
    check(shot(v), QColor(0xeb, 0xeb, 0xec), QColor(0xfa, 0xfa, 0xfa), "back to light");
}

}  // namespace
}  // namespace vesko::ui
