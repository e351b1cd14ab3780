// The title band's layout, hit test and hover/press rules, with a fixed-width
// measurer: every code point is 10 px wide.
#include <gtest/gtest.h>

#include "viewer/chrome/chrome_layout.h"
#include "viewer/chrome/window_geometry.h"
#include "viewer/tests/support/fixed_measure.h"

using namespace vesko;

namespace {

const MeasureText& kMeasure = vesko::testing::kFixedMeasure;

const ChromeItem& item_of(const BandLayout& band, ChromeKey key) {
    for (const ChromeItem& item : band.items) {
        if (item.key() == key) return item;
    }
    static const ChromeItem none;
    ADD_FAILURE() << "no item of kind " << int{key.kind};
    return none;
}

}  // namespace

TEST(ChromeBand, CaptionButtonsToolbarAndTitleAtEachDpi) {
    struct Case {
        uint32_t dpi;
        int32_t band, close_left, max_left, min_left, toolbar_end, top, bottom, title_left;
    };
    const Case cases[] = {
        {96, 34, 1234, 1188, 1142, 1134, 4, 30, 14},
        {120, 43, 1223, 1166, 1109, 1099, 5, 38, 17},
        {144, 51, 1211, 1142, 1073, 1061, 6, 45, 21},
    };
    for (const Case& c : cases) {
        const double s = scale_for_dpi(c.dpi);
        const BandLayout band = caption_buttons(1280, s, false, MenuContext{}, kMeasure);
        ASSERT_EQ(band.items.size(), 10u) << c.dpi;
        EXPECT_EQ(band.items[0].rect, (ChromeRect{c.close_left, 0, 1280, c.band})) << c.dpi;
        EXPECT_EQ(band.items[0].kind, kCloseItem);
        EXPECT_EQ(band.items[1].rect, (ChromeRect{c.max_left, 0, c.close_left, c.band})) << c.dpi;
        EXPECT_EQ(band.items[1].kind, kMaximizeItem);
        EXPECT_EQ(band.items[2].rect, (ChromeRect{c.min_left, 0, c.max_left, c.band})) << c.dpi;
        EXPECT_EQ(band.items[2].kind, kMinimizeItem);
        // The toolbar is appended last button first and ends left of the caption buttons.
        EXPECT_EQ(band.items[3].id, kMoreButton);
        EXPECT_EQ(band.items[3].rect.right, c.toolbar_end) << c.dpi;
        EXPECT_EQ(band.items[9].id, kPictureButton);
        for (size_t i = 3; i < band.items.size(); ++i) {
            EXPECT_EQ(band.items[i].rect.top, c.top) << c.dpi;
            EXPECT_EQ(band.items[i].rect.bottom, c.bottom) << c.dpi;
            EXPECT_TRUE(band.items[i].show_label) << c.dpi;
        }
        EXPECT_EQ(band.title.left, c.title_left) << c.dpi;
        EXPECT_EQ(band.title.bottom, c.band) << c.dpi;
    }
}

TEST(ChromeBand, ButtonWidthsGapsAndTitleRight) {
    const BandLayout band = caption_buttons(1280, 1.0, false, MenuContext{}, kMeasure);
    // 36 + 8 + two characters, with 2 between buttons.
    EXPECT_EQ(band.items[3].rect, (ChromeRect{1070, 4, 1134, 30}));
    EXPECT_EQ(band.items[4].rect, (ChromeRect{1004, 4, 1068, 30}));
    EXPECT_EQ(band.items[9].rect, (ChromeRect{674, 4, 738, 30}));
    EXPECT_EQ(band.title, (ChromeRect{14, 0, 664, 34}));
}

