// What the settings page shows: the appearance choice and the ten switches with the one
// configuration field each shows and sets, read from AppState at each render.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "core/config/config.h"
#include "ui/state/app_state.h"

namespace vesko::ui {

enum class SettingsSection { Session, Program };

// One switch row. The setter stores the boolean in its one field and does nothing else.
struct SettingSwitch {
    std::string_view id;
    SettingsSection section;
    std::string_view title;
    std::string_view description;
    bool (*get)(const Config&);
    void (*set)(Config&, bool);
};

// The ten switches, in the order shown: eight for the next viewer session, two for the
// main window.
extern const std::array<SettingSwitch, 10> kSettingSwitches;

inline constexpr std::string_view kSettingsTitle = "设置";
inline constexpr std::string_view kSettingsSubtitle = "保存在本机，下次启动沿用";
inline constexpr std::string_view kAppearanceLabel = "外观";
inline constexpr std::string_view kThemeRowTitle = "主题";
inline constexpr std::string_view kThemeRowDescription = "浅色或深色；跟随系统时随系统设置自动切换";
inline constexpr std::string_view kSessionSectionLabel = "远程会话";
inline constexpr std::string_view kSessionSectionNote = "下次连接生效，会话中可在工具条里改";
inline constexpr std::string_view kProgramSectionLabel = "程序";
// Option i is Appearance value i.
inline constexpr std::array<std::string_view, 3> kAppearanceOptions = {"跟随系统", "浅色", "深色"};

struct SettingsPageModel {
    std::array<bool, 10> on{};     // kSettingSwitches order
    bool switches_enabled = true;  // all ten are off limits while a viewer session runs
    size_t appearance = 0;         // the selected option
};

SettingsPageModel settings_page_model(const AppState& app);

// The appearance option index back to its value; none past the last option.
std::optional<Appearance> appearance_for_option(size_t index);

}  // namespace vesko::ui
