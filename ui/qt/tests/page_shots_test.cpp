// Screenshots of the this-machine, settings and about pages in the main window, in the
// light and the dark theme at 100, 125 and 150 %. A scale factor holds for a whole Qt process, so the test
// runs this executable once per scale as a worker.
#include <unistd.h>

#include <fmt/format.h>
#include <QImage>
#include <QScreen>

#include "platform/testing/process_runner.h"
#include "ui/qt/main_view.h"
#include "ui/qt/tests/support/page_fixture.h"
#include "ui/qt/widgets/painted.h"
#include "ui/state/layout_metrics.h"

namespace vesko::ui {
namespace {

using namespace std::chrono_literals;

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
                EXPECT_EQ(image.width(), layout::device_px(layout::kWindowSize.width, s.value)) << page;
                EXPECT_EQ(image.height(), layout::device_px(layout::kWindowSize.height, s.value)) << page;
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

    // Shows the page in the main window, then per theme: save the window's pixels as the X
    // server has them, and check the content background, the first box's fill at a spot of
    // bare padding and its top border.
    void shoot(MainView& view, const char* nav, const std::string& name, Page which) {
        click(find(&view, nav));
        QWidget* page = view.page_widget(which);
        ASSERT_TRUE(page->isVisible());
        const double scale = view.devicePixelRatioF();
        EXPECT_NEAR(scale, std::atof(std::getenv("QT_SCALE_FACTOR")), 1e-9);
        for (bool dark : {false, true}) {
            SCOPED_TRACE(name + (dark ? " dark" : " light"));
            view.set_appearance(dark ? Appearance::Dark : Appearance::Light);
            testing::pump(200);
            const QImage image = view.screen()->grabWindow(view.winId()).toImage();
            image.save(QString::fromStdString(
                (testing::screenshot_dir() / shot_name(name, dark, std::getenv(kScaleVariable))).string()));
            // The whole page too, past the window's fold (the settings page scrolls).
            page->grab().save(QString::fromStdString(
                (testing::screenshot_dir() / ("full_" + shot_name(name, dark, std::getenv(kScaleVariable)))).string()));
            const Theme& t = *theme().active();
            auto at = [&](QPoint logical) {
                return image.pixelColor(static_cast<int>(logical.x() * scale), static_cast<int>(logical.y() * scale));
            };
            auto* box = page->findChild<Box*>();
            ASSERT_NE(box, nullptr);
            const QPoint beside = box->mapTo(&view, QPoint(box->width() + 4, box->height() / 2));
            EXPECT_EQ(at(beside), testing::qcolor_of(t, "background"));
            const QPoint inside = box->mapTo(&view, QPoint(box->width() - 5, box->height() / 2));
            EXPECT_EQ(at(inside), testing::qcolor_of(t, "list.background"));
            const QPoint edge = box->mapTo(&view, QPoint(box->width() / 2, 0));
            EXPECT_NE(at(edge), testing::qcolor_of(t, "list.background")) << "the box's top border shows";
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
    setenv("APPDATA", "/home/user/.local/share/远程/app data", 1);
    auto view = std::make_unique<MainView>(app, theme());
    view->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    shoot(*view, "nav-host", "host", Page::Host);
    shoot(*view, "nav-settings", "settings", Page::Settings);
    shoot(*view, "nav-about", "about", Page::About);
}

}  // namespace
}  // namespace vesko::ui
