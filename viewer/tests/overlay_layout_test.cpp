// The edge toolbar's placement, panel, drag and collapse rules and the toast's
// placement, with a fixed-width measurer: every code point is 10 px wide.
#include <cmath>

#include <gtest/gtest.h>

#include "viewer/chrome/overlay_layout.h"
#include "viewer/tests/support/fixed_measure.h"

using namespace vesko;

namespace {

const MeasureText& kMeasure = vesko::testing::kFixedMeasure;
const ChromeRect kMonitor{0, 0, 1920, 1080};

}  // namespace

TEST(EdgeToolbar, PlacementAlongTheTopEdge) {
    const OverlaySize tab = edge_toolbar_size(false, 0, std::nullopt, 1.0);
    EXPECT_EQ(tab, (OverlaySize{56, 12}));
    struct Case {
        const char* name;
        ChromeRect monitor;
        OverlaySize size;
        float pos;
        ChromeRect rect;
    };
    const Case cases[] = {
        {"centre", kMonitor, tab, 0.5f, {932, 0, 988, 12}},
        {"left edge", kMonitor, tab, 0.f, {0, 0, 56, 12}},
        {"right edge", kMonitor, tab, 1.f, {1864, 0, 1920, 12}},
        {"beyond 1", kMonitor, tab, 7.f, {1864, 0, 1920, 12}},
        {"below 0", kMonitor, tab, -3.f, {0, 0, 56, 12}},
        {"not a number", kMonitor, tab, std::nanf(""), {932, 0, 988, 12}},
        {"second monitor", {1920, 200, 4480, 1640}, tab, 0.5f, {3172, 200, 3228, 212}},
        {"wider than the monitor", {0, 0, 100, 50}, {300, 40}, 0.5f, {0, 0, 300, 40}},
    };
    for (const Case& c : cases) EXPECT_EQ(place_edge_toolbar(c.monitor, c.size, c.pos), c.rect) << c.name;

    EXPECT_EQ(edge_toolbar_size(false, 0, 200, 1.0), (OverlaySize{246, 24}));
    EXPECT_EQ(edge_toolbar_size(true, 700, 200, 1.0), (OverlaySize{700, 40}));
    EXPECT_EQ(edge_toolbar_size(false, 0, std::nullopt, 1.5), (OverlaySize{84, 18}));
}

TEST(EdgeToolbar, WantedOnlyInFullscreenWithTheToolbarOutsideGameMode) {
    EXPECT_TRUE(edge_toolbar_wanted(true, true, false, true));
    EXPECT_FALSE(edge_toolbar_wanted(false, true, false, true));
    EXPECT_FALSE(edge_toolbar_wanted(true, false, false, true));
    EXPECT_FALSE(edge_toolbar_wanted(true, true, true, true));
    EXPECT_FALSE(edge_toolbar_wanted(true, true, false, false));
}

TEST(EdgeToolbar, PanelLayout) {
    std::vector<DisplayChoice> choices(2);
    choices[0].short_label = "显示屏 1";
    choices[1].short_label = "显示屏 2";
    choices[1].current = true;
    MenuContext context;
    context.fullscreen = true;
    const EdgePanelLayout panel = edge_panel_items(choices, "12 fps", context, 1.0, kMeasure);
    ASSERT_EQ(panel.chips.size(), 2u);
    EXPECT_EQ(panel.chips[0].rect, (ChromeRect{8, 7, 78, 33}));
    EXPECT_EQ(panel.chips[1].rect, (ChromeRect{82, 7, 152, 33}));
    EXPECT_TRUE(panel.chips[1].current);
    // After the chips 4 + 8; the status text 4 in, 16 after its text.
    EXPECT_TRUE(panel.status_shown);
    EXPECT_EQ(panel.status_rect, (ChromeRect{168, 0, 228, 40}));
    ASSERT_EQ(panel.items.size(), 10u);
    EXPECT_EQ(panel.items[0].rect, (ChromeRect{240, 5, 304, 35}));
    EXPECT_EQ(panel.items[5].label, "退出全屏");
    EXPECT_EQ(panel.items[5].rect, (ChromeRect{570, 5, 654, 35}));
    EXPECT_EQ(panel.items[6].label, "最小化");
    EXPECT_EQ(panel.items[6].rect, (ChromeRect{656, 5, 730, 35}));
    EXPECT_EQ(panel.items[9].kind, kChevronItem);
    EXPECT_EQ(panel.items[9].glyph, u'\uE70E');
    EXPECT_EQ(panel.items[9].rect, (ChromeRect{864, 5, 898, 35}));
    EXPECT_EQ(panel.width, 904);

    // One display, no status text: the buttons start at 8.
    const EdgePanelLayout plain = edge_panel_items({}, "", context, 1.0, kMeasure);
    EXPECT_TRUE(plain.chips.empty());
    EXPECT_FALSE(plain.status_shown);
    EXPECT_EQ(plain.items[0].rect.left, 8);

    EXPECT_EQ(edge_hit_test(panel, false, 5000, 5000), (ChromeKey{kToolbarItem, kMoreButton}));
    EXPECT_EQ(edge_hit_test(panel, true, 82, 7), (ChromeKey{kChipItem, 0, 1}));
    EXPECT_EQ(edge_hit_test(panel, true, 656, 20), (ChromeKey{kToolbarItem, kMinimizeButton}));
    EXPECT_EQ(edge_hit_test(panel, true, 897, 34), (ChromeKey{kChevronItem}));
    EXPECT_TRUE(edge_hit_test(panel, true, 200, 20).is_nothing());  // the status text
    EXPECT_TRUE(edge_hit_test(panel, true, 240, 4).is_nothing());
}

