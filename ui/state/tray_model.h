// What the tray shows: the menu's items, the texts and states the AppState observer sets,
// and the 32 x 32 icon drawn in code (no icon resource), with or without the status dot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ui/state/app_state.h"

namespace vesko::ui {

struct TrayMenuEntry {
    std::string_view text;  // empty for a separator
    std::optional<TrayCommand> command;
    bool checkable = false;
    bool needs_backend = false;    // enabled only when a HostBackend exists
    bool enabled_at_start = true;  // before the first sync
};

inline constexpr std::array<TrayMenuEntry, 7> kTrayMenu = {{
    {"打开 vesko", TrayCommand::Open, false, false, true},
    {"", std::nullopt, false, false, true},
    {"允许被控", TrayCommand::ToggleHosting, true, true, true},
    {"复制本机地址和密码", TrayCommand::CopyShareText, false, true, true},
    {"断开当前会话", TrayCommand::Disconnect, false, false, false},
    {"", std::nullopt, false, false, true},
    {"退出 vesko", TrayCommand::Quit, false, false, true},
}};

inline constexpr std::string_view kTrayTooltip = "vesko";

// The state sync_tray gives the tray after a notify.
struct TrayView {
    std::string tooltip;
    bool hosting_checked = false;
    bool disconnect_enabled = false;
    bool badge = false;  // the green dot: a viewer controls this PC

    bool operator==(const TrayView&) const = default;
};

TrayView tray_view(const AppState& state);

// The observer's memory of the drawn icon: redraw only when the dot changes.
struct TrayBadge {
    bool shown = false;
    // True when the icon must be redrawn for wanted.
    bool change_to(bool wanted) {
        if (wanted == shown) return false;
        shown = wanted;
        return true;
    }
};

inline constexpr int kTrayIconSize = 32;
using TrayImage = std::array<uint8_t, kTrayIconSize * kTrayIconSize * 4>;

// Straight RGBA, rows top to bottom; badge draws the white-rimmed green dot.
TrayImage tray_icon_rgba(bool badge);

// The covered fraction (multiples of 1/16) of pixel (px, py) by the rounded rectangle.
float rounded_rect_coverage(float px, float py, float x0, float y0, float x1, float y1, float r);

}  // namespace vesko::ui