TEST(ChromeBand, LabelsNeedTwoHundredTwentyPixelsLeft) {
    // 7 buttons of 2 + 64 = 462; x = W - 146, so W = 828 leaves exactly 220.
    const BandLayout wide = caption_buttons(828, 1.0, false, MenuContext{}, kMeasure);
    const BandLayout narrow = caption_buttons(827, 1.0, false, MenuContext{}, kMeasure);
    for (size_t i = 3; i < 10; ++i) {
        EXPECT_TRUE(wide.items[i].show_label);
        EXPECT_FALSE(narrow.items[i].show_label);
        EXPECT_EQ(narrow.items[i].rect.right - narrow.items[i].rect.left, 36);
    }
    EXPECT_EQ(narrow.items[3].rect, (ChromeRect{645, 4, 681, 30}));
    // Far too narrow: the glyphs stay and the title rectangle turns negative in width.
    const BandLayout tiny = caption_buttons(200, 1.0, false, MenuContext{}, kMeasure);
    EXPECT_EQ(tiny.items.size(), 10u);
    EXPECT_LT(tiny.title.right, tiny.title.left);
    // An unknown client area puts the caption buttons at negative x.
    EXPECT_EQ(caption_buttons(-1, 1.0, false, MenuContext{}, kMeasure).items[0].rect.right, -1);
}

TEST(ChromeBand, GlyphsAndActiveButtons) {
    MenuContext context;
    context.game_mode = true;
    context.settings.show_stats = true;
    context.settings.audio = false;
    BandLayout band = caption_buttons(1280, 1.0, true, context, kMeasure);
    EXPECT_EQ(item_of(band, {kMaximizeItem}).glyph, u'\uE923');
    EXPECT_EQ(item_of(band, {kCloseItem}).glyph, u'\uE8BB');
    EXPECT_EQ(item_of(band, {kToolbarItem, kAudioButton}).glyph, u'\uE74F');
    EXPECT_FALSE(item_of(band, {kToolbarItem, kAudioButton}).active);
    EXPECT_TRUE(item_of(band, {kToolbarItem, kGameButton}).active);
    EXPECT_TRUE(item_of(band, {kToolbarItem, kStatsButton}).active);
    EXPECT_FALSE(item_of(band, {kToolbarItem, kFullscreenButton}).active);

    context = MenuContext{};
    context.settings.audio = true;
    context.fullscreen = true;
    const std::vector<ChromeItem> edge = edge_toolbar_items(context, true);
    ASSERT_EQ(edge.size(), 9u);
    EXPECT_EQ(edge[3].glyph, u'\uE767');
    EXPECT_FALSE(edge[3].active);
    EXPECT_EQ(edge[5].label, "退出全屏");
    EXPECT_EQ(edge[5].glyph, u'\uE73F');
    EXPECT_FALSE(edge[5].active);
    EXPECT_EQ(edge[6].id, kMinimizeButton);
    EXPECT_EQ(edge[7].id, kDisconnectButton);
    EXPECT_EQ(edge[8].glyph, u'\uE712');
    EXPECT_EQ(edge_toolbar_items(MenuContext{}, false).size(), 7u);
}

TEST(ChromeChips, LongShortDroppedAndNone) {
    std::vector<DisplayChoice> choices(2);
    choices[0].label = "AAAAAAAAAA";
    choices[0].short_label = "显示屏 1";
    choices[0].current = true;
    choices[1].label = "BBBBBBBBBB";
    choices[1].short_label = "显示屏 2";
    // Title "host" ends at 54, chips start at 66; long labels need 248 <= limit - 126.
    // x end is the margin after the last chip and its gap.
    struct Case {
        const char* name;
        int32_t limit;
        std::vector<DisplayChip> chips;
        int32_t x_end;
    };
    const Case cases[] = {
        {"long", 374, {{"AAAAAAAAAA", 0, {66, 6, 186, 28}, true}, {"BBBBBBBBBB", 1, {190, 6, 310, 28}, false}}, 324},
        {"short", 373, {{"显示屏 1", 0, {66, 6, 136, 28}, true}, {"显示屏 2", 1, {140, 6, 210, 28}, false}}, 224},
        {"second dropped", 209, {{"显示屏 1", 0, {66, 6, 136, 28}, true}}, 150},
        {"all dropped", 100, {}, 76},
    };
    for (const Case& c : cases) {
        const ChipLayout layout = title_bar_chips("host", choices, 14, c.limit, 1.0, false, kMeasure);
        ASSERT_EQ(layout.chips.size(), c.chips.size()) << c.name;
        for (size_t i = 0; i < c.chips.size(); ++i) {
            EXPECT_EQ(layout.chips[i].text, c.chips[i].text) << c.name;
            EXPECT_EQ(layout.chips[i].index, c.chips[i].index) << c.name;
            EXPECT_EQ(layout.chips[i].rect, c.chips[i].rect) << c.name;
            EXPECT_EQ(layout.chips[i].current, c.chips[i].current) << c.name;
        }
        EXPECT_EQ(layout.x_end, c.x_end) << c.name;
    }
    // A single display has no chips; the status text starts 14 after the title.
    const ChipLayout none = title_bar_chips("host", {}, 14, 600, 1.0, false, kMeasure);
    EXPECT_TRUE(none.chips.empty());
    EXPECT_EQ(none.x_end, 68);
}

