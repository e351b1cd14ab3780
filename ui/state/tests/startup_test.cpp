#include "ui/state/startup.h"

#include <gtest/gtest.h>

#include "core/config/appearance.h"
#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::AppFixture;

// Records each start-up step together with what AppState held when it ran.
struct Recorder {
    std::vector<std::string> steps;
    bool tray_available = true;
    std::optional<Appearance> applied;

    StartupSteps make() {
        StartupSteps s;
        s.install_theme = [this]() -> Status {
            steps.push_back("theme");
            return {};
        };
        s.apply_appearance = [this](Appearance a) {
            steps.push_back(fmt::format("appearance {} byte {}", enum_name(a), enum_name(global_appearance())));
            applied = a;
        };
        s.open_main_window = [this](const AppHandle& app) {
            steps.push_back(fmt::format("window session={}", app->read().session.has_value()));
        };
        s.install_tray = [this](const AppHandle&) {
            steps.push_back("tray");
            return tray_available;
        };
        return s;
    }
};

SessionParams auto_connect() {
    SessionParams p;
    p.host = "10.0.0.9";
    p.port = 47800;
    p.password = "pw";
    return p;
}

TEST(Startup, OrderAndAutoConnect) {
    AppFixture fx;
    fx.store->stored.ui.appearance = Appearance::Dark;
    fx.store->stored.host.enabled = true;
    Recorder rec;
    StartOptions options;
    options.auto_connect = auto_connect();
    AppHandle app = on_app_launched(fx.services(), options, fx.deps(), fx.hooks(), rec.make());
    EXPECT_EQ(rec.steps,
              (std::vector<std::string>{"theme", "appearance Dark byte Dark", "window session=true", "tray"}));
    EXPECT_EQ(fx.spawns->names, (std::vector<std::string>{"discovery", "hevc-probe", "session"}));
    EXPECT_TRUE(app->read().host_running);
    ASSERT_TRUE(app->read().session);
    EXPECT_TRUE(app->read().session->remember) << "a command-line session remembers its password";
    EXPECT_TRUE(app->read().tray_shown);
    set_global_appearance(0);
}

TEST(Startup, BackgroundOpensNoWindow) {
    AppFixture fx;
    Recorder rec;
    StartOptions options;
    options.background = true;
    AppHandle app = on_app_launched(fx.services(), options, fx.deps(), fx.hooks(), rec.make());
    EXPECT_EQ(rec.steps, (std::vector<std::string>{"theme", "appearance System byte System", "tray"}));
    EXPECT_FALSE(app->read().host_running);
}

TEST(Startup, BackgroundWithoutATrayOpensTheWindow) {
    AppFixture fx;
    Recorder rec;
    rec.tray_available = false;
    StartOptions options;
    options.background = true;
    AppHandle app = on_app_launched(fx.services(), options, fx.deps(), fx.hooks(), rec.make());
    EXPECT_EQ(rec.steps.back(), "window session=false");
    EXPECT_FALSE(app->read().tray_shown);
}

TEST(Startup, FailedProbeThreadLeavesHevcUnknownAndThemeErrorIsReported) {
    AppFixture fx;
    fx.spawns->refuse = {"hevc-probe"};
    Recorder rec;
    StartupSteps steps = rec.make();
    steps.install_theme = []() -> Status { return fail("the theme set is not valid JSON"); };
    ::testing::internal::CaptureStderr();
    AppHandle app = on_app_launched(fx.services(), StartOptions{}, fx.deps(), fx.hooks(), steps);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "theme: the theme set is not valid JSON\n");
    EXPECT_EQ(app->read().hevc_support, 2);
    EXPECT_EQ(rec.steps.back(), "tray") << "start-up went on";
}

TEST(Startup, HevcProbeAnswerArrives) {
    AppFixture fx;
    Recorder rec;
    AppHandle app = on_app_launched(fx.services(), StartOptions{}, fx.deps(), fx.hooks(), rec.make());
    ASSERT_TRUE(fx.spawns->run_held("hevc-probe"));
    fx.executor->run_pending();
    EXPECT_EQ(app->read().hevc_support, 1);
}

}  // namespace
}  // namespace vesko::ui
