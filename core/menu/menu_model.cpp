#include "core/menu/menu_model.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "core/base/utf8.h"
#include "core/menu/key_combos.h"
#include "core/protocol/messages.h"

namespace vesko {

// Written out: clang 14 crashes instantiating the defaulted comparison of a
// vector of the enclosing type.
bool MenuItem::Submenu::operator==(const Submenu& other) const {
    if (label != other.label || items.size() != other.items.size()) return false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (!(items[i] == other.items[i])) return false;
    }
    return true;
}

namespace {

using Tag = ViewCommand::Tag;

constexpr std::string_view kPrimaryMark = "（主）";
constexpr std::string_view kSwapCtrlCmdLabel = "Ctrl 与 Command 互换";
constexpr std::string_view kHevcLabel = "HEVC (H.265)";
constexpr std::string_view kHevcUnsupportedNote = "（显卡不支持 HEVC 解码）";
constexpr std::string_view kShortDisplayLabel = "显示屏";
constexpr size_t kChipNameChars = 16;  // longer names are cut to 15 characters and "…"

constexpr std::array<std::string_view, 7> kResolutionLabels = {
    "原生分辨率",    "4K  3840×2160",    "1944p  3456×1944", "1800p  3200×1800",
    "2K  2560×1440", "1080p  1920×1080", "720p  1280×720",
};
constexpr std::array<std::string_view, 4> kPresetQualityLabels = {"流畅", "高清", "超清", "原画"};
constexpr std::array<std::string_view, 2> kPlainCodecLabels = {"自动", "H.264"};

MenuItem item(std::string label, std::optional<ViewCommand> command, bool checked = false) {
    return MenuItem{MenuItem::Item{std::move(label), std::nullopt, command, checked, true}};
}

MenuItem info_line(std::string label) {
    return MenuItem{MenuItem::Item{std::move(label), std::nullopt, std::nullopt, false, false}};
}

MenuItem separator() { return MenuItem{MenuItem::Separator{}}; }

MenuItem submenu(std::string label, std::vector<MenuItem> items) {
    return MenuItem{MenuItem::Submenu{std::move(label), std::move(items)}};
}

MenuItem command_item(std::string_view label, Tag tag, bool checked = false) {
    return item(std::string(label), ViewCommand::of(tag), checked);
}

bool offers_ctrl_cmd_swap(const MenuContext& context) {
    return context.session && context.session->os != kHostKindWindows;
}

std::string primary_mark(const DisplayInfo& display) {
    return display.primary ? std::string(kPrimaryMark) : std::string();
}

std::vector<MenuItem> display_submenu_items(const HostInfoSnapshot& session) {
    // Past the last display slot the ids would read as resolution choices.
    const size_t count = std::min(session.displays.size(), kMenuIndexSlots);
    std::vector<MenuItem> items;
    items.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const DisplayInfo& d = session.displays[i];
        items.push_back(item(fmt::format("{}  {}×{}{}", d.name, d.width, d.height, primary_mark(d)),
                             ViewCommand::choose_display(i), d.id == session.display_id));
    }
    return items;
}

std::vector<MenuItem> resolution_items(const MenuContext& context) {
    std::vector<MenuItem> items;
    for (size_t i = 0; i < kResolutionLabels.size(); ++i) {
        const auto value = static_cast<Resolution>(i);
        const bool checked = !context.exact_size_set && context.settings.resolution == value;
        items.push_back(item(std::string(kResolutionLabels[i]), ViewCommand::set_resolution(value), checked));
    }
    return items;
}

std::vector<MenuItem> fps_items(const MenuContext& context) {
    std::vector<MenuItem> items;
    for (uint16_t fps : kMenuFpsChoices) {
        items.push_back(item(fmt::format("{} fps", fps), ViewCommand::set_fps(fps), context.settings.fps == fps));
    }
    return items;
}

std::vector<MenuItem> quality_items(const MenuContext& context) {
    std::vector<MenuItem> items;
    for (size_t i = 0; i <= kPresetQualityLabels.size(); ++i) {
        const auto value = static_cast<Quality>(i);
        std::string label = value == Quality::Custom
                                ? fmt::format("自定义（{} Mbit/s，在主窗口设置里修改）", context.settings.custom_mbps)
                                : std::string(kPresetQualityLabels[i]);
        items.push_back(item(std::move(label), ViewCommand::set_quality(value), context.settings.quality == value));
    }
    return items;
}

std::vector<MenuItem> codec_items(const MenuContext& context) {
    std::vector<MenuItem> items;
    for (size_t i = 0; i < kPlainCodecLabels.size(); ++i) {
        const auto value = static_cast<Codec>(i);
        items.push_back(
            item(std::string(kPlainCodecLabels[i]), ViewCommand::set_codec(value), context.settings.codec == value));
    }
    MenuItem hevc =
        item(std::string(kHevcLabel), ViewCommand::set_codec(Codec::Hevc), context.settings.codec == Codec::Hevc);
    if (!context.hevc_ok) {
        auto& entry = std::get<MenuItem::Item>(hevc.entry);
        entry.label = fmt::format("{}{}", kHevcLabel, kHevcUnsupportedNote);
        entry.enabled = false;
    }
    items.push_back(std::move(hevc));
    return items;
}

