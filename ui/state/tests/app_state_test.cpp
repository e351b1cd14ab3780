#include "ui/state/app_state.h"

#include <gtest/gtest.h>

#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::AppFixture;
using testing::apply_event;
using testing::device;
using testing::display;

constexpr uint32_t kHostIp = 0xC0A80114;  // 192.168.1.20

// Starts a held session to host:port with remember; the session thread is not run.
void start_held_session(const AppHandle& app, const std::string& host, uint16_t port, bool remember,
                        std::string password = "pw") {
    app->update([&](AppState& s, AppContext& cx) {
        SessionParams p;
        p.host = host;
        p.port = port;
        p.password = std::move(password);
        p.settings = s.config.settings;
        s.start_session(std::move(p), remember, cx);
    });
}

SessionResult reached(std::string name, uint32_t display_id = 0, std::optional<std::string> error = std::nullopt) {
    SessionResult r;
    r.host_name = std::move(name);
    r.display_id = display_id;
    r.error = std::move(error);
    r.settings.fps = 60;  // changed in the session window's menus
    r.os = 1;
    return r;
}

struct Counted {
    AppFixture fx;
    AppHandle app;
    int notifies = 0;
    Subscription sub;
    explicit Counted(std::function<void(AppFixture&)> prepare = {}) {
        if (prepare) prepare(fx);
        app = fx.make();
        sub = app->observe([this](AppModel&) {
            ++notifies;
            return true;
        });
    }
    const AppState& s() const { return app->read(); }
};

// One row per UiEvent variant and TrayCommand case the state must handle.
struct EventCase {
    const char* name;
    std::function<void(Counted&)> setup;
    UiEvent event;
    std::function<void(Counted&)> check;
};

