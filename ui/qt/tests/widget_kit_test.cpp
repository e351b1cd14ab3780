// The widget kit paints in the theme in force at each paint: every widget is painted under
// the light theme, the theme is switched with nothing told to the widgets, and the next
// paint shows the dark theme's colour at the same place. A widget that kept a colour from
// an earlier theme fails here.
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QImage>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>

#include "ui/qt/tests/support/qt_display.h"
#include "ui/qt/widgets/builders.h"
#include "ui/qt/widgets/controls.h"
#include "ui/qt/widgets/painted.h"
#include "ui/state/theme.h"

namespace vesko::ui {
namespace {

struct KitCase {
    const char* name;
    // Builds the widget; the point is where the colour of key shows once it is laid out.
    std::function<QWidget*(const ThemeSource&)> build;
    std::function<QPoint(QWidget&)> at;
    const char* key;
    const char* dark_key = nullptr;  // where the dark theme uses another key
};

QPoint left_middle(QWidget& w) { return {4, w.height() / 2}; }

// A colour as it shows over the ground below it (some theme colours are translucent).
QColor over(const QColor& top, const QColor& ground) {
    const double a = top.alphaF();
    auto mix = [a](int t, int g) { return static_cast<int>(std::lround(t * a + g * (1 - a))); };
    return QColor(mix(top.red(), ground.red()), mix(top.green(), ground.green()), mix(top.blue(), ground.blue()));
}

// Channels a step or two apart are the same colour (blending rounds).
bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}

std::vector<KitCase> kit_cases() {
    return {
        {"selected sidebar entry",
         [](const ThemeSource& t) {
             auto* b = new NavButton(t, "nav", "icons/monitor.svg", "设备");
             b->set_selected(true);
             return b;
         },
         [](QWidget& w) { return QPoint(w.width() - 6, w.height() / 2); }, "sidebar.accent.background"},
        {"selected device row",
         [](const ThemeSource& t) {
             auto* r = new DeviceRow(t, "row");
             r->setFixedSize(200, 40);
             r->set_selected(true);
             return r;
         },
         [](QWidget& w) { return QPoint(w.width() / 2, w.height() / 2); }, "list.active.background"},
        {"selected chip of a form's row",
         [](const ThemeSource& t) {
             auto* c = new SegmentedControl(t, {"30", "60"}, "fps", SegmentLook::Flat);
             c->set_selected(1);
             return c;
         },
         [](QWidget& w) {
             QWidget* chip = static_cast<SegmentedControl&>(w).option(1);
             return chip->geometry().topLeft() + QPoint(chip->width() / 2, 3);
         },
         "popover.background", "secondary.active.background"},
        {"chip row's ground",
         [](const ThemeSource& t) {
             return new SegmentedControl(t, {"30", "60"}, "fps", SegmentLook::Flat);
         },
         [](QWidget& w) { return QPoint(w.width() / 2, 1); }, "muted.background"},
        {"card",
         [](const ThemeSource& t) {
             Box* b = make_card(t, "card");
             b->setFixedSize(120, 60);
             return b;
         },
         [](QWidget& w) { return QPoint(w.width() / 2, w.height() / 2); }, "list.background"},
        {"card's border",
         [](const ThemeSource& t) {
             Box* b = make_card(t, "card");
             b->setFixedSize(120, 60);
             return b;
         },
         [](QWidget& w) { return QPoint(w.width() / 2, 0); }, "border"},
        {"status dot",
         [](const ThemeSource& t) {
             auto* d = new StatusDot(t);
             d->set_color("success.background");
             return d;
         },
         [](QWidget& w) { return QPoint(w.width() / 2, w.height() / 2); }, "success.background"},
        {"connect button",
         [](const ThemeSource& t) {
             auto* b = new Button(t, ButtonVariant::Primary, ButtonSize::Medium);
             b->set_label("连接");
             b->setFixedWidth(112);
             return b;
         },
         left_middle, "button.primary.background"},
        {"toggle switch, off", [](const ThemeSource& t) { return new ToggleSwitch(t); },
         [](QWidget& w) { return QPoint(w.width() - 6, 3); }, "switch.background"},
    };
}

// The built-in themes behind a source the widgets ask at each paint; a test switches
// registry.dark_mode behind their backs.
class WidgetKit : public ::testing::Test {
protected:
    void SetUp() override {
        testing::QtDisplay& d = testing::QtDisplay::get(false);
        if (!d.app) GTEST_SKIP() << d.error;
        ASSERT_TRUE(install_theme(registry));
    }
    ThemeRegistry registry;
    const ThemeSource source = [this]() -> const Theme& { return *registry.active(); };
};

TEST_F(WidgetKit, EachWidgetPaintsInTheThemeInForceWithNothingToldToIt) {
    for (const KitCase& c : kit_cases()) {
        SCOPED_TRACE(c.name);
        QWidget holder;
        auto* layout = new QVBoxLayout(&holder);
        QWidget* w = c.build(source);
        layout->addWidget(w);
        holder.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
        for (bool dark : {false, true}) {
            registry.dark_mode = dark;
            const QImage shot = w->grab().toImage();
            const QPoint at = c.at(*w);
            const QColor key = theme_color(*registry.active(), dark && c.dark_key ? c.dark_key : c.key);
            const QColor want = over(key, holder.palette().color(QPalette::Window));
            const QColor got = shot.pixelColor(at);
            EXPECT_TRUE(near(got, want)) << (dark ? "dark" : "light") << " at " << at.x() << "," << at.y() << ": "
                                         << got.name().toStdString() << ", not " << want.name().toStdString();
        }
    }
}

// The entries with a hover look repaint as the mouse comes and goes, with no handler of
// their own asking for it: what the X server shows is read back, not a fresh paint.
TEST_F(WidgetKit, AnEntryUnderTheMouseShowsItsHoverColourAndLosesItWhenTheMouseLeaves) {
    QWidget holder;
    holder.setFixedSize(240, 120);
    auto* layout = new QVBoxLayout(&holder);
    auto* nav = new NavButton(source, "nav", "icons/monitor.svg", "设备");
    auto* row = new DeviceRow(source, "row");
    row->setFixedHeight(40);
    layout->addWidget(nav);
    layout->addWidget(row);
    holder.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&holder));
    const QColor ground = holder.palette().color(QPalette::Window);
    struct Entry {
        QWidget* widget;
        const char* hover_key;
    };
    for (const Entry& e : {Entry{nav, "accent.background"}, Entry{row, "list.hover.background"}}) {
        SCOPED_TRACE(e.widget->objectName().toStdString());
        const QPoint at(e.widget->width() - 8, e.widget->height() / 2);
        const QColor hover = over(theme_color(*registry.active(), e.hover_key), ground);
        auto shown = [&] {
            const QPoint in_window = e.widget->mapTo(&holder, at);
            return holder.screen()
                ->grabWindow(holder.winId(), in_window.x(), in_window.y(), 1, 1)
                .toImage()
                .pixelColor(0, 0);
        };
        EXPECT_TRUE(near(shown(), ground)) << "no hover look before the mouse comes";
        QTest::mouseMove(e.widget, at);
        EXPECT_TRUE(QTest::qWaitFor([&] { return near(shown(), hover); }, 2000)) << shown().name().toStdString();
        QTest::mouseMove(&holder, QPoint(holder.width() - 2, holder.height() - 2));
        EXPECT_TRUE(QTest::qWaitFor([&] { return near(shown(), ground); }, 2000)) << shown().name().toStdString();
    }
}

}  // namespace
}  // namespace vesko::ui