TEST(ChromeHit, ItemsChipsCaptionAndOutside) {
    const BandLayout band = caption_buttons(1280, 1.0, false, MenuContext{}, kMeasure);
    std::vector<DisplayChoice> choices(2);
    choices[0].short_label = "显示屏 1";
    choices[1].short_label = "显示屏 2";
    const ChipLayout chips = title_bar_chips("host", choices, band.title.left, band.title.right, 1.0, false, kMeasure);
    ASSERT_EQ(chips.chips.size(), 2u);
    struct Case {
        int32_t x, y;
        ChromeKey key;
        int32_t code;
    };
    const Case cases[] = {
        {1279, 0, {kCloseItem}, kHitClose},
        {1234, 33, {kCloseItem}, kHitClose},
        {1233, 10, {kMaximizeItem}, kHitMaxButton},
        {1142, 10, {kMinimizeItem}, kHitMinButton},
        {1100, 10, {kToolbarItem, kMoreButton}, kHitClient},
        {1069, 10, {}, kHitCaption},  // the gap between two buttons
        {1100, 3, {}, kHitCaption},   // above the buttons
        {chips.chips[1].rect.left, 10, {kChipItem, 0, 1}, kHitClient},
        {400, 10, {}, kHitCaption},
        {1279, 34, {}, kHitCaption},
        {1279, -1, {}, kHitCaption},
    };
    for (const Case& c : cases) {
        const ChromeKey hit = title_hit_test(band, chips, 34, c.x, c.y);
        EXPECT_EQ(hit, c.key) << c.x << "," << c.y;
        EXPECT_EQ(band_hit_code(hit), c.code) << c.x << "," << c.y;
    }
    // In fullscreen the band has no height and nothing is hit.
    EXPECT_TRUE(title_hit_test(band, chips, 0, 1279, 0).is_nothing());

    EXPECT_EQ(top_strip_hit_code(false, 3, 2, 8, 1280), kHitTopLeft);
    EXPECT_EQ(top_strip_hit_code(false, 16, 2, 8, 1280), kHitTop);
    EXPECT_EQ(top_strip_hit_code(false, 1264, 7, 8, 1280), kHitTopRight);
    EXPECT_EQ(top_strip_hit_code(false, 600, 8, 8, 1280), std::nullopt);
    EXPECT_EQ(top_strip_hit_code(true, 3, 2, 8, 1280), std::nullopt);
    EXPECT_EQ(key_for_hit_code(kHitMinButton), (ChromeKey{kMinimizeItem}));
    EXPECT_EQ(key_for_hit_code(kHitMaxButton), (ChromeKey{kMaximizeItem}));
    EXPECT_EQ(key_for_hit_code(kHitClose), (ChromeKey{kCloseItem}));
    EXPECT_TRUE(key_for_hit_code(kHitCaption).is_nothing());
}

