#include "ui/state/main_view_model.h"

#include <gtest/gtest.h>

#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::AppFixture;
using testing::device;
using testing::display;

constexpr uint32_t kIp5 = 0xC0A80105;  // 192.168.1.5

SavedHost saved(std::string addr, uint16_t port, std::string name = "", std::optional<uint8_t> os = std::nullopt) {
    SavedHost h;
    h.addr = std::move(addr);
    h.port = port;
    h.name = std::move(name);
    h.os = os;
    return h;
}

TEST(MainViewModel, AppearanceButtonCyclesBackAfterThreeClicksNamingNowAndNext) {
    Appearance a = Appearance::System;
    const char* tooltips[] = {"外观：跟随系统（点击换成浅色）", "外观：浅色（点击换成深色）",
                              "外观：深色（点击换成跟随系统）"};
    const char* icons[] = {"icons/sun-moon.svg", "icons/sun.svg", "icons/moon.svg"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(appearance_tooltip(a), tooltips[i]);
        EXPECT_EQ(appearance_entry(a).icon, icons[i]);
        a = appearance_entry(a).next;
    }
    EXPECT_EQ(a, Appearance::System);
}

struct StatusCase {
    const char* name;
    bool backend;
    bool running;
    std::optional<std::string> peer;
    std::optional<uint16_t> session_port;  // none: no session
    bool connected;
    std::optional<StatusLineModel> hosting;
    std::optional<StatusLineModel> session;
};

