#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/menu/menu_model.h"

using namespace vesko;

namespace {

using Tag = ViewCommand::Tag;
using Lines = std::vector<std::string>;

// One line per entry as the session window would build it: the menu id, the
// label, a tab and the accelerator, " [x]" when ticked, " (grey)" when disabled;
// submenus as "> label" with their entries indented, separators as "---".
void render(const std::vector<MenuItem>& items, const std::string& indent, Lines& out) {
    for (const MenuItem& entry : items) {
        if (const auto* item = entry.item()) {
            const uint32_t id = item->command ? menu_command_id(*item->command) : 0;
            std::string line = fmt::format("{}{} {}", indent, id, item->label);
            if (item->accel) line += "\t" + *item->accel;
            if (item->checked) line += " [x]";
            if (!item->enabled) line += " (grey)";
            out.push_back(line);
        } else if (const auto* sub = entry.submenu()) {
            out.push_back(indent + "> " + sub->label);
            render(sub->items, indent + "  ", out);
        } else {
            out.push_back(indent + "---");
        }
    }
}

Lines render(const std::vector<MenuItem>& items) {
    Lines out;
    render(items, "", out);
    return out;
}

Lines join(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A Windows host with two displays, the second one streamed; default settings,
// fullscreen.
MenuContext windows_context() {
    HostInfoSnapshot s;
    s.host_name = "studio-pc";
    s.displays = {{"DELL U2720Q", 7, 3840, 2160, true}, {"LG HDR 4K", 9, 2560, 1440, false}};
    s.decoder_label = "HEVC (D3D11VA)";
    s.width = 2560;
    s.height = 1440;
    s.fps = 120;
    s.bitrate_kbps = 80'600;
    s.display_id = 9;
    s.codec = VideoCodec::Hevc;
    s.os = 1;
    MenuContext c;
    c.session = s;
    c.hevc_ok = true;
    c.fullscreen = true;
    return c;
}

// A Mac host with one display and no decoder label yet; an exact stream size, a
// frame rate the menu does not offer, HEVC chosen but not decodable here, game
// mode on and every setting flipped.
MenuContext mac_context() {
    HostInfoSnapshot s;
    s.host_name = "MacBook Pro";
    s.displays = {{"Built-in Retina Display", 1, 3024, 1964, true}};
    s.width = 1920;
    s.height = 1080;
    s.fps = 60;
    s.bitrate_kbps = 30'000;
    s.display_id = 1;
    s.codec = VideoCodec::H264;
    s.os = 0;
    MenuContext c;
    c.session = s;
    c.settings.resolution = Resolution::R1080;
    c.settings.fps = 75;
    c.settings.quality = Quality::Custom;
    c.settings.custom_mbps = 120;
    c.settings.codec = Codec::Hevc;
    c.settings.audio = false;
    c.settings.clipboard = false;
    c.settings.cursor_in_video = true;
    c.settings.swap_ctrl_cmd = true;
    c.settings.vsync = true;
    c.settings.show_stats = false;
    c.settings.show_toolbar = false;
    c.exact_size_set = true;
    c.hevc_ok = false;
    c.game_mode = true;
    return c;
}

// No session attached, default settings.
MenuContext no_session_context() {
    MenuContext c;
    c.hevc_ok = true;
    return c;
}

const Lines kWindowsStream = {
    "> 显示器",
    "  1000 DELL U2720Q  3840×2160（主）",
    "  1001 LG HDR 4K  2560×1440 [x]",
    "> 分辨率",
    "  1100 原生分辨率",
    "  1101 4K  3840×2160",
    "  1102 1944p  3456×1944",
    "  1103 1800p  3200×1800",
    "  1104 2K  2560×1440 [x]",
    "  1105 1080p  1920×1080",
    "  1106 720p  1280×720",
    "> 帧率",
    "  1200 30 fps",
    "  1201 60 fps",
    "  1202 90 fps",
    "  1203 120 fps [x]",
    "  1204 144 fps",
    "> 画质",
    "  1300 流畅",
    "  1301 高清",
    "  1302 超清 [x]",
    "  1303 原画",
    "  1304 自定义（80 Mbit/s，在主窗口设置里修改）",
    "> 编码",
    "  1400 自动 [x]",
    "  1401 H.264",
    "  1402 HEVC (H.265)",
};

const Lines kMacStream = {
    "> 分辨率",
    "  1100 原生分辨率",
    "  1101 4K  3840×2160",
    "  1102 1944p  3456×1944",
    "  1103 1800p  3200×1800",
    "  1104 2K  2560×1440",
    "  1105 1080p  1920×1080",
    "  1106 720p  1280×720",
    "> 帧率",
    "  1200 30 fps",
    "  1201 60 fps",
    "  1202 90 fps",
    "  1203 120 fps",
    "  1204 144 fps",
    "> 画质",
    "  1300 流畅",
    "  1301 高清",
    "  1302 超清",
    "  1303 原画",
    "  1304 自定义（120 Mbit/s，在主窗口设置里修改） [x]",
    "> 编码",
    "  1400 自动",
    "  1401 H.264",
    "  1402 HEVC (H.265)（显卡不支持 HEVC 解码） [x] (grey)",
};

const Lines kDefaultStream = {
    "> 分辨率",
    "  1100 原生分辨率",
    "  1101 4K  3840×2160",
    "  1102 1944p  3456×1944",
    "  1103 1800p  3200×1800",
    "  1104 2K  2560×1440 [x]",
    "  1105 1080p  1920×1080",
    "  1106 720p  1280×720",
    "> 帧率",
    "  1200 30 fps",
    "  1201 60 fps",
    "  1202 90 fps",
    "  1203 120 fps [x]",
    "  1204 144 fps",
    "> 画质",
    "  1300 流畅",
    "  1301 高清",
    "  1302 超清 [x]",
    "  1303 原画",
    "  1304 自定义（80 Mbit/s，在主窗口设置里修改）",
    "> 编码",
    "  1400 自动 [x]",
    "  1401 H.264",
    "  1402 HEVC (H.265)",
};

const Lines kWindowsCombos = {
    "1600 开始菜单\tWin",         "1601 切换窗口\tAlt+Tab",          "1602 任务视图\tWin+Tab",
    "1603 显示桌面\tWin+D",       "1604 任务管理器\tCtrl+Shift+Esc", "1605 文件资源管理器\tWin+E",
    "1606 运行\tWin+R",           "1607 截图\tWin+Shift+S",          "1608 关闭窗口\tAlt+F4",
    "1609 切换输入法\tWin+Space",
};

const Lines kMacCombos = {
    "1600 强制退出应用\tCmd+Option+Esc",
    "1601 Spotlight 搜索\tCmd+Space",
    "1602 切换应用\tCmd+Tab",
    "1603 调度中心\tCtrl+↑",
    "1604 截屏 / 录屏\tCmd+Shift+5",
    "1605 切换输入法\tCtrl+Space",
    "1606 关闭窗口\tCmd+W",
    "1607 退出应用\tCmd+Q",
    "1608 锁定屏幕\tCtrl+Cmd+Q",
};

Lines indented(const Lines& lines) {
    Lines out;
    for (const std::string& l : lines) out.push_back("  " + l);
    return out;
}

}  // namespace

TEST(ViewerMenu, FullMenuWindowsHost) {
    const Lines expected = join({
        {"0 studio-pc   2560×1440 @120  HEVC  81 Mbit/s (grey)", "0 解码：HEVC (D3D11VA) (grey)", "---"},
        kWindowsStream,
        {
            "---",
            "1500 全屏\tCtrl+Alt+Shift+F [x]",
            "1501 游戏模式（锁定鼠标）\tCtrl+Alt+Shift+G",
            "1502 声音 [x]",
            "1503 剪贴板同步 [x]",
            "1504 光标画进视频",
            "1506 垂直同步",
            "1507 显示统计\tCtrl+Alt+Shift+S [x]",
            "1508 全屏时显示贴边工具条\tCtrl+Alt+Shift+T [x]",
            "---",
            "> 发送组合键",
        },
        indented(kWindowsCombos),
        {"1702 刷新画面", "---", "1700 最小化\tCtrl+Alt+Shift+M", "1701 断开连接\tCtrl+Alt+Shift+Q"},
    });
    EXPECT_EQ(render(viewer_menu(kFullMenu, windows_context())), expected);
}

TEST(ViewerMenu, FullMenuMacHost) {
    const Lines expected = join({
        {"0 MacBook Pro   1920×1080 @60  H.264  30 Mbit/s (grey)", "---"},
        kMacStream,
        {
            "---",
            "1500 全屏\tCtrl+Alt+Shift+F",
            "1501 游戏模式（锁定鼠标）\tCtrl+Alt+Shift+G [x]",
            "1502 声音",
            "1503 剪贴板同步",
            "1504 光标画进视频 [x]",
            "1505 Ctrl 与 Command 互换 [x]",
            "1506 垂直同步 [x]",
            "1507 显示统计\tCtrl+Alt+Shift+S",
            "1508 全屏时显示贴边工具条\tCtrl+Alt+Shift+T",
            "---",
            "> 发送组合键",
        },
        indented(kMacCombos),
        {"1702 刷新画面", "---", "1700 最小化\tCtrl+Alt+Shift+M", "1701 断开连接\tCtrl+Alt+Shift+Q"},
    });
    EXPECT_EQ(render(viewer_menu(kFullMenu, mac_context())), expected);
}

TEST(ViewerMenu, FullMenuWithoutSession) {
    const Lines expected = join({
        kDefaultStream,
        {
            "---",
            "1500 全屏\tCtrl+Alt+Shift+F",
            "1501 游戏模式（锁定鼠标）\tCtrl+Alt+Shift+G",
            "1502 声音 [x]",
            "1503 剪贴板同步 [x]",
            "1504 光标画进视频",
            "1506 垂直同步",
            "1507 显示统计\tCtrl+Alt+Shift+S [x]",
            "1508 全屏时显示贴边工具条\tCtrl+Alt+Shift+T [x]",
            "---",
            "> 发送组合键",
        },
        indented(kMacCombos),
        {"1702 刷新画面", "---", "1700 最小化\tCtrl+Alt+Shift+M", "1701 断开连接\tCtrl+Alt+Shift+Q"},
    });
    EXPECT_EQ(render(viewer_menu(kFullMenu, no_session_context())), expected);
}

// Once a second of statistics is known, the header shows the stream as the band does:
// the picture shown, the frames presented (against a lowered target) and the bit rate received.
TEST(ViewerMenu, FullMenuHeaderShowsTheStreamAsItIsNow) {
    const struct {
        const char* name;
        std::optional<StreamNow> now;
        const char* header;
    } cases[] = {
        {"as announced", std::nullopt, "studio-pc   2560×1440 @120  HEVC  81 Mbit/s"},
        {"as streamed", StreamNow{1666, 936, 83, 120, 120, 6.4, 37.4}, "studio-pc   1666×936 @83  HEVC  37 Mbit/s"},
        {"target lowered", StreamNow{1920, 1080, 58, 60, 120, std::nullopt, 9.6},
         "studio-pc   1920×1080 @58/60  HEVC  10 Mbit/s"},
    };
    for (const auto& c : cases) {
        MenuContext context = windows_context();
        context.stream_now = c.now;
        const std::vector<MenuItem> menu = viewer_menu(kFullMenu, context);
        ASSERT_FALSE(menu.empty());
        ASSERT_NE(menu[0].item(), nullptr);
        EXPECT_EQ(menu[0].item()->label, c.header) << c.name;
    }
}

TEST(ViewerMenu, PictureMenu) {
    const struct {
        const char* name;
        MenuContext context;
        Lines expected;
    } cases[] = {
        {"Windows host", windows_context(),
         join({kWindowsStream, {"---", "1504 光标画进视频", "1506 垂直同步", "1702 刷新画面"}})},
        {"Mac host", mac_context(),
         join({kMacStream, {"---", "1504 光标画进视频 [x]", "1506 垂直同步 [x]", "1702 刷新画面"}})},
        {"no session", no_session_context(),
         join({kDefaultStream, {"---", "1504 光标画进视频", "1506 垂直同步", "1702 刷新画面"}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(viewer_menu(kPictureMenu, c.context)), c.expected);
    }
}

TEST(ViewerMenu, KeysMenuForEveryModeAboveOne) {
    MenuContext mac_swap_off = mac_context();
    mac_swap_off.settings.swap_ctrl_cmd = false;
    const struct {
        const char* name;
        MenuContext context;
        Lines expected;
    } cases[] = {
        {"Windows host", windows_context(), kWindowsCombos},
        {"Mac host", mac_context(), join({kMacCombos, {"---", "1505 Ctrl 与 Command 互换 [x]"}})},
        {"Mac host, swap off", mac_swap_off, join({kMacCombos, {"---", "1505 Ctrl 与 Command 互换"}})},
        {"no session", no_session_context(), kMacCombos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t mode : {uint8_t{2}, uint8_t{7}, uint8_t{255}}) {
            EXPECT_EQ(render(viewer_menu(mode, c.context)), c.expected) << int{mode};
        }
    }
}

TEST(ViewerMenu, UnknownHostKindGetsMacRowsWithSymbolsAndTheSwapItem) {
    MenuContext c = mac_context();
    c.session->os = 2;
    const Lines rendered = render(viewer_menu(kKeysMenu, c));
    ASSERT_EQ(rendered.size(), 11u);
    EXPECT_EQ(rendered[0], "1600 强制退出应用\t⌘⌥Esc");
    EXPECT_EQ(rendered[8], "1608 锁定屏幕\t⌃⌘Q");
    EXPECT_EQ(rendered[10], "1505 Ctrl 与 Command 互换 [x]");
}

TEST(ViewerMenu, InformationLineRoundsTheBitrateAndSkipsAnEmptyDecoderLabel) {
    const struct {
        uint32_t kbps;
        const char* text;
    } cases[] = {{0, "0"}, {499, "0"}, {1'499, "1"}, {80'600, "81"}, {400'000, "400"}};
    for (const auto& c : cases) {
        MenuContext context = windows_context();
        context.session->bitrate_kbps = c.kbps;
        context.session->decoder_label.clear();
        const Lines rendered = render(viewer_menu(kFullMenu, context));
        EXPECT_EQ(rendered[0], fmt::format("0 studio-pc   2560×1440 @120  HEVC  {} Mbit/s (grey)", c.text));
        EXPECT_EQ(rendered[1], "---");
    }
}

// A host may list up to 255 displays; the display submenu stops at the last
// display id so that no entry carries a resolution id (1100 and up).
TEST(ViewerMenu, DisplaySubmenuStopsAtTheLastDisplayId) {
    MenuContext c = windows_context();
    c.session->displays.clear();
    for (uint32_t i = 0; i < 255; ++i) {
        c.session->displays.push_back({fmt::format("D{}", i), i + 100, 1920, 1080, i == 0});
    }
    c.session->display_id = 199;  // index 99, the last with an id
    std::vector<MenuItem> items;
    stream_menu_items(c, items);
    const MenuItem::Submenu* displays = items.front().submenu();
    ASSERT_NE(displays, nullptr);
    ASSERT_EQ(displays->label, "显示器");
    ASSERT_EQ(displays->items.size(), kMenuIndexSlots);
    for (size_t i = 0; i < displays->items.size(); ++i) {
        const MenuItem::Item* item = displays->items[i].item();
        ASSERT_NE(item, nullptr);
        const uint32_t id = menu_command_id(*item->command);
        EXPECT_EQ(id, 1000 + i);
        EXPECT_EQ(menu_command_action(id), ViewCommand::choose_display(i));
    }
    EXPECT_EQ(render({displays->items.back()}), Lines{"1099 D99  1920×1080 [x]"});
}

TEST(ViewerMenu, EveryCommandItemHasAnIdThatMapsBack) {
    for (const MenuContext& c : {windows_context(), mac_context(), no_session_context()}) {
        for (uint8_t mode : {kFullMenu, kPictureMenu, kKeysMenu}) {
            std::vector<const MenuItem*> stack;
            const std::vector<MenuItem> menu = viewer_menu(mode, c);
            for (const MenuItem& m : menu) stack.push_back(&m);
            while (!stack.empty()) {
                const MenuItem* m = stack.back();
                stack.pop_back();
                if (const auto* sub = m->submenu()) {
                    for (const MenuItem& child : sub->items) stack.push_back(&child);
                } else if (const auto* item = m->item(); item && item->command) {
                    const uint32_t id = menu_command_id(*item->command);
                    EXPECT_NE(id, 0u) << item->label;
                    EXPECT_EQ(menu_command_action(id), item->command) << item->label;
                }
            }
        }
    }
}

TEST(WithHotkeyAccel, Items) {
    auto item = [](std::optional<ViewCommand> command, std::optional<std::string> accel) {
        return MenuItem{MenuItem::Item{"x", std::move(accel), command, true, false}};
    };
    auto accel_of = [](const MenuItem& m) { return m.item()->accel; };
    const struct {
        std::optional<ViewCommand> command;
        std::optional<std::string> before;
        std::optional<std::string> after;
    } cases[] = {
        {ViewCommand::of(Tag::ToggleFullscreen), std::nullopt, "Ctrl+Alt+Shift+F"},
        {ViewCommand::of(Tag::ToggleGameMode), "old", "Ctrl+Alt+Shift+G"},
        {ViewCommand::of(Tag::ToggleStats), std::nullopt, "Ctrl+Alt+Shift+S"},
        {ViewCommand::of(Tag::ToggleToolbar), std::nullopt, "Ctrl+Alt+Shift+T"},
        {ViewCommand::of(Tag::Minimize), std::nullopt, "Ctrl+Alt+Shift+M"},
        {ViewCommand::of(Tag::Disconnect), std::nullopt, "Ctrl+Alt+Shift+Q"},
        {ViewCommand::of(Tag::ToggleAudio), std::nullopt, std::nullopt},
        {ViewCommand::send_key_combo(0), "Win", std::nullopt},
        {std::nullopt, "kept", "kept"},
    };
    for (const auto& c : cases) {
        const MenuItem result = with_hotkey_accel(item(c.command, c.before));
        EXPECT_EQ(accel_of(result), c.after);
        EXPECT_EQ(result.item()->label, "x");
        EXPECT_TRUE(result.item()->checked);
        EXPECT_FALSE(result.item()->enabled);
    }
    const MenuItem sub{MenuItem::Submenu{"s", {item(ViewCommand::of(Tag::Minimize), std::nullopt)}}};
    EXPECT_EQ(with_hotkey_accel(sub), sub);
    const MenuItem sep{MenuItem::Separator{}};
    EXPECT_EQ(with_hotkey_accel(sep), sep);
}

TEST(ToolbarButtons, LabelsIdsAndHighlights) {
    auto describe = [](const std::vector<ToolbarButton>& buttons) {
        Lines out;
        for (const ToolbarButton& b : buttons)
            out.push_back(fmt::format("{} {}{}", b.id, b.label, b.active ? " *" : ""));
        return out;
    };
    const struct {
        const char* name;
        MenuContext context;
        bool with_window_buttons;
        Lines expected;
    } cases[] = {
        {"Windows host, edge toolbar",
         windows_context(),
         true,
         {"0 画质", "1 按键", "2 游戏", "3 声音 *", "4 统计 *", "5 退出全屏 *", "6 最小化", "7 断开", "8 更多"}},
        {"Mac host, title band",
         mac_context(),
         false,
         {"0 画质", "1 按键", "2 游戏 *", "3 声音", "4 统计", "5 全屏", "8 更多"}},
        {"no session, title band",
         no_session_context(),
         false,
         {"0 画质", "1 按键", "2 游戏", "3 声音 *", "4 统计 *", "5 全屏", "8 更多"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describe(toolbar_buttons(c.context, c.with_window_buttons)), c.expected);
    }
}

TEST(DisplayChoices, Chips) {
    HostInfoSnapshot s;
    s.display_id = 42;
    s.displays = {
        {"  DELL U2720Q \t", 41, 3840, 2160, true},
        {"ABCDEFGHIJKLMNOPQRST", 42, 2560, 1440, false},  // 20 characters
        {"   ", 43, 1920, 1080, false},
        {"ABCDEFGHIJKLMNOP", 44, 1280, 720, false},                     // exactly 16
        {"ABCDEFGHIJKLMN  XYZ", 45, 1280, 720, false},                  // cut ends in blanks
        {"一二三四五六七八九十一二三四五六七", 46, 1280, 1024, false},  // 17 characters, 51 bytes
    };
    const struct {
        const char* label;
        const char* short_label;
        const char* detail;
        bool current;
    } expected[] = {
        {"显示屏 1 (DELL U2720Q)", "显示屏 1", "DELL U2720Q  3840×2160（主）", false},
        {"显示屏 2 (ABCDEFGHIJKLMNO…)", "显示屏 2", "ABCDEFGHIJKLMNOPQRST  2560×1440", true},
        {"显示屏 3", "显示屏 3", "显示屏 3  1920×1080", false},
        {"显示屏 4 (ABCDEFGHIJKLMNOP)", "显示屏 4", "ABCDEFGHIJKLMNOP  1280×720", false},
        {"显示屏 5 (ABCDEFGHIJKLMN…)", "显示屏 5", "ABCDEFGHIJKLMN  XYZ  1280×720", false},
        {"显示屏 6 (一二三四五六七八九十一二三四五…)", "显示屏 6", "一二三四五六七八九十一二三四五六七  1280×1024",
         false},
    };
    const std::vector<DisplayChoice> chips = display_choices(s);
    ASSERT_EQ(chips.size(), std::size(expected));
    for (size_t i = 0; i < chips.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chips[i].label, expected[i].label);
        EXPECT_EQ(chips[i].short_label, expected[i].short_label);
        EXPECT_EQ(chips[i].detail, expected[i].detail);
        EXPECT_EQ(chips[i].command, ViewCommand::choose_display(i));
        EXPECT_EQ(chips[i].current, expected[i].current);
    }
}

TEST(DisplayChoices, NoChipsForOneDisplayOrNoSession) {
    EXPECT_TRUE(display_choices(std::nullopt).empty());
    EXPECT_TRUE(display_choices(mac_context().session).empty());
    std::vector<MenuItem> items;
    stream_menu_items(mac_context(), items);
    EXPECT_EQ(items.front().submenu()->label, "分辨率");
}