std::vector<EventCase> event_cases() {
    std::vector<EventCase> cases;
    cases.push_back({"devices replace the list",
                     [](Counted& c) {
                         apply_event(c.app, event::Devices{{device(1, 1), device(2, 2)}});
                     },
                     event::Devices{{device(kHostIp, 47800)}},
                     [](Counted& c) {
                         ASSERT_EQ(c.s().devices.size(), 1u);
                         EXPECT_EQ(c.s().devices[0].ip, kHostIp);
                     }});
    cases.push_back({"scanning false", {}, event::Scanning{false}, [](Counted& c) { EXPECT_FALSE(c.s().scanning); }});
    cases.push_back({"scanning true", [](Counted& c) { apply_event(c.app, event::Scanning{false}); },
                     event::Scanning{true}, [](Counted& c) { EXPECT_TRUE(c.s().scanning); }});
    cases.push_back({"hevc yes", {}, event::HevcSupport{true}, [](Counted& c) { EXPECT_EQ(c.s().hevc_support, 1); }});
    cases.push_back({"hevc no", {}, event::HevcSupport{false}, [](Counted& c) { EXPECT_EQ(c.s().hevc_support, 0); }});
    cases.push_back({"signal of a connected session counts",
                     [](Counted& c) {
                         start_held_session(c.app, "h", 1, true);
                         c.s().session->connected->store(true);
                     },
                     event::SessionSignal{}, [](Counted& c) { EXPECT_EQ(c.s().session_events, 1u); }});
    cases.push_back({"signal before connecting does not count",
                     [](Counted& c) { start_held_session(c.app, "h", 1, true); }, event::SessionSignal{},
                     [](Counted& c) { EXPECT_EQ(c.s().session_events, 0u); }});
    cases.push_back({"signal without a session does not count", {}, event::SessionSignal{}, [](Counted& c) {
                         EXPECT_EQ(c.s().session_events, 0u);
                     }});
    cases.push_back({"host status sets the peer", {}, event::HostStatus{"10.0.0.9 · 1920×1080 · D1"}, [](Counted& c) {
                         EXPECT_EQ(c.s().host_peer, "10.0.0.9 · 1920×1080 · D1");
                     }});
    cases.push_back({"host status none clears it", [](Counted& c) { apply_event(c.app, event::HostStatus{"x"}); },
                     event::HostStatus{std::nullopt}, [](Counted& c) { EXPECT_FALSE(c.s().host_peer); }});
    cases.push_back(
        {"session end without a session changes nothing", {}, event::SessionEnded{reached("mac")}, [](Counted& c) {
             EXPECT_EQ(c.fx.store->saves, 0);
             EXPECT_EQ(c.s().config.settings.fps, 120);
             EXPECT_FALSE(c.s().session_notice);
             EXPECT_EQ(c.s().session_events, 0u);
             EXPECT_TRUE(c.s().config.hosts.empty());
         }});
    cases.push_back({"session end with an error before the host",
                     [](Counted& c) { start_held_session(c.app, "10.9.9.9", 47800, true); }, event::SessionEnded{[] {
                         SessionResult r;
                         r.error = "connect 10.9.9.9:47800: Connection refused";
                         r.settings.fps = 60;
                         return r;
                     }()},
                     [](Counted& c) {
                         EXPECT_FALSE(c.s().session);
                         EXPECT_EQ(c.s().config.settings.fps, 60);
                         EXPECT_TRUE(c.s().config.hosts.empty());
                         EXPECT_EQ(c.s().session_notice, "connect 10.9.9.9:47800: Connection refused");
                         EXPECT_TRUE(c.s().session_notice_is_error);
                         EXPECT_EQ(c.s().session_events, 1u);
                         EXPECT_FALSE(c.s().discovery_paused->load());
                         EXPECT_TRUE(c.s().rescan_requested->load());
                         EXPECT_EQ(c.fx.store->stored.settings.fps, 60);
                     }});
    cases.push_back({"session end remembers host and password",
                     [](Counted& c) { start_held_session(c.app, "192.168.1.20", 47900, true, "secret"); },
                     event::SessionEnded{reached("mac-mini", 7)},
                     [](Counted& c) {
                         const auto& hosts = c.fx.store->stored.hosts;
                         ASSERT_EQ(hosts.size(), 1u);
                         EXPECT_EQ(hosts[0].addr, "192.168.1.20");
                         EXPECT_EQ(hosts[0].port, 47900);
                         EXPECT_EQ(hosts[0].name, "mac-mini");
                         EXPECT_EQ(hosts[0].password, "secret");
                         EXPECT_EQ(hosts[0].display_id, 7u);
                         EXPECT_EQ(hosts[0].last_used, c.fx.now);
                         EXPECT_EQ(hosts[0].os, 1);
                         EXPECT_EQ(c.s().display_id, 7u);
                         EXPECT_EQ(c.s().session_notice, "会话已结束");
                         EXPECT_FALSE(c.s().session_notice_is_error);
                         auto targets = c.s().probe_targets->copy();
                         ASSERT_EQ(targets.size(), 1u);
                         EXPECT_EQ(targets[0], (std::pair<std::string, uint16_t>{"192.168.1.20", 47900}));
                     }});
    cases.push_back({"session end without remember stores no password",
                     [](Counted& c) { start_held_session(c.app, "192.168.1.20", 47800, false, "secret"); },
                     event::SessionEnded{reached("mac-mini")},
                     [](Counted& c) {
                         ASSERT_EQ(c.fx.store->stored.hosts.size(), 1u);
                         EXPECT_EQ(c.fx.store->stored.hosts[0].password, "");
                     }});
    cases.push_back({"session stopped while connecting: the notice says cancelled",
                     [](Counted& c) { start_held_session(c.app, "192.168.1.20", 47800, true); },
                     event::SessionEnded{[] {
                         SessionResult r;
                         r.cancelled = true;
                         return r;
                     }()},
                     [](Counted& c) {
                         EXPECT_FALSE(c.s().session);
                         EXPECT_EQ(c.s().session_notice, "已取消连接");
                         EXPECT_FALSE(c.s().session_notice_is_error);
                         EXPECT_TRUE(c.fx.store->stored.hosts.empty());
                     }});
    cases.push_back({"tray open is deferred past the update", {}, event::Tray{TrayCommand::Open}, [](Counted& c) {
                         EXPECT_EQ(c.fx.opened, std::vector<std::string>{"window"});
                     }});
    cases.push_back({"tray toggles hosting on", {}, event::Tray{TrayCommand::ToggleHosting}, [](Counted& c) {
                         EXPECT_TRUE(c.s().host_running);
                         EXPECT_TRUE(c.fx.store->stored.host.enabled);
                     }});
    cases.push_back({"tray toggle when the start fails",
                     [](Counted& c) { c.fx.backend->fail_with = "TCP 端口 47800 已被占用（另一个被控端在运行？）"; },
                     event::Tray{TrayCommand::ToggleHosting},
                     [](Counted& c) {
                         EXPECT_FALSE(c.s().host_running);
                         EXPECT_FALSE(c.fx.store->stored.host.enabled);
                         EXPECT_EQ(c.s().host_error, "TCP 端口 47800 已被占用（另一个被控端在运行？）");
                     }});
    cases.push_back({"tray toggles hosting off and drops the peer",
                     [](Counted& c) {
                         apply_event(c.app, event::Tray{TrayCommand::ToggleHosting});
                         apply_event(c.app, event::HostStatus{"peer"});
                     },
                     event::Tray{TrayCommand::ToggleHosting},
                     [](Counted& c) {
                         EXPECT_FALSE(c.s().host_running);
                         EXPECT_FALSE(c.s().host_peer);
                         EXPECT_EQ(c.fx.backend->calls.back(), "stop");
                         EXPECT_FALSE(c.fx.store->stored.host.enabled);
                     }});
    cases.push_back(
        {"tray copies the share text",
         [](Counted& c) { c.app->update([](AppState& s, AppContext&) { s.config.host.password = "654321"; }); },
         event::Tray{TrayCommand::CopyShareText},
         [](Counted& c) {
             EXPECT_EQ(c.fx.opened, std::vector<std::string>{"clipboard:vesko DESK  地址 10.0.0.5  密码 654321"});
         }});
    cases.push_back(
        {"tray copy with no network", [](Counted& c) { c.fx.links.clear(); }, event::Tray{TrayCommand::CopyShareText},
         [](Counted& c) {
             EXPECT_EQ(c.fx.opened, std::vector<std::string>{"clipboard:vesko DESK  地址 （无网络）  密码 "});
         }});
    cases.push_back({"tray disconnect ends both the session and the viewer",
                     [](Counted& c) {
                         start_held_session(c.app, "h", 1, true);
                         apply_event(c.app, event::HostStatus{"peer"});
                     },
                     event::Tray{TrayCommand::Disconnect},
                     [](Counted& c) {
                         EXPECT_TRUE(c.s().session->stop->load());
                         EXPECT_EQ(c.fx.backend->calls, std::vector<std::string>{"disconnect"});
                     }});
    cases.push_back({"tray disconnect with nothing running", {}, event::Tray{TrayCommand::Disconnect}, [](Counted& c) {
                         EXPECT_TRUE(c.fx.backend->calls.empty());
                     }});
    cases.push_back({"tray quit while hosting stops the host, saves, quits",
                     [](Counted& c) { apply_event(c.app, event::Tray{TrayCommand::ToggleHosting}); },
                     event::Tray{TrayCommand::Quit},
                     [](Counted& c) {
                         EXPECT_EQ(c.fx.backend->calls.back(), "stop");
                         EXPECT_EQ(c.fx.opened, std::vector<std::string>{"quit"});
                         EXPECT_TRUE(c.s().host_running);
                         EXPECT_TRUE(c.fx.store->stored.host.enabled);
                     }});
    return cases;
}