TEST(MainViewModel, StatusBarLines) {
    const std::vector<StatusCase> cases = {
        {"nothing", false, false, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
        {"off", true, false, std::nullopt, std::nullopt, false, StatusLineModel{"未开启被控", DotColor::Muted},
         std::nullopt},
        {"waiting", true, true, std::nullopt, std::nullopt, false,
         StatusLineModel{"允许被控 · 等待连接", DotColor::Success}, std::nullopt},
        {"peer of three parts", true, true, "10.0.0.9 · 1920×1080 · DP-1", std::nullopt, false,
         StatusLineModel{"被控中 · 10.0.0.9", DotColor::Success}, std::nullopt},
        {"peer whole", true, true, "10.0.0.9", std::nullopt, false,
         StatusLineModel{"被控中 · 10.0.0.9", DotColor::Success}, std::nullopt},
        {"connecting on 47800", false, false, std::nullopt, 47800, false, std::nullopt,
         StatusLineModel{"正在连接 192.168.1.5…", DotColor::Ring}},
        {"connected on 47810 while controlled", true, true, "peer", 47810, true,
         StatusLineModel{"被控中 · peer", DotColor::Success},
         StatusLineModel{"正在控制 192.168.1.5:47810", DotColor::Success}},
    };
    for (const StatusCase& c : cases) {
        AppFixture fx;
        fx.with_backend = c.backend;
        AppHandle app = fx.make();
        app->update([&](AppState& s, AppContext&) {
            s.host_running = c.running;
            s.host_peer = c.peer;
            if (c.session_port) {
                Session session;
                session.host = "192.168.1.5";
                session.port = *c.session_port;
                session.connected = std::make_shared<std::atomic<bool>>(c.connected);
                s.session = std::move(session);
            }
        });
        const StatusBarModel m = status_bar_model(app->read());
        EXPECT_EQ(m.hosting, c.hosting) << c.name;
        EXPECT_EQ(m.session, c.session) << c.name;
    }
}

TEST(MainViewModel, FoundRowSubtitles) {
    struct Case {
        std::string_view local, host;
        std::vector<DisplayInfo> displays;
        const char* subtitle;
    };
    const std::vector<Case> cases = {
        {"有线", "Wi-Fi", {display(1, 2560, 1440, true)}, "192.168.1.5  ·  本机有线 → 对方Wi-Fi  ·  2560×1440"},
        {"有线", "", {}, "192.168.1.5  ·  本机有线"},
        {"", "Wi-Fi", {}, "192.168.1.5  ·  对方Wi-Fi"},
        {"", "", {}, "192.168.1.5"},
        {"",
         "",
         {display(1, 1920, 1080, false), display(2, 3840, 2160, false)},
         "192.168.1.5  ·  1920×1080  ·  2 个显示器"},
        {"",
         "",
         {display(1, 1920, 1080, false), display(2, 3840, 2160, true)},
         "192.168.1.5  ·  3840×2160  ·  2 个显示器"},
    };
    for (const Case& c : cases) {
        DiscoveredDevice d = device(kIp5, 47800, c.displays);
        d.local_link = c.local;
        d.host_link = c.host;
        EXPECT_EQ(found_subtitle(d), c.subtitle);
    }
}

// A saved host the found list does not show is online when it answered its probe or the
// session is connected to it; connecting is not enough.
TEST(MainViewModel, RecentHostOnlineWhenItAnswersOrIsControlled) {
    enum class Session { None, Connecting, Connected, ConnectedElsewhere };
    struct Case {
        const char* name;
        bool answered;
        Session session;
        bool online;
    };
    const Case cases[] = {
        {"silent, no session", false, Session::None, false},
        {"answered its probe", true, Session::None, true},
        {"being connected to", false, Session::Connecting, false},
        {"controlled now", false, Session::Connected, true},
        {"another host is controlled", false, Session::ConnectedElsewhere, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppFixture fx;
        fx.store->stored.hosts = {saved("127.0.0.1", 47800, "this-pc")};
        AppHandle app = fx.make();
        app->update([&](AppState& s, AppContext&) {
            if (c.answered) s.answered_hosts = {{"127.0.0.1", 47800}};
            if (c.session == Session::None) return;
            ui::Session session;
            session.host = c.session == Session::ConnectedElsewhere ? "127.0.0.2" : "127.0.0.1";
            session.port = 47800;
            session.connected = std::make_shared<std::atomic<bool>>(c.session != Session::Connecting);
            s.session = std::move(session);
        });
        const auto recent = recent_rows(app->read());
        ASSERT_EQ(recent.size(), 1u);
        EXPECT_EQ(recent[0].prominent, c.online);
        EXPECT_EQ(recent[0].subtitle, c.online ? "127.0.0.1  ·  在线" : "127.0.0.1  ·  离线或未响应");
    }
}

TEST(MainViewModel, RecentListHoldsSavedHostsNotOnTheLan) {
    AppFixture fx;
    fx.store->stored.hosts = {saved("192.168.1.5", 47800, "mac", 0), saved("192.168.1.5", 47810, "", 1),
                              saved("studio.local", 47800, "studio"), saved("10.0.0.7", 47800, "odd", 9)};
    AppHandle app = fx.make();
    app->update([](AppState& s, AppContext&) {
        DiscoveredDevice d = device(kIp5, 47800, {display(1, 2560, 1440, true)});
        d.name = "mac";
        d.os = 0;
        s.devices = {d};
    });
    const auto found = found_rows(app->read());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].id, "found0");
    EXPECT_EQ(found[0].title, "mac");
    EXPECT_EQ(found[0].tag, "Mac");
    EXPECT_TRUE(found[0].prominent);
    const auto recent = recent_rows(app->read());
    ASSERT_EQ(recent.size(), 3u) << "the discovered one is shown once, in the found list";
    EXPECT_EQ(recent[0].id, "recent0");
    EXPECT_EQ(recent[0].title, "192.168.1.5") << "no name: the address";
    EXPECT_EQ(recent[0].subtitle, "192.168.1.5:47810  ·  离线或未响应");
    EXPECT_EQ(recent[0].tag, "Windows");
    EXPECT_FALSE(recent[0].prominent);
    EXPECT_EQ(recent[1].subtitle, "studio.local  ·  离线或未响应") << "a host name never matches a device";
    EXPECT_EQ(recent[1].tag, "") << "os absent";
    EXPECT_EQ(recent[2].tag, "") << "unknown os byte";

    EXPECT_TRUE(row_selected(found[0], "192.168.1.5"));
    EXPECT_TRUE(row_selected(found[0], " 192.168.1.5:47800 "));
    EXPECT_FALSE(row_selected(found[0], "192.168.1.5:47810"));
    EXPECT_TRUE(row_selected(recent[0], "192.168.1.5:47810"));
    EXPECT_FALSE(row_selected(found[0], ""));
}

TEST(MainViewModel, RefreshButtonLoadsWhileScanningAndIsOffDuringASession) {
    AppFixture fx;
    AppHandle app = fx.make();
    EXPECT_EQ(refresh_button_model(app->read()).label, "正在搜索");
    EXPECT_TRUE(refresh_button_model(app->read()).loading);
    EXPECT_FALSE(refresh_button_model(app->read()).enabled);
    app->update([](AppState& s, AppContext&) { s.scanning = false; });
    EXPECT_EQ(refresh_button_model(app->read()).label, "刷新");
    EXPECT_TRUE(refresh_button_model(app->read()).enabled);
    app->update([](AppState& s, AppContext&) {
        Session session;
        session.connected = std::make_shared<std::atomic<bool>>(false);
        s.session = std::move(session);
    });
    EXPECT_FALSE(refresh_button_model(app->read()).enabled);
    EXPECT_FALSE(refresh_button_model(app->read()).loading);
}

}  // namespace
}  // namespace vesko::ui
