// The tray against a real tray host (trayer) on a private Xvfb display.
#include "ui/qt/tray.h"

#include <gtest/gtest.h>

#include <QSystemTrayIcon>

#include "ui/qt/tests/support/qt_display.h"
#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::AppFixture;
using testing::apply_event;
using testing::QtDisplay;

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        QtDisplay& d = QtDisplay::get(true);
        if (!d.app) GTEST_SKIP() << d.error;
        app = fx.make();
        tray = Tray::install(app);
        ASSERT_TRUE(tray) << "trayer is running";
    }
    // Posts drained as the UI thread would.
    void settle() { fx.executor->run_pending(); }

    AppFixture fx;
    AppHandle app;
    std::unique_ptr<Tray> tray;
};

TEST_F(TrayTest, MenuAsBuilt) {
    const auto& actions = tray->actions();
    const char* texts[] = {"打开 vesko", "", "允许被控", "复制本机地址和密码", "断开当前会话", "", "退出 vesko"};
    for (size_t i = 0; i < actions.size(); ++i) {
        ASSERT_NE(actions[i], nullptr);
        EXPECT_EQ(actions[i]->text().toStdString(), texts[i]) << i;
        EXPECT_EQ(actions[i]->isSeparator(), kTrayMenu[i].text.empty());
    }
    EXPECT_TRUE(actions[2]->isCheckable());
    EXPECT_FALSE(actions[2]->isChecked());
    EXPECT_TRUE(actions[3]->isEnabled());
    EXPECT_FALSE(actions[4]->isEnabled());
    EXPECT_EQ(tray->icon().toolTip().toStdString(), "vesko");
    EXPECT_EQ(tray->menu().actions().size(), 7);
    EXPECT_EQ(tray->icon().contextMenu(), &tray->menu());
}

TEST_F(TrayTest, ModelTableAfterEachNotify) {
    struct Row {
        bool session, peer, hosting;
        const char* tooltip;
        bool disconnect;
        bool dot;
        int redraws;  // cumulative: the icon is redrawn only when the dot changes
    };
    const Row rows[] = {
        {false, false, true, "vesko · 允许被控", false, false, 0},
        {false, true, true, "vesko · 被控中 10.0.0.9 · 1920×1080 · D1", true, true, 1},
        {false, true, true, "vesko · 被控中 10.0.0.9 · 1920×1080 · D1", true, true, 1},
        {true, true, true, "vesko · 正在控制 mac.local", true, true, 1},
        {true, false, false, "vesko · 正在控制 mac.local", true, false, 2},
        {false, false, false, "vesko", false, false, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tooltip);
        app->update([&](AppState& s, AppContext& cx) {
            s.host_running = row.hosting;
            s.host_peer.reset();
            if (row.peer) s.host_peer = "10.0.0.9 · 1920×1080 · D1";
            if (row.session && !s.session) {
                SessionParams p;
                p.host = "mac.local";
                s.start_session(p, true, cx);
            }
            if (!row.session) s.session.reset();
            cx.notify();
        });
        EXPECT_EQ(tray->icon().toolTip().toStdString(), row.tooltip);
        EXPECT_EQ(tray->actions()[2]->isChecked(), row.hosting);
        EXPECT_EQ(tray->actions()[4]->isEnabled(), row.disconnect);
        EXPECT_EQ(tray->badge_shown(), row.dot);
        EXPECT_EQ(tray->redraws(), row.redraws);
    }
}