std::string frame_rate_numbers(const StreamNow& now) {
    return now.target_fps == now.announced_fps ? fmt::format("{}", now.frames_presented)
                                               : fmt::format("{}/{}", now.frames_presented, now.target_fps);
}

std::vector<MenuItem> full_menu(const MenuContext& context) {
    std::vector<MenuItem> items;
    if (context.session) {
        const HostInfoSnapshot& s = *context.session;
        items.push_back(info_line(stream_header_text(s, context.stream_now)));
        if (!s.decoder_label.empty()) items.push_back(info_line(fmt::format("解码：{}", s.decoder_label)));
        items.push_back(separator());
    }
    stream_menu_items(context, items);
    items.push_back(separator());
    const Settings& set = context.settings;
    items.push_back(with_hotkey_accel(command_item("全屏", Tag::ToggleFullscreen, context.fullscreen)));
    items.push_back(with_hotkey_accel(command_item("游戏模式（锁定鼠标）", Tag::ToggleGameMode, context.game_mode)));
    items.push_back(command_item("声音", Tag::ToggleAudio, set.audio));
    items.push_back(command_item("剪贴板同步", Tag::ToggleClipboard, set.clipboard));
    items.push_back(command_item("光标画进视频", Tag::ToggleCursorInVideo, set.cursor_in_video));
    if (offers_ctrl_cmd_swap(context))
        items.push_back(command_item(kSwapCtrlCmdLabel, Tag::ToggleSwapCtrlCmd, set.swap_ctrl_cmd));
    items.push_back(command_item("垂直同步", Tag::ToggleVsync, set.vsync));
    items.push_back(with_hotkey_accel(command_item("显示统计", Tag::ToggleStats, set.show_stats)));
    items.push_back(with_hotkey_accel(command_item("全屏时显示贴边工具条", Tag::ToggleToolbar, set.show_toolbar)));
    items.push_back(separator());
    std::vector<MenuItem> combos;
    key_combo_items(context.session, combos);
    items.push_back(submenu("发送组合键", std::move(combos)));
    items.push_back(command_item("刷新画面", Tag::RefreshPicture));
    items.push_back(separator());
    items.push_back(with_hotkey_accel(command_item("最小化", Tag::Minimize)));
    items.push_back(with_hotkey_accel(command_item("断开连接", Tag::Disconnect)));
    return items;
}

std::vector<MenuItem> picture_menu(const MenuContext& context) {
    std::vector<MenuItem> items;
    stream_menu_items(context, items);
    items.push_back(separator());
    items.push_back(command_item("光标画进视频", Tag::ToggleCursorInVideo, context.settings.cursor_in_video));
    items.push_back(command_item("垂直同步", Tag::ToggleVsync, context.settings.vsync));
    items.push_back(command_item("刷新画面", Tag::RefreshPicture));
    return items;
}

std::vector<MenuItem> keys_menu(const MenuContext& context) {
    std::vector<MenuItem> items;
    key_combo_items(context.session, items);
    if (offers_ctrl_cmd_swap(context)) {
        items.push_back(separator());
        items.push_back(command_item(kSwapCtrlCmdLabel, Tag::ToggleSwapCtrlCmd, context.settings.swap_ctrl_cmd));
    }
    return items;
}

// Unicode White_Space, as display names may come from any host.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One character of valid UTF-8 text.
struct Char {
    char32_t value;
    std::string_view bytes;
};

std::vector<Char> decode_chars(std::string_view text) {
    std::vector<Char> chars;
    size_t pos = 0;
    while (pos < text.size()) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        size_t len = 1;
        char32_t value = lead;
        if (lead >= 0xF0) {
            len = 4;
            value = lead & 0x07;
        } else if (lead >= 0xE0) {
            len = 3;
            value = lead & 0x0F;
        } else if (lead >= 0xC0) {
            len = 2;
            value = lead & 0x1F;
        }
        len = std::min(len, text.size() - pos);
        for (size_t k = 1; k < len; ++k) value = (value << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
        chars.push_back({value, text.substr(pos, len)});
        pos += len;
    }
    return chars;
}

std::string join_chars(std::span<const Char> chars) {
    std::string text;
    for (const Char& c : chars) text += c.bytes;
    return text;
}

std::span<const Char> trim_end(std::span<const Char> chars) {
    while (!chars.empty() && is_white_space(chars.back().value)) chars = chars.first(chars.size() - 1);
    return chars;
}