TEST(EdgeToolbar, SmallDragOpensLargeDragMovesAndStoresThePosition) {
    const ChromeRect tab = place_edge_toolbar(kMonitor, {56, 12}, 0.5f);
    const ChromeKey more{kToolbarItem, kMoreButton};

    EdgeDrag small;
    small.press(950, tab.left);
    EXPECT_EQ(small.move(953, kMonitor, 56, 1.0), std::nullopt);
    EXPECT_EQ(small.move(946, kMonitor, 56, 1.0), std::nullopt);  // 4 px back the other way
    EXPECT_FALSE(small.release());
    EXPECT_EQ(edge_click(false, more, more, false), EdgeClick::Open);

    EdgeDrag large;
    large.press(950, tab.left);
    const std::optional<EdgeMove> moved = large.move(960, kMonitor, 56, 1.0);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->x, 942);
    EXPECT_FLOAT_EQ(moved->edge_pos, 970.f / 1920.f);
    EXPECT_TRUE(large.dragging());
    // Once dragging, even a small move places it; the monitor's edge holds it.
    EXPECT_EQ(large.move(951, kMonitor, 56, 1.0)->x, 933);
    const std::optional<EdgeMove> far = large.move(-5000, kMonitor, 56, 1.0);
    EXPECT_EQ(far->x, 0);
    EXPECT_FLOAT_EQ(far->edge_pos, 28.f / 1920.f);
    EXPECT_TRUE(large.release());
    EXPECT_TRUE(large.idle());
    EXPECT_EQ(edge_click(true, more, more, false), EdgeClick::None);
    // Moves without the button do nothing.
    EXPECT_EQ(large.move(1500, kMonitor, 56, 1.0), std::nullopt);

    // The stored fraction puts the tab back where the drag left it, give or take
    // the pixel a float fraction of the width can lose.
    EXPECT_NEAR(place_edge_toolbar(kMonitor, {56, 12}, moved->edge_pos).left, 942, 1);
}

TEST(EdgeToolbar, ClicksAndCollapse) {
    const ChromeKey sound{kToolbarItem, kAudioButton};
    EXPECT_EQ(edge_click(false, sound, sound, true), EdgeClick::RunThenCollapse);
    EXPECT_EQ(edge_click(false, {kChevronItem}, {kChevronItem}, true), EdgeClick::Run);
    EXPECT_EQ(edge_click(false, sound, {kToolbarItem, kStatsButton}, true), EdgeClick::None);
    EXPECT_EQ(edge_click(false, {}, {}, true), EdgeClick::None);

    EXPECT_TRUE(edge_timer_collapses(true, false, false));
    EXPECT_FALSE(edge_timer_collapses(true, true, false));  // a menu opened from the panel
    EXPECT_FALSE(edge_timer_collapses(true, false, true));
    EXPECT_FALSE(edge_timer_collapses(false, false, false));
    EXPECT_EQ(edge_corner(true), 12);
    EXPECT_EQ(edge_corner(false), 10);
}

TEST(StatusToast, PlacementOverTheVideo) {
    // "正在应用新设置…" is 8 code points: 80 + 36 wide, 32 high.
    const int32_t text = kMeasure("正在应用新设置…");
    EXPECT_EQ(place_toast({100, 234, 1380, 954}, text, false, 1.0), (ChromeRect{682, 246, 798, 278}));
    EXPECT_EQ(place_toast({0, 0, 1920, 1080}, text, true, 1.0), (ChromeRect{902, 30, 1018, 62}));
    EXPECT_EQ(place_toast({0, 0, 1920, 1080}, text, true, 1.5), (ChromeRect{893, 45, 1027, 93}));
    // A video narrower than the toast centres it past the left edge.
    EXPECT_EQ(place_toast({0, 0, 50, 50}, text, false, 1.0), (ChromeRect{-33, 12, 83, 44}));
    EXPECT_TRUE(toast_wanted(true, true));
    EXPECT_FALSE(toast_wanted(true, false));
    EXPECT_FALSE(toast_wanted(false, true));
}
