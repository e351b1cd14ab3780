// A display without a tray host, common on Linux desktops.
#include <gtest/gtest.h>

#include "ui/qt/tests/support/qt_display.h"
#include "ui/qt/tray.h"
#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

TEST(NoTrayHost, InstallReportsAndLeavesNoIcon) {
    testing::QtDisplay& d = testing::QtDisplay::get(false);
    if (!d.app) GTEST_SKIP() << d.error;
    testing::AppFixture fx;
    AppHandle app = fx.make();
    ::testing::internal::CaptureStderr();
    auto tray = Tray::install(app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tray icon: no system tray is available\n");
    EXPECT_FALSE(tray);
    EXPECT_EQ(app->observer_count(), 0u) << "no observer without an icon";
}

}  // namespace
}  // namespace vesko::ui