TEST(AppStateEvents, EveryEventAndTrayCommand) {
    for (auto& row : event_cases()) {
        SCOPED_TRACE(row.name);
        Counted c;
        if (row.setup) row.setup(c);
        c.fx.opened.clear();
        c.fx.backend->calls.clear();
        const int before = c.notifies;
        apply_event(c.app, std::move(row.event));
        EXPECT_EQ(c.notifies, before + 1) << "every event notifies once";
        row.check(c);
    }
}

TEST(AppStateQuit, QuitDuringSessionWaitsForItsEndThenSaves) {
    Counted c;
    start_held_session(c.app, "192.168.1.20", 47800, true, "secret");
    apply_event(c.app, event::Tray{TrayCommand::Quit});
    EXPECT_TRUE(c.s().session->stop->load());
    EXPECT_TRUE(c.fx.opened.empty()) << "quit must wait for the session to hand back its settings";
    apply_event(c.app, event::SessionEnded{reached("mac", 3)});
    EXPECT_EQ(c.fx.opened, std::vector<std::string>{"quit"});
    ASSERT_EQ(c.fx.store->stored.hosts.size(), 1u);
    EXPECT_EQ(c.fx.store->stored.hosts[0].password, "secret");
    EXPECT_EQ(c.fx.store->stored.settings.fps, 60);
    c.fx.executor->advance(std::chrono::seconds(5));
    EXPECT_EQ(c.fx.opened, std::vector<std::string>{"quit"}) << "the timer must not quit a second time";
}

