// The theme applier against a fake desktop portal on a private session bus.
#include "ui/qt/theme_applier.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QThread>

#include "core/config/appearance.h"
#include "platform/testing/process_runner.h"
#include "ui/qt/tests/support/qt_display.h"

namespace vesko::ui {
namespace {

// org.freedesktop.portal.Settings with one setting, served from its own thread so the
// applier's blocking Read on the GUI thread can be answered.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    std::atomic<uint> scheme{0};
    std::atomic<int> reads{0};

public Q_SLOTS:
    QDBusVariant Read(const QString& ns, const QString& key) {
        ++reads;
        if (ns == kAppearanceNamespace && key == kColorSchemeKey)
            return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme.load()))));
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(0u))));
    }
};

struct PrivateBus {
    std::optional<vesko::testing::ChildProcess> daemon;
    std::string address;
    QThread thread;
    FakePortal* portal = nullptr;
    std::string error;

    static PrivateBus& get() {
        static PrivateBus* bus = [] {
            auto* b = new PrivateBus();
            char templ[] = "/tmp/vesko-bus-XXXXXX";
            const std::string dir = mkdtemp(templ);
            b->address = "unix:path=" + dir + "/bus";
            b->daemon.emplace(vesko::testing::ChildProcess::start(
                {"dbus-daemon", "--session", "--nofork", "--address=" + b->address}, {}));
            if (!testing::wait_for([&] { return std::filesystem::exists(dir + "/bus"); }, std::chrono::seconds(5))) {
                b->error = "dbus-daemon did not start";
                return b;
            }
            setenv("DBUS_SESSION_BUS_ADDRESS", b->address.c_str(), 1);
            std::atexit([] { PrivateBus::get().daemon->terminate(); });
            return b;
        }();
        return *bus;
    }

    // Serves the portal on a connection of its own, owned by the portal's thread.
    void serve(uint initial) {
        if (portal) return;
        portal = new FakePortal();
        portal->scheme = initial;
        portal->moveToThread(&thread);
        thread.start();
        QDBusConnection c = QDBusConnection::connectToBus(QString::fromStdString(address), "fake-portal");
        ASSERT_TRUE(c.isConnected());
        ASSERT_TRUE(c.registerObject(kPortalPath, portal, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(c.registerService(kPortalService));
    }

    void change(uint value, const char* ns = kAppearanceNamespace) {
        portal->scheme = value;
        QDBusMessage signal = QDBusMessage::createSignal(kPortalPath, kPortalSettings, "SettingChanged");
        signal << QString(ns) << QString(kColorSchemeKey)
               << QVariant::fromValue(QDBusVariant(QVariant::fromValue(value)));
        QDBusConnection(QString("fake-portal")).send(signal);
    }
};

QColor window_colour() { return QApplication::palette().color(QPalette::Window); }
const QColor kDarkBackground(0x28, 0x2c, 0x33);
const QColor kLightBackground(0xfa, 0xfa, 0xfa);

class PortalTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrivateBus& bus = PrivateBus::get();
        if (!bus.error.empty()) GTEST_SKIP() << bus.error;
        testing::QtDisplay& d = testing::QtDisplay::get(false);
        if (!d.app) GTEST_SKIP() << d.error;
    }
    void TearDown() override { set_global_appearance(0); }

    // Waits for the portal's signal to reach the applier.
    static bool settle_to(const QColor& want) {
        return testing::wait_for(
            [&] {
                testing::pump(20);
                return window_colour() == want;
            },
            std::chrono::seconds(5));
    }
};

TEST_F(PortalTest, FollowsThePortalUnderSystemOnly) {
    PrivateBus& bus = PrivateBus::get();
    bus.serve(1);
    ThemeApplier theme;
    ASSERT_TRUE(theme.install());
    ASSERT_TRUE(theme.portal().portal_found());
    EXPECT_TRUE(theme.portal().prefers_dark());

    theme.apply(Appearance::System);
    EXPECT_TRUE(theme.dark());
    EXPECT_EQ(window_colour(), kDarkBackground);
    EXPECT_EQ(static_cast<int>(global_appearance()), static_cast<int>(Appearance::System));

    bus.change(0);
    EXPECT_TRUE(settle_to(kLightBackground)) << "SettingChanged to 0 turns it light";
    EXPECT_FALSE(theme.dark());

    theme.apply(Appearance::Dark);
    EXPECT_EQ(window_colour(), kDarkBackground);
    EXPECT_EQ(static_cast<int>(global_appearance()), static_cast<int>(Appearance::Dark));
    bus.change(0);
    bus.change(1);
    bus.change(0);
    testing::pump(300);
    EXPECT_TRUE(theme.dark()) << "ignored under Dark";

    theme.apply(Appearance::Light);
    bus.change(1);
    testing::pump(300);
    EXPECT_FALSE(theme.dark()) << "ignored under Light";
    EXPECT_EQ(window_colour(), kLightBackground);

    // Back to System: the desktop's latest preference (1) is in force, and other
    // settings' signals change nothing.
    theme.apply(Appearance::System);
    EXPECT_TRUE(theme.dark());
    bus.change(0, "org.freedesktop.other");
    testing::pump(300);
    EXPECT_TRUE(theme.dark());
}

// Each Read blocks start-up until the portal answers: the theme and the session window's
// chrome share one reader, read once.
TEST_F(PortalTest, TheThemeAndTheSessionChromeShareOneRead) {
    PrivateBus& bus = PrivateBus::get();
    bus.serve(1);
    const int before = bus.portal->reads;
    ThemeApplier theme;
    EXPECT_EQ(&theme.portal(), &desktop_color_scheme());
    EXPECT_TRUE(desktop_color_scheme().prefers_dark());
    EXPECT_LE(bus.portal->reads - before, 1);
}

TEST_F(PortalTest, NoPortalIsLight) {
    // Nothing owns the portal's name on this bus.
    if (PrivateBus::get().portal) GTEST_SKIP() << "the portal is served in this process already";
    ThemeApplier theme;
    ASSERT_TRUE(theme.install());
    EXPECT_FALSE(theme.portal().portal_found());
    theme.apply(Appearance::System);
    EXPECT_FALSE(theme.dark());
    EXPECT_EQ(window_colour(), kLightBackground);
    EXPECT_EQ(QApplication::palette().color(QPalette::Base), QColor(0xff, 0xff, 0xff));
}

}  // namespace
}  // namespace vesko::ui

#include "theme_portal_test.moc"
