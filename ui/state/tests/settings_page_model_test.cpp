#include "ui/state/settings_page_model.h"

#include <set>

#include <gtest/gtest.h>

#include "ui/state/tests/support/app_fakes.h"

namespace vesko::ui {
namespace {

using testing::AppFixture;

TEST(SettingsPageModel, DefaultConfigurationShowsTheDocumentedStates) {
    AppFixture fx;
    AppHandle app = fx.make();
    const SettingsPageModel m = settings_page_model(app->read());
    struct Row {
        const char* id;
        const char* title;
        bool on;
    };
    const Row rows[] = {
        {"audio", "声音", true},
        {"clipboard", "剪贴板同步", true},
        {"swap", "Ctrl 与 Command 互换", true},
        {"fullscreen", "全屏启动", false},
        {"vsync", "垂直同步", false},
        {"cursor", "光标画进视频", false},
        {"stats", "显示统计", true},
        {"toolbar", "全屏时显示贴边工具条", true},
        {"tray", "关闭窗口时留在托盘", true},
        {"hide", "会话开始后最小化主窗口", true},
    };
    ASSERT_EQ(std::size(rows), kSettingSwitches.size());
    for (size_t i = 0; i < kSettingSwitches.size(); ++i) {
        SCOPED_TRACE(rows[i].id);
        EXPECT_EQ(kSettingSwitches[i].id, rows[i].id);
        EXPECT_EQ(kSettingSwitches[i].title, rows[i].title);
        EXPECT_EQ(m.on[i], rows[i].on);
        EXPECT_EQ(kSettingSwitches[i].section, i < 8 ? SettingsSection::Session : SettingsSection::Program);
    }
    EXPECT_TRUE(m.switches_enabled);
    EXPECT_EQ(m.appearance, 0u) << "跟随系统";
    EXPECT_EQ(kAppearanceOptions[m.appearance], "跟随系统");
}

// Each setter flips exactly its own field: comparing whole configurations catches a setter
// wired to a neighbour's field as well as one that touches two.
TEST(SettingsPageModel, EachSetterChangesItsOwnFieldOnly) {
    std::set<std::string> seen_fields;
    for (const SettingSwitch& s : kSettingSwitches) {
        SCOPED_TRACE(std::string(s.id));
        for (bool value : {false, true}) {
            Config before;
            s.set(before, !value);
            Config after = before;
            s.set(after, value);
            EXPECT_EQ(s.get(after), value);
            EXPECT_NE(after, before);
            // Undo through the getter's field: equal again means nothing else moved.
            s.set(after, !value);
            EXPECT_EQ(after, before);
        }
        // No two rows share a field: flipping this one leaves every other row's reading.
        Config flipped;
        s.set(flipped, !s.get(flipped));
        for (const SettingSwitch& other : kSettingSwitches) {
            if (other.id == s.id) continue;
            EXPECT_EQ(other.get(flipped), other.get(Config{})) << other.id;
        }
        seen_fields.insert(std::string(s.id));
    }
    EXPECT_EQ(seen_fields.size(), 10u);
}

TEST(SettingsPageModel, SwitchesOffLimitsDuringASessionAppearanceFollowsConfig) {
    AppFixture fx;
    AppHandle app = fx.make();
    app->update([](AppState& s, AppContext&) {
        s.session = Session{};
        s.config.ui.appearance = Appearance::Dark;
        s.config.settings.vsync = true;
    });
    SettingsPageModel m = settings_page_model(app->read());
    EXPECT_FALSE(m.switches_enabled);
    EXPECT_EQ(m.appearance, 2u);
    EXPECT_TRUE(m.on[4]) << "vsync";

    struct Row {
        size_t index;
        std::optional<Appearance> value;
    };
    const Row rows[] = {{0, Appearance::System}, {1, Appearance::Light}, {2, Appearance::Dark}, {3, std::nullopt}};
    for (const Row& row : rows) EXPECT_EQ(appearance_for_option(row.index), row.value) << row.index;
}

}  // namespace
}  // namespace vesko::ui