TEST(AppStateQuit, QuitGivesUpWaitingAfterThreeSeconds) {
    Counted c;
    start_held_session(c.app, "h", 1, true);
    apply_event(c.app, event::Tray{TrayCommand::Quit});
    c.fx.executor->advance(std::chrono::milliseconds(2999));
    EXPECT_TRUE(c.fx.opened.empty());
    const int saves = c.fx.store->saves;
    c.fx.executor->advance(std::chrono::milliseconds(1));
    EXPECT_EQ(c.fx.opened, std::vector<std::string>{"quit"});
    EXPECT_EQ(c.fx.store->saves, saves + 1);
    apply_event(c.app, event::Tray{TrayCommand::Quit});
    EXPECT_EQ(c.fx.opened.size(), 1u);
}

// Quitting leaves the host's setting as it was: a tray command during the wait for the
// session (允许被控 above all, which would save host.enabled = false) does nothing.
TEST(AppStateQuit, TrayCommandsDuringTheQuitWaitAreIgnored) {
    Counted c;
    apply_event(c.app, event::Tray{TrayCommand::ToggleHosting});
    ASSERT_TRUE(c.fx.store->stored.host.enabled);
    start_held_session(c.app, "h", 1, true);
    apply_event(c.app, event::Tray{TrayCommand::Quit});
    ASSERT_TRUE(c.fx.opened.empty()) << "waiting for the session";
    c.fx.backend->calls.clear();
    const int saves = c.fx.store->saves;
    for (TrayCommand command : {TrayCommand::ToggleHosting, TrayCommand::Open, TrayCommand::CopyShareText,
                                TrayCommand::Disconnect, TrayCommand::Quit}) {
        apply_event(c.app, event::Tray{command});
    }
    EXPECT_TRUE(c.fx.opened.empty());
    EXPECT_TRUE(c.fx.backend->calls.empty());
    EXPECT_EQ(c.fx.store->saves, saves);
    c.fx.executor->advance(kQuitSessionWait);
    EXPECT_EQ(c.fx.opened, std::vector<std::string>{"quit"});
    EXPECT_TRUE(c.fx.store->stored.host.enabled);
}

