#include "ui/state/settings_page_model.h"

namespace vesko::ui {

namespace {

template <auto Record, auto Field>
bool read_field(const Config& c) {
    return (c.*Record).*Field;
}

template <auto Record, auto Field>
void write_field(Config& c, bool on) {
    (c.*Record).*Field = on;
}

}  // namespace

const std::array<SettingSwitch, 10> kSettingSwitches = {{
    {"audio", SettingsSection::Session, "声音", "播放对方电脑的声音（48 kHz 立体声）",
     read_field<&Config::settings, &Settings::audio>, write_field<&Config::settings, &Settings::audio>},
    {"clipboard", SettingsSection::Session, "剪贴板同步", "两边复制的文本自动同步",
     read_field<&Config::settings, &Settings::clipboard>, write_field<&Config::settings, &Settings::clipboard>},
    {"swap", SettingsSection::Session, "Ctrl 与 Command 互换",
     "控制 Mac 时，Windows 的 Ctrl+C/V/Z 变成 Command+C/V/Z；Win 键变成 Control",
     read_field<&Config::settings, &Settings::swap_ctrl_cmd>, write_field<&Config::settings, &Settings::swap_ctrl_cmd>},
    {"fullscreen", SettingsSection::Session, "全屏启动", "连接后直接无边框全屏（Ctrl+Alt+Shift+F 切换）",
     read_field<&Config::settings, &Settings::fullscreen>, write_field<&Config::settings, &Settings::fullscreen>},
    {"vsync", SettingsSection::Session, "垂直同步", "画面无撕裂，但多 0–1 帧延迟；默认关闭以获得最低延迟",
     read_field<&Config::settings, &Settings::vsync>, write_field<&Config::settings, &Settings::vsync>},
    {"cursor", SettingsSection::Session, "光标画进视频",
     "默认用本地光标，鼠标手感不受视频延迟影响；打开后显示对方画面里的光标",
     read_field<&Config::settings, &Settings::cursor_in_video>,
     write_field<&Config::settings, &Settings::cursor_in_video>},
    {"stats", SettingsSection::Session, "显示统计", "在标题栏和工具条显示帧率、延迟、码率",
     read_field<&Config::settings, &Settings::show_stats>, write_field<&Config::settings, &Settings::show_stats>},
    {"toolbar", SettingsSection::Session, "全屏时显示贴边工具条",
     "远程窗口顶部的贴边按钮，点击打开工具面板（Ctrl+Alt+Shift+T）",
     read_field<&Config::settings, &Settings::show_toolbar>, write_field<&Config::settings, &Settings::show_toolbar>},
    {"tray", SettingsSection::Program, "关闭窗口时留在托盘", "关掉主窗口后仍可被控、可从托盘图标打开",
     read_field<&Config::ui, &UiConfig::close_to_tray>, write_field<&Config::ui, &UiConfig::close_to_tray>},
    {"hide", SettingsSection::Program, "会话开始后最小化主窗口", "断开后自动回来",
     read_field<&Config::ui, &UiConfig::hide_during_session>, write_field<&Config::ui, &UiConfig::hide_during_session>},
}};

SettingsPageModel settings_page_model(const AppState& app) {
    SettingsPageModel m;
    for (size_t i = 0; i < kSettingSwitches.size(); ++i) m.on[i] = kSettingSwitches[i].get(app.config);
    m.switches_enabled = !app.session.has_value();
    m.appearance = static_cast<size_t>(app.config.ui.appearance);
    if (m.appearance >= kAppearanceOptions.size()) m.appearance = 0;
    return m;
}

std::optional<Appearance> appearance_for_option(size_t index) {
    if (index >= kAppearanceOptions.size()) return std::nullopt;
    return static_cast<Appearance>(index);
}

}  // namespace vesko::ui
