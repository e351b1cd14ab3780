#include "core/menu/key_combos.h"

#include <vector>

#include "core/config/config.h"
#include "core/protocol/messages.h"

namespace vesko {

namespace {

constexpr uint16_t kWin = 0xE05B;  // Command on a Mac host
constexpr uint16_t kAlt = 0x38;    // Option on a Mac host
constexpr uint16_t kCtrl = 0x1D;
constexpr uint16_t kShift = 0x2A;
constexpr uint16_t kEsc = 0x01;
constexpr uint16_t kTab = 0x0F;
constexpr uint16_t kSpace = 0x39;
constexpr uint16_t kUp = 0xE048;
constexpr uint16_t kF4 = 0x3E;
constexpr uint16_t kKey5 = 0x06;
constexpr uint16_t kD = 0x20;
constexpr uint16_t kE = 0x12;
constexpr uint16_t kQ = 0x10;
constexpr uint16_t kR = 0x13;
constexpr uint16_t kS = 0x1F;
constexpr uint16_t kW = 0x11;

constexpr KeyCombo combo(std::string_view label, std::string_view keys, uint16_t a) {
    return {label, keys, {a, 0, 0}, 1};
}
constexpr KeyCombo combo(std::string_view label, std::string_view keys, uint16_t a, uint16_t b) {
    return {label, keys, {a, b, 0}, 2};
}
constexpr KeyCombo combo(std::string_view label, std::string_view keys, uint16_t a, uint16_t b, uint16_t c) {
    return {label, keys, {a, b, c}, 3};
}

constexpr std::array<KeyCombo, 10> kWindowsHostCombos = {{
    combo("开始菜单", "Win", kWin),
    combo("切换窗口", "Alt+Tab", kAlt, kTab),
    combo("任务视图", "Win+Tab", kWin, kTab),
    combo("显示桌面", "Win+D", kWin, kD),
    combo("任务管理器", "Ctrl+Shift+Esc", kCtrl, kShift, kEsc),
    combo("文件资源管理器", "Win+E", kWin, kE),
    combo("运行", "Win+R", kWin, kR),
    combo("截图", "Win+Shift+S", kWin, kShift, kS),
    combo("关闭窗口", "Alt+F4", kAlt, kF4),
    combo("切换输入法", "Win+Space", kWin, kSpace),
}};

constexpr std::array<KeyCombo, 9> kMacHostCombos = {{
    combo("强制退出应用", "⌘⌥Esc", kWin, kAlt, kEsc),
    combo("Spotlight 搜索", "⌘Space", kWin, kSpace),
    combo("切换应用", "⌘Tab", kWin, kTab),
    combo("调度中心", "⌃↑", kCtrl, kUp),
    combo("截屏 / 录屏", "⌘⇧5", kWin, kShift, kKey5),
    combo("切换输入法", "⌃Space", kCtrl, kSpace),
    combo("关闭窗口", "⌘W", kWin, kW),
    combo("退出应用", "⌘Q", kWin, kQ),
    combo("锁定屏幕", "⌃⌘Q", kCtrl, kWin, kQ),
}};

struct SymbolName {
    std::string_view symbol;
    std::string_view name;
};

constexpr std::array<SymbolName, 4> kMacSymbols = {{
    {"⌘", "Cmd"},
    {"⌥", "Option"},
    {"⇧", "Shift"},
    {"⌃", "Ctrl"},
}};

bool is_windows_host(const HostInfoSnapshot& session) { return session.os == kHostKindWindows; }

}  // namespace

std::span<const KeyCombo> windows_host_combos() { return kWindowsHostCombos; }

std::span<const KeyCombo> mac_host_combos() { return kMacHostCombos; }

std::span<const KeyCombo> key_combos_for(const std::optional<HostInfoSnapshot>& session) {
    if (session && is_windows_host(*session)) return windows_host_combos();
    return mac_host_combos();
}

std::string spell_out_mac_keys(std::string_view keys) {
    std::vector<std::string_view> parts;
    std::string trailing;
    // Byte by byte is enough: the symbols are whole UTF-8 sequences, which never
    // start inside another character.
    size_t pos = 0;
    while (pos < keys.size()) {
        const std::string_view rest = keys.substr(pos);
        bool matched = false;
        for (const SymbolName& s : kMacSymbols) {
            if (rest.starts_with(s.symbol)) {
                parts.push_back(s.name);
                pos += s.symbol.size();
                matched = true;
                break;
            }
        }
        if (!matched) trailing += keys[pos++];
    }
    std::string text;
    for (std::string_view part : parts) {
        text += part;
        text += '+';
    }
    if (trailing.empty() && !text.empty()) {
        text.pop_back();
    } else {
        text += trailing;
    }
    return text;
}

std::string key_combo_text(const KeyCombo& combo, const std::optional<HostInfoSnapshot>& session) {
    if (!session || session->os == kHostKindMac) return spell_out_mac_keys(combo.keys);
    return std::string(combo.keys);
}

}  // namespace vesko