// Choosing a saved host whose saved password could not be read says so, and keeps the
// password remembered so that the one entered next replaces the kept seal.
TEST(AppStateForm, ChoosingAHostWhoseSavedPasswordIsUnreadableSaysSo) {
    SavedHost readable;
    readable.password = "pw";
    readable.display_id = 2;
    SavedHost unreadable;
    unreadable.unreadable_seal = "c2VhbA==";
    SavedHost forgotten;
    struct Row {
        const char* what;
        const SavedHost* saved;
        bool remember;
        bool notice;
    } rows[] = {
        {"readable", &readable, true, false},
        {"unreadable", &unreadable, true, true},
        {"not remembered", &forgotten, false, false},
        {"not saved", nullptr, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Counted c;
        c.app->update([&](AppState& s, AppContext& cx) {
            s.session_notice = "an old notice";
            s.choose_saved_host(row.saved, cx);
        });
        EXPECT_EQ(c.s().remember_password, row.remember);
        EXPECT_EQ(c.s().display_id, row.saved ? row.saved->display_id : 0u);
        if (row.notice) {
            EXPECT_EQ(c.s().session_notice, std::string(kNoticeSavedPasswordUnreadable));
            EXPECT_TRUE(c.s().session_notice_is_error);
        } else {
            EXPECT_EQ(c.s().session_notice, std::nullopt);
        }
    }
}

TEST(AppStateQuit, ClosingTheWindowQuitsWhenNoTrayIconShows) {
    struct Row {
        bool close_to_tray;
        bool tray_shown;
        bool quits;
    };
    for (Row row : {Row{true, true, false}, Row{true, false, true}, Row{false, true, true}, Row{false, false, true}}) {
        SCOPED_TRACE(::testing::Message() << "close_to_tray " << row.close_to_tray << " tray " << row.tray_shown);
        Counted c;
        c.app->update([&](AppState& s, AppContext& cx) {
            s.config.ui.close_to_tray = row.close_to_tray;
            s.tray_shown = row.tray_shown;
            s.on_main_window_closed(cx);
        });
        EXPECT_EQ(!c.fx.opened.empty(), row.quits);
    }
}

TEST(AppStateHosting, DrawnPasswordIsSavedBeforeTheHostStarts) {
    Counted c([](AppFixture& fx) { fx.store->stored.host.enabled = true; });
    c.app->update([](AppState& s, AppContext& cx) { s.start_background(std::nullopt, cx); });
    EXPECT_TRUE(c.s().host_running);
    EXPECT_EQ(c.s().config.host.password, "123456");
    ASSERT_EQ(c.fx.backend->stored_password_at_start.size(), 1u);
    EXPECT_EQ(c.fx.backend->stored_password_at_start[0], "123456");
    // A later start keeps it: no second draw.
    c.app->update([](AppState& s, AppContext& cx) { s.start_host(cx); });
    EXPECT_EQ(c.fx.passwords_drawn, 1);
}

TEST(AppStateHosting, FailedStartAtStartupKeepsEnabled) {
    Counted c([](AppFixture& fx) {
        fx.store->stored.host.enabled = true;
        fx.backend->fail_with = "UDP 端口 47801 已被占用";
    });
    c.app->update([](AppState& s, AppContext& cx) { s.start_background(std::nullopt, cx); });
    EXPECT_FALSE(c.s().host_running);
    EXPECT_EQ(c.s().host_error, "UDP 端口 47801 已被占用");
    EXPECT_TRUE(c.s().config.host.enabled);
}

TEST(AppStateHosting, NoBackendDoesNothing) {
    Counted c([](AppFixture& fx) { fx.with_backend = false; });
    const int before = c.notifies;
    c.app->update([](AppState& s, AppContext& cx) { s.start_host(cx); });
    EXPECT_EQ(c.notifies, before);
    EXPECT_FALSE(c.s().host_running);
}

TEST(AppStateHosting, RenewPasswordReachesTheRunningHost) {
    Counted c;
    c.app->update([](AppState& s, AppContext& cx) { s.renew_password(cx); });
    EXPECT_EQ(c.fx.backend->calls, std::vector<std::string>{"set_password 123456"});
    EXPECT_EQ(c.fx.store->stored.host.password, "123456");
}

TEST(AppStateHosting, ShareTextNamesTheNonDefaultPort) {
    Counted c([](AppFixture& fx) {
        fx.store->stored.host.port = 47900;
        fx.store->stored.host.password = "111111";
        fx.links = {{0x0A000007, 2}, {0x0A000008, 1}};
    });
    EXPECT_EQ(c.s().share_text(), "vesko DESK  地址 10.0.0.7:47900  密码 111111");
    auto addresses = c.s().local_addresses();
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0].link, "Wi-Fi");
    EXPECT_EQ(addresses[1].link, "有线");
}

