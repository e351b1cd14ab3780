#include "ui/state/theme.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ui/state/assets.h"

namespace vesko::ui {
namespace {

TEST(ThemeSet, SizeKeysAndOrder) {
    EXPECT_EQ(kThemeSetJson.size(), 7264u);
    ThemeRegistry registry;
    ASSERT_TRUE(install_theme(registry));
    ASSERT_EQ(registry.themes.size(), 2u);
    EXPECT_EQ(registry.themes[0].name, "vesko Dark");
    EXPECT_TRUE(registry.themes[0].dark);
    EXPECT_EQ(registry.themes[1].name, "vesko Light");
    for (const Theme& t : registry.themes) {
        EXPECT_EQ(t.colors.size(), 83u) << t.name;
        EXPECT_EQ(t.colors.front().first, "background");
        EXPECT_EQ(t.colors.back().first, "base.cyan");
        EXPECT_EQ(t.font_size, 14);
        EXPECT_EQ(t.radius, 6);
        EXPECT_EQ(t.radius_lg, 8);
    }
    const auto doc = nlohmann::ordered_json::parse(kThemeSetJson);
    EXPECT_EQ(doc["name"], "vesko");
    EXPECT_EQ(doc["author"], "vesko");
    EXPECT_EQ(doc.dump(2), kThemeSetJson) << "two-blank indentation";
}

TEST(ThemeSet, ColoursOfBothModes) {
    ThemeRegistry registry;
    ASSERT_TRUE(install_theme(registry));
    registry.dark_mode = false;
    EXPECT_EQ(registry.active()->name, "vesko Light");
    EXPECT_EQ(registry.active()->color("sidebar.background"), (Rgba{0xeb, 0xeb, 0xec, 0xff}));
    EXPECT_EQ(registry.active()->color("overlay"), (Rgba{0, 0, 0, 0x26}));
    registry.dark_mode = true;
    EXPECT_EQ(registry.active()->color("sidebar.background"), (Rgba{0x2f, 0x34, 0x3e, 0xff}));
    EXPECT_EQ(registry.active()->color("selection.background"), (Rgba{0x74, 0xad, 0xe8, 0x3d}));
    EXPECT_FALSE(registry.active()->has("no.such.key"));
}

TEST(ThemeSet, BrokenSetKeepsTheRegistry) {
    ThemeRegistry registry;
    auto r = install_theme(registry, "{\"themes\": [ {\"name\": 1} ]}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "a theme has no name");
    EXPECT_TRUE(registry.themes.empty());
    EXPECT_FALSE(registry.active());
    EXPECT_FALSE(install_theme(registry, "{ not json"));
}

TEST(ThemeSet, AppearanceDecidesDark) {
    EXPECT_TRUE(appearance_is_dark(Appearance::System, true));
    EXPECT_FALSE(appearance_is_dark(Appearance::System, false));
    EXPECT_FALSE(appearance_is_dark(Appearance::Light, true));
    EXPECT_TRUE(appearance_is_dark(Appearance::Dark, false));
}

TEST(ThemeSet, HexColours) {
    EXPECT_EQ(parse_hex_color("#0a0B0c"), (Rgba{10, 11, 12, 255}));
    EXPECT_EQ(parse_hex_color("#00000040"), (Rgba{0, 0, 0, 64}));
    EXPECT_FALSE(parse_hex_color("0a0b0c"));
    EXPECT_FALSE(parse_hex_color("#0a0b0"));
    EXPECT_FALSE(parse_hex_color("#0a0b0g"));
}

TEST(Assets, OwnIconsSizesAndOrder) {
    const std::pair<const char*, size_t> sizes[] = {{"icons/monitor.svg", 346},
                                                    {"icons/screen-share.svg", 379},
                                                    {"icons/sun.svg", 485},
                                                    {"icons/moon.svg", 334},
                                                    {"icons/sun-moon.svg", 452}};
    for (auto [path, size] : sizes) {
        auto bytes = IconAssets::load(path);
        ASSERT_TRUE(bytes) << path;
        EXPECT_EQ(bytes->size(), size) << path;
        EXPECT_NE(bytes->find("viewBox=\"0 0 24 24\""), std::string_view::npos);
        EXPECT_NE(bytes->find("stroke=\"currentColor\""), std::string_view::npos);
    }
    EXPECT_EQ(IconAssets::list("icons/"),
              (std::vector<std::string>{"icons/monitor.svg", "icons/screen-share.svg", "icons/sun.svg",
                                        "icons/moon.svg", "icons/sun-moon.svg"}));
    EXPECT_EQ(IconAssets::list("icons/sun"), (std::vector<std::string>{"icons/sun.svg", "icons/sun-moon.svg"}));
}

TEST(Assets, OwnIconsWinAndTheListHoldsEachPathOnce) {
    auto sun = Assets::load("icons/sun.svg");
    ASSERT_TRUE(sun && *sun);
    EXPECT_EQ(**sun, *IconAssets::load("icons/sun.svg"));
    EXPECT_NE(**sun, *LibraryAssets::load("icons/sun.svg"));
    auto capital = Assets::load("icons/Sun.svg");
    ASSERT_FALSE(capital);
    EXPECT_EQ(capital.error().kind(), ErrorKind::NotFound);
    auto empty = Assets::load("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(*empty);
    auto settings = Assets::load("icons/settings.svg");
    ASSERT_TRUE(settings && *settings);
    auto all = Assets::list("icons/");
    ASSERT_TRUE(all);
    EXPECT_EQ(std::count(all->begin(), all->end(), "icons/sun.svg"), 1);
    EXPECT_TRUE(std::is_sorted(all->begin(), all->end()));
    EXPECT_EQ(all->size(), 12u);
}

TEST(Assets, TintReplacesEveryCurrentColor) {
    EXPECT_EQ(tint_svg("a currentColor b currentColor", "#112233"), "a #112233 b #112233");
    auto monitor = std::string(*IconAssets::load("icons/monitor.svg"));
    EXPECT_EQ(tint_svg(monitor, "#fff").find("currentColor"), std::string::npos);
}

}  // namespace
}  // namespace vesko::ui
