// The chrome's palettes and the colours of each item state.
#include <gtest/gtest.h>

#include "viewer/chrome/chrome_layout.h"
#include "viewer/chrome/chrome_palette.h"

using namespace vesko;

TEST(ChromePalette, SlotsOfBothPalettes) {
    EXPECT_EQ(kDarkPalette, (ChromePalette{"#202020", "#373737", "#444444", "#26384A", "#EBEBEB", "#969696", "#60CDFF",
                                           "#3A3A3A", "#4A4A4A"}));
    EXPECT_EQ(kLightPalette.background, "#F3F3F3");
    EXPECT_EQ(kLightPalette.hover, "#E4E4E4");
    EXPECT_EQ(kLightPalette.pressed, "#D6D6D6");
    EXPECT_EQ(kLightPalette.active_fill, "#DAE8F8");
    EXPECT_EQ(kLightPalette.text, "#1B1B1B");
    EXPECT_EQ(kLightPalette.text_dim, "#696969");
    EXPECT_EQ(kLightPalette.accent, "#005FB8");
    EXPECT_EQ(kLightPalette.chip_fill, "#FFFFFF");
    EXPECT_EQ(kLightPalette.chip_border, "#D0D0D0");
}

TEST(ChromePalette, AppearanceChoosesThePalette) {
    EXPECT_EQ(&choose_palette(Appearance::Light, true), &kLightPalette);
    EXPECT_EQ(&choose_palette(Appearance::Dark, false), &kDarkPalette);
    EXPECT_EQ(&choose_palette(Appearance::System, true), &kDarkPalette);
    EXPECT_EQ(&choose_palette(Appearance::System, false), &kLightPalette);
    // No desktop scheme to read: light.
    EXPECT_EQ(&choose_palette(Appearance::System, std::nullopt), &kLightPalette);
}

TEST(ChromePalette, ItemColoursByState) {
    using V = std::optional<std::string_view>;
    const V none;
    struct Case {
        uint8_t kind;
        bool hovered, pressed, active, window_active;
        V fill;
        bool rounded;
        std::string_view content;
    };
    // Light palette throughout.
    const Case cases[] = {
        // Close: red when hovered or pressed, white glyph; dim glyph while inactive.
        {kCloseItem, false, false, false, true, none, false, "#1B1B1B"},
        {kCloseItem, false, false, false, false, none, false, "#696969"},
        {kCloseItem, true, false, false, false, "#C42B1C", false, "#FFFFFF"},
        {kCloseItem, true, true, false, true, "#961E14", false, "#FFFFFF"},
        {kCloseItem, false, true, false, true, "#961E14", false, "#FFFFFF"},
        // Minimise and maximise: hover lifts the glyph out of the inactive dim.
        {kMinimizeItem, false, false, false, true, none, false, "#1B1B1B"},
        {kMinimizeItem, false, false, false, false, none, false, "#696969"},
        {kMinimizeItem, true, false, false, false, "#E4E4E4", false, "#1B1B1B"},
        {kMaximizeItem, true, true, false, true, "#D6D6D6", false, "#1B1B1B"},
        {kMaximizeItem, false, true, false, false, "#D6D6D6", false, "#696969"},
        // Toolbar buttons keep their text colour in an inactive window.
        {kToolbarItem, false, false, false, false, none, true, "#1B1B1B"},
        {kToolbarItem, false, false, true, true, "#DAE8F8", true, "#005FB8"},
        {kToolbarItem, true, false, true, true, "#E4E4E4", true, "#005FB8"},
        {kToolbarItem, true, false, false, false, "#E4E4E4", true, "#1B1B1B"},
        {kToolbarItem, true, true, true, false, "#D6D6D6", true, "#005FB8"},
        {kToolbarItem, false, true, false, true, "#D6D6D6", true, "#1B1B1B"},
        {kChevronItem, true, false, false, true, "#E4E4E4", true, "#1B1B1B"},
        {kChipItem, false, false, false, true, none, true, "#1B1B1B"},
    };
    for (const Case& c : cases) {
        const ItemColors colors =
            chrome_item_colors(c.kind, c.hovered, c.pressed, c.active, c.window_active, kLightPalette);
        const auto where = testing::Message() << "kind " << int{c.kind} << " h" << c.hovered << " p" << c.pressed
                                              << " a" << c.active << " w" << c.window_active;
        EXPECT_EQ(colors.fill, c.fill) << where;
        EXPECT_EQ(colors.rounded, c.rounded) << where;
        EXPECT_EQ(colors.content, c.content) << where;
    }
    // The dark palette's own slots.
    EXPECT_EQ(chrome_item_colors(kToolbarItem, false, false, true, true, kDarkPalette).fill, "#26384A");
    EXPECT_EQ(chrome_item_colors(kToolbarItem, false, false, true, true, kDarkPalette).content, "#60CDFF");
    EXPECT_EQ(chrome_item_colors(kCloseItem, true, false, false, true, kDarkPalette).fill, "#C42B1C");
    EXPECT_EQ(title_text_color(true, kDarkPalette), "#EBEBEB");
    EXPECT_EQ(title_text_color(false, kDarkPalette), "#969696");
}

TEST(ChromePalette, ChipColoursByState) {
    using V = std::optional<std::string_view>;
    const V none;
    struct Case {
        bool current, hovered, pressed;
        V fill, border;
        std::string_view text;
    };
    const Case cases[] = {
        {true, false, false, "#3A3A3A", "#4A4A4A", "#EBEBEB"}, {true, true, true, "#3A3A3A", "#4A4A4A", "#EBEBEB"},
        {false, true, true, "#444444", none, "#EBEBEB"},       {false, false, true, "#444444", none, "#969696"},
        {false, true, false, "#373737", none, "#EBEBEB"},      {false, false, false, none, none, "#969696"},
    };
    for (const Case& c : cases) {
        const ChipColors colors = chip_colors(c.current, c.hovered, c.pressed, kDarkPalette);
        EXPECT_EQ(colors.fill, c.fill) << c.current << c.hovered << c.pressed;
        EXPECT_EQ(colors.border, c.border) << c.current << c.hovered << c.pressed;
        EXPECT_EQ(colors.text, c.text) << c.current << c.hovered << c.pressed;
    }
}