TEST(AppStateConnect, FormNoticesAndTheSessionParams) {
    Counted c;
    c.app->update([](AppState& s, AppContext& cx) { s.connect("   ", "pw", cx); });
    EXPECT_EQ(c.s().session_notice, "请输入被控端的 IP 地址，或在上方选择设备");
    EXPECT_TRUE(c.s().session_notice_is_error);
    c.app->update([](AppState& s, AppContext& cx) { s.connect("192.168.1.20", "", cx); });
    EXPECT_EQ(c.s().session_notice, "请输入密码（被控端的「本机」页或菜单栏 / 托盘图标里可以看到）");

    apply_event(
        c.app, event::Devices{{device(kHostIp, 47900, {display(3, 2560, 1440, true), display(5, 3840, 2160, false)})}});
    apply_event(c.app, event::HevcSupport{false});
    c.app->update([](AppState& s, AppContext& cx) {
        s.display_id = 5;
        s.remember_password = false;
        s.connect(" 192.168.1.20:47900 ", " pw ", cx);
    });
    ASSERT_TRUE(c.s().session);
    EXPECT_FALSE(c.s().session_notice);
    EXPECT_TRUE(c.s().discovery_paused->load());
    EXPECT_FALSE(c.s().session->remember);
    EXPECT_EQ(c.s().session->password, " pw ");
    ASSERT_TRUE(c.fx.spawns->run_held("session"));
    ASSERT_EQ(c.fx.sessions_run.size(), 1u);
    const SessionParams& p = c.fx.sessions_run[0];
    EXPECT_EQ(p.host, "192.168.1.20");
    EXPECT_EQ(p.port, 47900);
    EXPECT_EQ(p.display_id, 5u);
    EXPECT_EQ(p.native_size, (DisplaySize{3840, 2160}));
    EXPECT_FALSE(p.hevc_ok);
    EXPECT_FALSE(p.bitrate_override);
    EXPECT_FALSE(p.exact_size);

    // A connect while a session runs does nothing, not even a notice.
    const int saves = c.fx.store->saves;
    c.app->update([](AppState& s, AppContext& cx) { s.connect("", "", cx); });
    EXPECT_FALSE(c.s().session_notice);
    EXPECT_EQ(c.fx.store->saves, saves);
}

TEST(AppStateConnect, NativeSizeFromPrimaryOrAbsent) {
    struct Row {
        std::vector<DisplayInfo> displays;
        uint32_t display_id;
        std::optional<DisplaySize> native;
    };
    const std::vector<Row> rows = {
        {{display(3, 2560, 1440, true), display(5, 1920, 1080, false)}, 9, DisplaySize{2560, 1440}},
        {{display(3, 2560, 1440, false), display(5, 1920, 1080, false)}, 9, std::nullopt},
        {{}, 0, std::nullopt},
    };
    for (const Row& row : rows) {
        Counted c;
        apply_event(c.app, event::Devices{{device(kHostIp, 47800, row.displays)}});
        c.app->update([&](AppState& s, AppContext& cx) {
            s.display_id = row.display_id;
            s.connect("192.168.1.20", "pw", cx);
        });
        ASSERT_TRUE(c.fx.spawns->run_held("session"));
        EXPECT_EQ(c.fx.sessions_run.at(0).native_size, row.native);
    }
}

TEST(AppStateConnect, FailedSessionThreadLeavesNoSession) {
    Counted c;
    c.fx.spawns->mode = testing::FakeSpawner::Mode::Fail;
    const int saves = c.fx.store->saves;
    const int before = c.notifies;
    c.app->update([](AppState& s, AppContext& cx) { s.connect("10.0.0.9", "pw", cx); });
    EXPECT_FALSE(c.s().session);
    EXPECT_EQ(c.s().session_notice, "无法启动会话线程：Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(c.s().session_notice_is_error);
    EXPECT_FALSE(c.s().discovery_paused->load());
    EXPECT_EQ(c.fx.store->saves, saves);
    EXPECT_EQ(c.notifies, before + 1);
}

TEST(AppStateConnect, ForgetHostRebuildsTargetsAndSaves) {
    Counted c([](AppFixture& fx) {
        fx.store->stored.hosts = {SavedHost{"a", 1, "A", "", 0, 0, {}}, SavedHost{"b", 2, "B", "", 0, 0, {}},
                                  SavedHost{"a", 3, "A3", "", 0, 0, {}}};
    });
    EXPECT_EQ(c.s().probe_targets->copy().size(), 3u);
    c.app->update([](AppState& s, AppContext& cx) { s.forget_host("a", 1, cx); });
    auto targets = c.s().probe_targets->copy();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].first, "b");
    EXPECT_EQ(targets[1].second, 3);
    const int saves = c.fx.store->saves;
    c.app->update([](AppState& s, AppContext& cx) { s.forget_host("zz", 9, cx); });
    EXPECT_EQ(c.fx.store->saves, saves + 1);
}

