// What the page tests share: the display, a theme applier in force, an AppState whose
// configuration lives in a real config.json, lookups of page widgets by element id, and
// a page shown in a stand-in for the main window's content area.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include "core/config/config.h"
#include "platform/fake/fake_protection.h"
#include "ui/qt/tests/support/page_window.h"
#include "ui/qt/tests/support/qt_display.h"
#include "ui/qt/theme_applier.h"
#include "ui/qt/widgets/theme_source.h"
#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui::testing {

// One applier per process (its portal watch belongs to the application object).
inline ThemeApplier& test_theme() {
    static ThemeApplier* theme = [] {
        // No session bus: no portal, so "follow the system" is light and nothing blocks.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vesko-no-bus", 1);
        auto* t = new ThemeApplier();
        if (!t->install()) std::abort();
        return t;
    }();
    return *theme;
}

class PageTest : public ::testing::Test {
protected:
    void SetUp() override {
        QtDisplay& d = QtDisplay::get(false);
        if (!d.app) GTEST_SKIP() << d.error;
        QApplication::setFont(QFont("Noto Sans CJK SC", -1));
        QFont f = QApplication::font();
        f.setPixelSize(14);
        QApplication::setFont(f);
        theme().apply(Appearance::Light);
        char templ[] = "/tmp/vesko-pages-XXXXXX";
        dir = mkdtemp(templ);
        file = dir / "config.json";
    }
    void TearDown() override {
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    static ThemeApplier& theme() { return test_theme(); }

    // fx's services and fakes, with config.json as the store, starting from initial.
    AppHandle make_app(const Config& initial = Config{}) {
        save_config_to(file, initial, protection);
        AppDeps deps = fx.deps();
        deps.load_config = [this] { return load_config_from(file, protection); };
        deps.save_config = [this](const Config& c) {
            save_config_to(file, c, protection);
            ++saves;
        };
        AppHandle app = AppState::create(fx.services(), std::move(deps));
        app->update([&](AppState& s, AppContext&) { s.hooks = fx.hooks(); });
        return app;
    }
    Config on_disk() { return load_config_from(file, protection); }

    template <class W = QWidget>
    static W* find(QWidget* root, const char* id) {
        W* w = root->findChild<W*>(QString::fromUtf8(id));
        EXPECT_NE(w, nullptr) << id;
        return w;
    }
    static void click(QWidget* w) {
        ASSERT_NE(w, nullptr);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }

    AppFixture fx;
    vesko::testing::FakeProtection protection;
    std::filesystem::path dir;
    std::filesystem::path file;
    int saves = 0;
};

// A page test around one page of type P, shown in a PageWindow that re-renders it at every
// notify; the window goes before the fixture's folder.
template <class P>
class ShownPageTest : public PageTest {
protected:
    void TearDown() override {
        window.reset();
        PageTest::TearDown();
    }
    // An AppState from initial, the page make builds over it, and the window showing it.
    void show_page(const Config& initial, const std::function<P*()>& make) {
        app = make_app(initial);
        page = make();
        window = std::make_unique<PageWindow>(page, app, [this] { page->render(); });
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }

    AppHandle app;
    P* page = nullptr;
    std::unique_ptr<PageWindow> window;
};

// The colour a label shows its text in once its style sheet is applied.
inline QColor text_color(QLabel* label) {
    label->ensurePolished();
    return label->palette().color(QPalette::WindowText);
}

inline QColor qcolor_of(const Theme& theme, std::string_view key) { return theme_color(theme, key); }

}  // namespace vesko::ui::testing
