// Screenshots of the this-machine, settings and about pages in the light and the dark
// theme at 100, 125 and 150 %. A scale factor holds for a whole Qt process, so the test
// runs this executable once per scale as a worker.
#include <unistd.h>

#include <fmt/format.h>
#include <QImage>
#include <QScreen>

#include "client/tests/support/process_runner.h"
#include "ui/qt/appearance_choice.h"
#include "ui/qt/pages/about_page.h"
#include "ui/qt/pages/host_page.h"
#include "ui/qt/pages/settings_page.h"
#include "ui/qt/tests/support/page_fixture.h"
#include "ui/qt/tests/support/page_window.h"

namespace vesko::ui {
namespace {

using namespace std::chrono_literals;
using testing::PageWindow;

constexpr const char* kScaleVariable = "VESKO_PAGE_SHOT_SCALE";

struct Scale {
    const char* factor;
    const char* tag;
    double value;
};
constexpr Scale kScales[] = {{"1", "100", 1.0}, {"1.25", "125", 1.25}, {"1.5", "150", 1.5}};

std::string shot_name(const std::string& page, bool dark, const char* tag) {
    return fmt::format("page_{}_{}_{}.png", page, dark ? "dark" : "light", tag);
}

TEST(PageShots, EachPageLightAndDarkAtThreeScales) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    for (const Scale& s : kScales) {
        SCOPED_TRACE(s.factor);
        auto worker = vesko::testing::ChildProcess::start({self, "--gtest_filter=PageShotWorker.*"},
                                                          {{"QT_SCALE_FACTOR", s.factor}, {kScaleVariable, s.tag}});
        const auto code = worker.wait(120s);
        if (worker.out().find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << worker.out();
        ASSERT_EQ(code, 0) << worker.out() << worker.err();
        for (const char* page : {"host", "settings", "about"}) {
            for (bool dark : {false, true}) {
                QImage image(
                    QString::fromStdString((testing::screenshot_dir() / shot_name(page, dark, s.tag)).string()));
                ASSERT_FALSE(image.isNull()) << page;
                EXPECT_EQ(image.width(), layout::device_px(testing::kPageWindowWidth, s.value)) << page;
                EXPECT_EQ(image.height(), layout::device_px(testing::kPageWindowHeight, s.value)) << page;
            }
        }
    }
}

class PageShotWorker : public testing::PageTest {
protected:
    void SetUp() override {
        if (!std::getenv(kScaleVariable)) GTEST_SKIP() << "runs as the worker of PageShots only";
        testing::QtDisplay::get(false, true, 2400, 1600);  // room for a window at 150 %
        PageTest::SetUp();
    }

    // Shows page, then per theme: render, save the window's pixels as the X server has them,
    // and check the page background and the first box's fill at a spot of bare padding.
    void shoot(const std::string& name, QWidget* page, const AppHandle& app, const std::function<void()>& render) {
        PageWindow window(page, app, render);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const double scale = window.devicePixelRatioF();
        EXPECT_NEAR(scale, std::atof(std::getenv("QT_SCALE_FACTOR")), 1e-9);
        for (bool dark : {false, true}) {
            SCOPED_TRACE(name + (dark ? " dark" : " light"));
            set_appearance(app, theme(), dark ? Appearance::Dark : Appearance::Light);
            render();
            testing::pump(200);
            const QImage image = window.screen()->grabWindow(window.winId()).toImage();
            image.save(QString::fromStdString(
                (testing::screenshot_dir() / shot_name(name, dark, std::getenv(kScaleVariable))).string()));
            // The whole page too, past the window's fold (the settings page scrolls).
            page->grab().save(QString::fromStdString(
                (testing::screenshot_dir() / ("full_" + shot_name(name, dark, std::getenv(kScaleVariable)))).string()));
            const Theme& t = *theme().active();
            auto at = [&](QPoint logical) {
                return image.pixelColor(static_cast<int>(logical.x() * scale), static_cast<int>(logical.y() * scale));
            };
            EXPECT_EQ(at({window.width() - 3, window.height() - 3}), testing::qcolor_of(t, "background"))
                << image.width() << "x" << image.height() << " of " << window.width() << "x" << window.height();
            auto* box = page->findChild<Box*>();
            ASSERT_NE(box, nullptr);
            const QPoint inside = box->mapTo(&window, QPoint(box->width() - 5, box->height() / 2));
            EXPECT_EQ(at(inside), testing::qcolor_of(t, "list.background"));
            const QPoint edge = box->mapTo(&window, QPoint(box->width() / 2, 0));
            const QColor border = at(edge);
            EXPECT_NE(border, testing::qcolor_of(t, "list.background")) << "the box's top border shows";
        }
    }
};

TEST_F(PageShotWorker, AllThreePages) {
    fx.links = {{0x0A4D0001, 1}, {0xC0A80102, 2}};
    Config c;
    c.host.password = "482913";
    AppHandle app = make_app(c);
    app->update([](AppState& s, AppContext& cx) {
        s.host_running = true;
        s.host_peer = "10.77.0.2 · 1280×800 · Xvfb";
        cx.notify();
    });
    auto* host = new HostPage(app, theme_source(theme()));
    shoot("host", host, app, [host] { host->render(); });

    auto* settings =
        new SettingsPage(app, theme_source(theme()), [&app](Appearance a) { set_appearance(app, theme(), a); });
    shoot("settings", settings, app, [settings] { settings->render(); });

    setenv("APPDATA", "/home/user/.local/share/远程/app data", 1);
    auto* about = new AboutPage(app, theme_source(theme()));
    shoot("about", about, app, [about] { about->render(); });
}

}  // namespace
}  // namespace vesko::ui