TEST(ParseHostPort, Table) {
    struct Row {
        const char* text;
        std::optional<std::pair<std::string, uint16_t>> want;
    };
    using P = std::pair<std::string, uint16_t>;
    const std::vector<Row> rows = {
        {"192.168.1.20:47900", P{"192.168.1.20", 47900}},
        {"  192.168.1.20  ", P{"192.168.1.20", 47800}},
        {":5000", P{"", 5000}},
        {"mac:", P{"mac:", 47800}},
        {"mac:+", P{"mac:+", 47800}},
        {"mac:+80", P{"mac", 80}},
        {"mac:65535", P{"mac", 65535}},
        {"mac:65536", P{"mac:65536", 47800}},
        {"mac:0", P{"mac", 0}},
        {"mac:00080", P{"mac", 80}},
        {"mac:8a", P{"mac:8a", 47800}},
        {"fe80::1", P{"fe80::1", 47800}},
        {"a:1:2", P{"a:1:2", 47800}},
        {"mac: 80", P{"mac: 80", 47800}},
        {"", std::nullopt},
        {" \t ", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(parse_host_port(row.text), row.want) << "'" << row.text << "'";
}

// Only a dotted quad or a host name is an address; the notice says what is wrong and no
// session starts.
TEST(AppStateConnect, AddressMustBeADottedQuadOrAHostName) {
    struct Row {
        const char* text;
        std::optional<std::string> problem;
    };
    const std::vector<Row> rows = {
        {"192.168.1.20", std::nullopt},
        {"192.168.1.20:47900", std::nullopt},
        {"0.0.0.0", std::nullopt},
        {"255.255.255.255", std::nullopt},
        {"studio", std::nullopt},
        {"studio-2.local", std::nullopt},
        {"studio.local.", std::nullopt},
        {"host1.10", std::nullopt},
        {"141569", "「141569」不是 IP 地址：IP 地址是用点隔开的四个数，如 192.168.1.20（密码请填在密码框里）"},
        {"141569:47800", "「141569」不是 IP 地址：IP 地址是用点隔开的四个数，如 192.168.1.20（密码请填在密码框里）"},
        {"192.168.1", "「192.168.1」不是有效的 IP 地址：应是用点隔开的四个 0–255 的数，如 192.168.1.20"},
        {"192.168.1.256", "「192.168.1.256」不是有效的 IP 地址：应是用点隔开的四个 0–255 的数，如 192.168.1.20"},
        {"192.168.01.2", "「192.168.01.2」不是有效的 IP 地址：应是用点隔开的四个 0–255 的数，如 192.168.1.20"},
        {"1.2.3.4.5", "「1.2.3.4.5」不是有效的 IP 地址：应是用点隔开的四个 0–255 的数，如 192.168.1.20"},
        {"192..1.2", "「192..1.2」不是有效的 IP 地址：应是用点隔开的四个 0–255 的数，如 192.168.1.20"},
        {"my mac", "「my mac」不是有效的地址：请输入 IP 地址（如 192.168.1.20）或主机名（字母、数字、连字符和点）"},
        {"-studio", "「-studio」不是有效的地址：请输入 IP 地址（如 192.168.1.20）或主机名（字母、数字、连字符和点）"},
        {"fe80::1", "「fe80::1」不是有效的地址：请输入 IP 地址（如 192.168.1.20）或主机名（字母、数字、连字符和点）"},
        {":5000", "请输入被控端的 IP 地址，或在上方选择设备"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Counted c;
        c.app->update([&](AppState& s, AppContext& cx) { s.connect(row.text, "pw", cx); });
        EXPECT_EQ(c.s().session.has_value(), !row.problem);
        if (row.problem) {
            EXPECT_EQ(c.s().session_notice, row.problem);
            EXPECT_TRUE(c.s().session_notice_is_error);
        }
    }
}

TEST(AppStateNew, ProbeTargetsAndDiscoveryThread) {
    AppFixture fx;
    fx.store->stored.hosts = {SavedHost{"mac.local", 47800, "M", "", 0, 0, {}}};
    AppHandle app = fx.make();
    EXPECT_EQ(fx.spawns->names, std::vector<std::string>{"discovery"});
    EXPECT_EQ(app->read().probe_targets->copy().size(), 1u);
    EXPECT_TRUE(app->read().scanning);
    EXPECT_EQ(app->read().hevc_support, 2);
    EXPECT_TRUE(app->read().remember_password);
    EXPECT_EQ(app->read().page, Page::Devices);
}

}  // namespace
}  // namespace vesko::ui
