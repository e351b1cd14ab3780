#include "ui/state/layout_metrics.h"

#include <gtest/gtest.h>

namespace vesko::ui::layout {
namespace {

TEST(LayoutMetrics, RemLengthsAreWholePxWithHalvesAwayFromZero) {
    struct Row {
        double rem;
        int px;
    };
    const Row rows[] = {{0.125, 2}, {0.25, 4},  {0.375, 5}, {0.5, 7},  {0.625, 9},  {0.75, 11},
                        {1.0, 14},  {1.25, 18}, {1.5, 21},  {2.0, 28}, {-0.25, -4}, {0.0, 0}};
    for (const Row& row : rows) EXPECT_EQ(rem(row.rem), row.px) << row.rem << " rem";
    // Text keeps its fraction; the toolkit takes point sizes as reals.
    EXPECT_DOUBLE_EQ(kSmallText, 12.25);
    EXPECT_DOUBLE_EQ(kTitleText, 15.75);
}

TEST(LayoutMetrics, FrameInLogicalAndDevicePxAtEachScale) {
    struct Row {
        const char* what;
        int logical;
        int at100, at125, at150;
    };
    const Row rows[] = {
        {"sidebar width", kSidebarWidth, 184, 230, 276},
        {"status bar height", kStatusBarHeight, 26, 33, 39},
        {"nav button height", kNavHeight, 30, 38, 45},
        {"window width", kWindowSize.width, 980, 1225, 1470},
        {"window height", kWindowSize.height, 700, 875, 1050},
        {"minimum width", kWindowMinSize.width, 820, 1025, 1230},
        {"minimum height", kWindowMinSize.height, 560, 700, 840},
        {"caption inset", kCaptionButtonInset, 9, 11, 14},
        {"content max width", kContentMaxWidth, 720, 900, 1080},
        {"sidebar padding", kSidebarPadding, 7, 9, 11},
        {"status dot", kStatusDot, 7, 9, 11},
        {"field label", kLabeledField.label_width, 76, 95, 114},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(device_px(row.logical, 1.0), row.at100);
        EXPECT_EQ(device_px(row.logical, 1.25), row.at125);
        EXPECT_EQ(device_px(row.logical, 1.5), row.at150);
    }
}

TEST(LayoutMetrics, BuilderSpacing) {
    EXPECT_EQ(kCard.padding, (Edges{4, 4, 4, 4}));
    EXPECT_EQ(kCard.gap, 1);
    EXPECT_EQ(kCard.radius, 8);
    EXPECT_EQ(kSectionHeader.text_gap, 2);
    EXPECT_EQ(kSwitchRow.padding, (Edges{11, 14, 11, 14}));
    EXPECT_EQ(kSwitchRow.gap, 21);
    EXPECT_EQ(kInfoRow.padding, (Edges{9, 14, 9, 14}));
    EXPECT_EQ(kInfoRow.gap, 14);
    EXPECT_EQ(kInfoRow.label_width, 76);
    EXPECT_EQ(kLabeledField.gap, 14);
    EXPECT_EQ(kTag.padding, (Edges{0, 5, 0, 5}));
    EXPECT_DOUBLE_EQ(kTag.text, 11.0);
    EXPECT_EQ(kListRow.gap, 2);
    EXPECT_EQ(kListRow.title_gap, 7);
    EXPECT_EQ(kContentPaddingTop, 18);
    EXPECT_EQ(kContentPaddingSide, 21);
    EXPECT_EQ(kContentPaddingBottom, 28);
    EXPECT_EQ(kStatusBarPadding, 11);
}

}  // namespace
}  // namespace vesko::ui::layout
