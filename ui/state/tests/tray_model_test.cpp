#include "ui/state/tray_model.h"

#include <gtest/gtest.h>

#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

struct Px {
    int r, g, b, a;
    bool operator==(const Px&) const = default;
};

Px pixel(const TrayImage& image, int x, int y) {
    const size_t at = (static_cast<size_t>(y) * 32 + static_cast<size_t>(x)) * 4;
    return {image[at], image[at + 1], image[at + 2], image[at + 3]};
}

std::ostream& operator<<(std::ostream& os, const Px& p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

TEST(TrayIcon, PixelsWithoutTheDot) {
    const TrayImage plain = tray_icon_rgba(false);
    struct Row {
        int x, y;
        Px want;
    };
    const Row rows[] = {
        {0, 0, {56, 132, 255, 0}},     {16, 0, {56, 132, 255, 255}},   {16, 16, {56, 132, 255, 255}},
        {6, 8, {255, 255, 255, 255}},  {16, 22, {255, 255, 255, 255}}, {16, 24, {255, 255, 255, 255}},
        {25, 25, {56, 132, 255, 255}}, {31, 31, {56, 132, 255, 0}},
    };
    for (const Row& row : rows) EXPECT_EQ(pixel(plain, row.x, row.y), row.want) << row.x << "," << row.y;
}

TEST(TrayIcon, PixelsWithTheDot) {
    const TrayImage badge = tray_icon_rgba(true);
    EXPECT_EQ(pixel(badge, 25, 25), (Px{89, 199, 52, 255}));
    EXPECT_EQ(pixel(badge, 23, 21), (Px{131, 213, 103, 255}));
    EXPECT_EQ(pixel(badge, 22, 22), (Px{99, 203, 65, 255}));
    EXPECT_EQ(pixel(badge, 31, 31).a, 0);
    EXPECT_EQ(pixel(badge, 0, 0), (Px{56, 132, 255, 0}));
}

TEST(TrayIcon, DotChangesOnlyPixelsTheRimTouches) {
    const TrayImage plain = tray_icon_rgba(false);
    const TrayImage badge = tray_icon_rgba(true);
    int changed = 0;
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const bool touched = rounded_rect_coverage(static_cast<float>(x), static_cast<float>(y), 19.2f, 19.2f,
                                                       32.0f, 32.0f, 6.4f) > 0;
            if (!touched) {
                ASSERT_EQ(pixel(plain, x, y), pixel(badge, x, y)) << x << "," << y;
            } else if (!(pixel(plain, x, y) == pixel(badge, x, y))) {
                ++changed;
            }
        }
    }
    EXPECT_GT(changed, 100);
}

TEST(TrayIcon, CoverageOfCirclesAndEdges) {
    // The rim is a circle: the clamp range is one point.
    EXPECT_EQ(rounded_rect_coverage(25, 25, 19.2f, 19.2f, 32, 32, 6.4f), 1.0f);
    EXPECT_EQ(rounded_rect_coverage(0, 0, 0, 0, 32, 32, 7.04f), 0.0f);
    EXPECT_EQ(rounded_rect_coverage(16, 0, 0, 0, 32, 32, 7.04f), 1.0f);
    // A sharp rectangle covering half a pixel column: 8 of 16 samples.
    EXPECT_EQ(rounded_rect_coverage(0, 0, 0, 0, 0.5f, 4, 0), 0.5f);
}

TEST(TrayModel, ViewTable) {
    struct Row {
        bool session;
        bool peer;
        bool hosting;
        const char* tooltip;
        bool disconnect;
        bool badge;
    };
    const Row rows[] = {
        {false, false, false, "vesko", false, false},
        {false, false, true, "vesko · 允许被控", false, false},
        {false, true, true, "vesko · 被控中 10.0.0.9 · 1920×1080 · D1", true, true},
        {true, false, false, "vesko · 正在控制 mac.local", true, false},
        {true, false, true, "vesko · 正在控制 mac.local", true, false},
        {true, true, true, "vesko · 正在控制 mac.local", true, true},
        {false, true, false, "vesko · 被控中 10.0.0.9 · 1920×1080 · D1", true, true},
    };
    for (const Row& row : rows) {
        testing::AppFixture fx;
        AppHandle app = fx.make();
        app->update([&](AppState& s, AppContext& cx) {
            s.host_running = row.hosting;
            if (row.peer) s.host_peer = "10.0.0.9 · 1920×1080 · D1";
            if (row.session) {
                SessionParams p;
                p.host = "mac.local";
                s.start_session(p, true, cx);
            }
        });
        const TrayView view = tray_view(app->read());
        SCOPED_TRACE(row.tooltip);
        EXPECT_EQ(view.tooltip, row.tooltip);
        EXPECT_EQ(view.hosting_checked, row.hosting);
        EXPECT_EQ(view.disconnect_enabled, row.disconnect);
        EXPECT_EQ(view.badge, row.badge);
    }
}

TEST(TrayModel, RedrawOnlyOnADotChange) {
    TrayBadge badge;
    EXPECT_FALSE(badge.change_to(false));
    EXPECT_TRUE(badge.change_to(true));
    EXPECT_FALSE(badge.change_to(true));
    EXPECT_TRUE(badge.change_to(false));
}

TEST(TrayModel, MenuTable) {
    ASSERT_EQ(kTrayMenu.size(), 7u);
    EXPECT_EQ(kTrayMenu[0].text, "打开 vesko");
    EXPECT_EQ(kTrayMenu[0].command, TrayCommand::Open);
    EXPECT_FALSE(kTrayMenu[1].command);
    EXPECT_TRUE(kTrayMenu[2].checkable);
    EXPECT_TRUE(kTrayMenu[2].needs_backend);
    EXPECT_EQ(kTrayMenu[3].text, "复制本机地址和密码");
    EXPECT_TRUE(kTrayMenu[3].needs_backend);
    EXPECT_EQ(kTrayMenu[4].text, "断开当前会话");
    EXPECT_FALSE(kTrayMenu[4].enabled_at_start);
    EXPECT_EQ(kTrayMenu[6].text, "退出 vesko");
    EXPECT_EQ(kTrayMenu[6].command, TrayCommand::Quit);
}

}  // namespace
}  // namespace vesko::ui
