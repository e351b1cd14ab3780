#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/menu/key_combos.h"

using namespace vesko;

namespace {

struct Row {
    std::string label;
    std::string keys;
    std::vector<uint16_t> scancodes;
};

void expect_table(std::span<const KeyCombo> table, const std::vector<Row>& expected) {
    ASSERT_EQ(table.size(), expected.size());
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].label, expected[i].label);
        EXPECT_EQ(table[i].keys, expected[i].keys);
        const auto codes = table[i].scancodes();
        EXPECT_EQ(std::vector<uint16_t>(codes.begin(), codes.end()), expected[i].scancodes);
    }
}

std::optional<HostInfoSnapshot> host_of_kind(uint8_t os) {
    HostInfoSnapshot s;
    s.os = os;
    return s;
}

std::vector<std::string> texts_for(const std::optional<HostInfoSnapshot>& session) {
    std::vector<std::string> texts;
    for (const KeyCombo& combo : key_combos_for(session)) texts.push_back(key_combo_text(combo, session));
    return texts;
}

const std::vector<std::string> kWindowsKeys = {"Win",   "Alt+Tab", "Win+Tab",     "Win+D",  "Ctrl+Shift+Esc",
                                               "Win+E", "Win+R",   "Win+Shift+S", "Alt+F4", "Win+Space"};
const std::vector<std::string> kMacSymbolKeys = {"⌘⌥Esc", "⌘Space", "⌘Tab", "⌃↑", "⌘⇧5", "⌃Space", "⌘W", "⌘Q", "⌃⌘Q"};
// Parts in the order the symbols stand, the other characters last.
const std::vector<std::string> kMacSpelledKeys = {"Cmd+Option+Esc", "Cmd+Space", "Cmd+Tab", "Ctrl+↑",    "Cmd+Shift+5",
                                                  "Ctrl+Space",     "Cmd+W",     "Cmd+Q",   "Ctrl+Cmd+Q"};

}  // namespace

TEST(KeyCombos, WindowsHostTable) {
    expect_table(windows_host_combos(), {
                                            {"开始菜单", "Win", {0xE05B}},
                                            {"切换窗口", "Alt+Tab", {0x38, 0x0F}},
                                            {"任务视图", "Win+Tab", {0xE05B, 0x0F}},
                                            {"显示桌面", "Win+D", {0xE05B, 0x20}},
                                            {"任务管理器", "Ctrl+Shift+Esc", {0x1D, 0x2A, 0x01}},
                                            {"文件资源管理器", "Win+E", {0xE05B, 0x12}},
                                            {"运行", "Win+R", {0xE05B, 0x13}},
                                            {"截图", "Win+Shift+S", {0xE05B, 0x2A, 0x1F}},
                                            {"关闭窗口", "Alt+F4", {0x38, 0x3E}},
                                            {"切换输入法", "Win+Space", {0xE05B, 0x39}},
                                        });
}

TEST(KeyCombos, MacHostTable) {
    expect_table(mac_host_combos(), {
                                        {"强制退出应用", "⌘⌥Esc", {0xE05B, 0x38, 0x01}},
                                        {"Spotlight 搜索", "⌘Space", {0xE05B, 0x39}},
                                        {"切换应用", "⌘Tab", {0xE05B, 0x0F}},
                                        {"调度中心", "⌃↑", {0x1D, 0xE048}},
                                        {"截屏 / 录屏", "⌘⇧5", {0xE05B, 0x2A, 0x06}},
                                        {"切换输入法", "⌃Space", {0x1D, 0x39}},
                                        {"关闭窗口", "⌘W", {0xE05B, 0x11}},
                                        {"退出应用", "⌘Q", {0xE05B, 0x10}},
                                        {"锁定屏幕", "⌃⌘Q", {0x1D, 0xE05B, 0x10}},
                                    });
}

TEST(KeyCombos, TableAndKeyTextByHostKind) {
    const struct {
        const char* name;
        std::optional<HostInfoSnapshot> session;
        size_t rows;  // 10: the Windows-host table, 9: the Mac-host table
        const std::vector<std::string>* texts;
    } cases[] = {
        {"no session", std::nullopt, 9, &kMacSpelledKeys},
        {"Mac host", host_of_kind(0), 9, &kMacSpelledKeys},
        {"Windows host", host_of_kind(1), 10, &kWindowsKeys},
        {"unknown kind 2", host_of_kind(2), 9, &kMacSymbolKeys},
        {"unknown kind 255", host_of_kind(255), 9, &kMacSymbolKeys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(key_combos_for(c.session).size(), c.rows);
        EXPECT_EQ(texts_for(c.session), *c.texts);
    }
}

TEST(KeyCombos, SpellingOutMacSymbols) {
    const struct {
        const char* keys;
        const char* spelled;
    } cases[] = {
        {"⌘⇧5", "Cmd+Shift+5"}, {"⌃↑", "Ctrl+↑"}, {"⌥⌘Esc", "Option+Cmd+Esc"}, {"Esc", "Esc"},
        {"⌘", "Cmd"},           {"", ""},         {"F⌘4", "Cmd+F4"},
    };
    for (const auto& c : cases) EXPECT_EQ(spell_out_mac_keys(c.keys), c.spelled) << c.keys;
}