TEST_F(TrayTest, EachActionPostsItsCommand) {
    tray->actions()[0]->trigger();
    settle();
    EXPECT_EQ(fx.opened, std::vector<std::string>{"window"});

    tray->actions()[2]->trigger();  // 允许被控
    settle();
    EXPECT_TRUE(app->read().host_running);
    EXPECT_TRUE(tray->actions()[2]->isChecked());

    fx.backend->fail_with = "TCP 端口 47800 已被占用（另一个被控端在运行？）";
    tray->actions()[2]->trigger();  // off
    settle();
    tray->actions()[2]->trigger();  // on again, but the start fails: the next sync undoes the menu's own check
    settle();
    EXPECT_FALSE(tray->actions()[2]->isChecked());

    fx.opened.clear();
    tray->actions()[3]->trigger();
    settle();
    ASSERT_EQ(fx.opened.size(), 1u);
    EXPECT_EQ(fx.opened[0].rfind("clipboard:vesko DESK  地址 10.0.0.5  密码 ", 0), 0u);

    apply_event(app, event::HostStatus{"peer"});
    tray->actions()[4]->trigger();
    settle();
    EXPECT_EQ(fx.backend->calls.back(), "disconnect");

    fx.opened.clear();
    tray->actions()[6]->trigger();
    settle();
    EXPECT_EQ(fx.opened, std::vector<std::string>{"quit"});
}

TEST_F(TrayTest, IconActivationOpensOnLeftClicksOnly) {
    struct Row {
        QSystemTrayIcon::ActivationReason reason;
        bool opens;
    };
    const Row rows[] = {{QSystemTrayIcon::Trigger, true},
                        {QSystemTrayIcon::DoubleClick, true},
                        {QSystemTrayIcon::Context, false},
                        {QSystemTrayIcon::MiddleClick, false},
                        {QSystemTrayIcon::Unknown, false}};
    for (const Row& row : rows) {
        fx.opened.clear();
        Q_EMIT tray->icon().activated(row.reason);
        settle();
        EXPECT_EQ(!fx.opened.empty(), row.opens) << row.reason;
    }
}

TEST_F(TrayTest, ScreenshotsWithoutAndWithTheDot) {
    testing::XProbe probe(QtDisplay::get(true).xvfb->display());
    // The host embeds the icon; wait until Qt knows where it sits.
    ASSERT_TRUE(testing::wait_for(
        [&] {
            testing::pump(50);
            return tray->icon().geometry().width() > 0;
        },
        std::chrono::seconds(10)));
    auto shot = [&](const char* name) {
        testing::pump(300);
        const QRect g = tray->icon().geometry();
        QImage image = probe.grab(g.x(), g.y(), g.width(), g.height());
        EXPECT_FALSE(image.isNull());
        image.scaled(g.width() * 8, g.height() * 8, Qt::KeepAspectRatio, Qt::FastTransformation)
            .save(QString::fromStdString((testing::screenshot_dir() / name).string()));
        return image;
    };
    const QImage plain = shot("tray_icon.png");
    apply_event(app, event::HostStatus{"10.0.0.9 · 1920×1080 · D1"});
    const QImage dot = shot("tray_icon_dot.png");
    // Somewhere in the lower right quarter the dot's green shows, and only with the dot.
    auto has_green = [](const QImage& img) {
        for (int y = img.height() / 2; y < img.height(); ++y) {
            for (int x = img.width() / 2; x < img.width(); ++x) {
                const QColor c = img.pixelColor(x, y);
                if (c.green() > 180 && c.red() < 140 && c.blue() < 120) return true;
            }
        }
        return false;
    };
    EXPECT_FALSE(has_green(plain));
    EXPECT_TRUE(has_green(dot));
    // The blue body shows in both.
    const QColor centre = plain.pixelColor(plain.width() / 2, plain.height() / 2);
    EXPECT_GT(centre.blue(), 200);
}

TEST(TrayImage, QImageCarriesTheRgbaBytes) {
    const QImage image = tray_qimage(true);
    EXPECT_EQ(image.format(), QImage::Format_RGBA8888);
    EXPECT_EQ(image.size(), QSize(32, 32));
    EXPECT_EQ(image.pixelColor(23, 21), QColor(131, 213, 103, 255));
    EXPECT_EQ(image.pixelColor(22, 22), QColor(99, 203, 65, 255));
    EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
}

}  // namespace
}  // namespace vesko::ui