std::span<const Char> trim(std::span<const Char> chars) {
    while (!chars.empty() && is_white_space(chars.front().value)) chars = chars.subspan(1);
    return trim_end(chars);
}

DisplayChoice display_choice(const HostInfoSnapshot& session, size_t i) {
    const DisplayInfo& d = session.displays[i];
    DisplayChoice choice;
    choice.short_label = fmt::format("{} {}", kShortDisplayLabel, i + 1);
    const std::string valid_name = utf8_lossy(d.name);
    const std::vector<Char> all = decode_chars(valid_name);
    const std::span<const Char> name = trim(all);
    if (name.empty()) {
        choice.label = choice.short_label;
    } else if (name.size() <= kChipNameChars) {
        choice.label = fmt::format("{} ({})", choice.short_label, join_chars(name));
    } else {
        choice.label =
            fmt::format("{} ({}…)", choice.short_label, join_chars(trim_end(name.first(kChipNameChars - 1))));
    }
    choice.detail = fmt::format("{}  {}×{}{}", name.empty() ? choice.short_label : join_chars(name), d.width, d.height,
                                primary_mark(d));
    choice.command = ViewCommand::choose_display(i);
    choice.current = d.id == session.display_id;
    return choice;
}

}  // namespace

std::string frame_rate_text(const StreamNow& now) { return fmt::format("{} fps", frame_rate_numbers(now)); }

std::string stream_header_text(const HostInfoSnapshot& session, const std::optional<StreamNow>& now) {
    if (!now) {
        return fmt::format("{}   {}×{} @{}  {}  {:.0f} Mbit/s", session.host_name, session.width, session.height,
                           session.fps, codec_label(session.codec), static_cast<double>(session.bitrate_kbps) / 1000.0);
    }
    return fmt::format("{}   {}×{} @{}  {}  {:.0f} Mbit/s", session.host_name, now->width, now->height,
                       frame_rate_numbers(*now), codec_label(session.codec), now->received_mbits);
}

std::vector<MenuItem> viewer_menu(uint8_t mode, const MenuContext& context) {
    if (mode == kFullMenu) return full_menu(context);
    if (mode == kPictureMenu) return picture_menu(context);
    return keys_menu(context);
}

void stream_menu_items(const MenuContext& context, std::vector<MenuItem>& items) {
    if (context.session && context.session->displays.size() > 1) {
        items.push_back(submenu("显示器", display_submenu_items(*context.session)));
    }
    items.push_back(submenu("分辨率", resolution_items(context)));
    items.push_back(submenu("帧率", fps_items(context)));
    items.push_back(submenu("画质", quality_items(context)));
    items.push_back(submenu("编码", codec_items(context)));
}

void key_combo_items(const std::optional<HostInfoSnapshot>& session, std::vector<MenuItem>& items) {
    const std::span<const KeyCombo> table = key_combos_for(session);
    // Past the last row slot the ids would read as Minimize and the like.
    const size_t count = std::min(table.size(), kMenuIndexSlots);
    for (size_t row = 0; row < count; ++row) {
        MenuItem entry = item(std::string(table[row].label), ViewCommand::send_key_combo(row));
        std::get<MenuItem::Item>(entry.entry).accel = key_combo_text(table[row], session);
        items.push_back(std::move(entry));
    }
}

MenuItem with_hotkey_accel(MenuItem item) {
    auto* entry = std::get_if<MenuItem::Item>(&item.entry);
    if (!entry || !entry->command) return item;
    if (const auto letter = hotkey_letter(*entry->command)) {
        entry->accel = fmt::format("Ctrl+Alt+Shift+{}", *letter);
    } else {
        entry->accel.reset();
    }
    return item;
}

std::vector<ToolbarButton> toolbar_buttons(const MenuContext& context, bool with_window_buttons) {
    std::vector<ToolbarButton> buttons = {
        {"画质", kPictureButton, false},
        {"按键", kKeysButton, false},
        {"游戏", kGameButton, context.game_mode},
        {"声音", kAudioButton, context.settings.audio},
        {"统计", kStatsButton, context.settings.show_stats},
        {context.fullscreen ? "退出全屏" : "全屏", kFullscreenButton, context.fullscreen},
    };
    if (with_window_buttons) {
        buttons.push_back({"最小化", kMinimizeButton, false});
        buttons.push_back({"断开", kDisconnectButton, false});
    }
    buttons.push_back({"更多", kMoreButton, false});
    return buttons;
}

std::vector<DisplayChoice> display_choices(const std::optional<HostInfoSnapshot>& session) {
    std::vector<DisplayChoice> choices;
    if (!session || session->displays.size() <= 1) return choices;
    choices.reserve(session->displays.size());
    for (size_t i = 0; i < session->displays.size(); ++i) choices.push_back(display_choice(*session, i));
    return choices;
}

}  // namespace vesko