TEST(ChromeKey, EqualityByKind) {
    EXPECT_EQ((ChromeKey{}), (ChromeKey{kNoItem, 3, 9}));
    EXPECT_EQ((ChromeKey{kToolbarItem, 2, 0}), (ChromeKey{kToolbarItem, 2, 7}));
    EXPECT_NE((ChromeKey{kToolbarItem, 2, 0}), (ChromeKey{kToolbarItem, 3, 0}));
    EXPECT_EQ((ChromeKey{kChipItem, 1, 4}), (ChromeKey{kChipItem, 2, 4}));
    EXPECT_NE((ChromeKey{kChipItem, 0, 4}), (ChromeKey{kChipItem, 0, 5}));
    for (uint8_t kind = kChevronItem; kind <= kCloseItem; ++kind) {
        EXPECT_EQ((ChromeKey{kind, 1, 2}), (ChromeKey{kind, 3, 4}));
    }
    EXPECT_NE((ChromeKey{kMinimizeItem}), (ChromeKey{kMaximizeItem}));
    EXPECT_NE((ChromeKey{kToolbarItem, 0, 0}), (ChromeKey{kChipItem, 0, 0}));
    EXPECT_NE((ChromeKey{}), (ChromeKey{kCloseItem}));
}

TEST(ChromePointer, PressMoveOffAndRelease) {
    ChromePointer pointer;
    EXPECT_TRUE(pointer.set_hover({kCloseItem}));
    EXPECT_FALSE(pointer.set_hover({kCloseItem, 5, 5}));
    pointer.press({kToolbarItem, kStatsButton});
    // Moved off before release: nothing runs.
    EXPECT_EQ(pointer.release({kToolbarItem, kAudioButton}), std::nullopt);
    EXPECT_TRUE(pointer.pressed.is_nothing());
    pointer.press({kToolbarItem, kStatsButton});
    EXPECT_EQ(pointer.release({kToolbarItem, kStatsButton}), (ChromeKey{kToolbarItem, kStatsButton}));
    // A press on the bare band runs nothing on release.
    pointer.press({});
    EXPECT_EQ(pointer.release({}), std::nullopt);
}

TEST(ChromeAction, ClickTable) {
    using Tag = ViewCommand::Tag;
    using Kind = ChromeAction::Kind;
    struct Case {
        ChromeKey key;
        bool maximized;
        ChromeAction action;
    };
    const Case cases[] = {
        {{kToolbarItem, kPictureButton}, false, {Kind::Menu, {}, kPictureMenu}},
        {{kToolbarItem, kKeysButton}, false, {Kind::Menu, {}, kKeysMenu}},
        {{kToolbarItem, kMoreButton}, false, {Kind::Menu, {}, kFullMenu}},
        {{kToolbarItem, kGameButton}, false, {Kind::Command, ViewCommand::of(Tag::ToggleGameMode), 0}},
        {{kToolbarItem, kAudioButton}, false, {Kind::Command, ViewCommand::of(Tag::ToggleAudio), 0}},
        {{kToolbarItem, kStatsButton}, false, {Kind::Command, ViewCommand::of(Tag::ToggleStats), 0}},
        {{kToolbarItem, kFullscreenButton}, false, {Kind::Command, ViewCommand::of(Tag::ToggleFullscreen), 0}},
        {{kToolbarItem, kMinimizeButton}, false, {Kind::Command, ViewCommand::of(Tag::Minimize), 0}},
        {{kToolbarItem, kDisconnectButton}, false, {Kind::Command, ViewCommand::of(Tag::Disconnect), 0}},
        {{kChipItem, 0, 2}, false, {Kind::Command, ViewCommand::choose_display(2), 0}},
        {{kChevronItem}, false, {Kind::CollapseEdge, {}, 0}},
        {{kMinimizeItem}, false, {Kind::Command, ViewCommand::of(Tag::Minimize), 0}},
        {{kMaximizeItem}, false, {Kind::Maximize, {}, 0}},
        {{kMaximizeItem}, true, {Kind::Restore, {}, 0}},
        {{kCloseItem}, true, {Kind::Command, ViewCommand::of(Tag::Disconnect), 0}},
        {{}, false, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chrome_item_action(c.key, c.maximized), c.action) << int{c.key.kind} << "/" << int{c.key.id};
    }
}
