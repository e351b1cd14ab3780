// The about page's texts: product and protocol lines, the viewer window's hotkeys and the
// data folder as shown.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::ui {

inline constexpr std::string_view kAboutTitle = "关于";
inline constexpr std::string_view kAboutSubtitle = "局域网低延迟远程桌面";
inline constexpr std::string_view kProductLine = "vesko 0.3.0";
inline constexpr std::string_view kShortcutsLabel = "远程窗口快捷键";
inline constexpr std::string_view kDataLabel = "配置和日志";
inline constexpr std::string_view kCopyPathTooltip = "复制路径";
// The platform this build runs on, as the protocol line names it.
inline constexpr std::string_view kPlatformName = "Linux";

struct Shortcut {
    std::string_view letter;  // pressed with Ctrl, Alt and Shift in the viewer window
    std::string_view description;
};

inline constexpr std::array<Shortcut, 7> kShortcuts = {{
    {"F", "全屏 / 退出全屏"},
    {"G", "游戏模式（锁定鼠标，发送相对位移）"},
    {"O", "打开菜单"},
    {"T", "显示 / 隐藏贴边工具条"},
    {"S", "显示统计"},
    {"M", "最小化"},
    {"Q", "断开"},
}};

// The four key caps of a shortcut row.
std::array<std::string_view, 4> shortcut_keycaps(const Shortcut& shortcut);

// "协议 v2  ·  Linux".
std::string protocol_line();

// The data folder as text, characters that are not valid UTF-8 replaced; empty for none.
std::string data_dir_text(const std::optional<std::filesystem::path>& dir);

}  // namespace vesko::ui
