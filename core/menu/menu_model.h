// What the viewer's session window shows to offer its commands: the popup
// menus, the toolbar buttons and the display chips. Pure builders: the window
// turns a MenuItem list into a popup menu (label and accelerator joined by a
// tab, id from menu_command_id, 0 for an item without a command), maps the
// chosen id back with menu_command_action and runs the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/config.h"
#include "core/menu/view_command.h"
#include "core/viewer/viewer_session.h"

namespace vesko {

struct MenuItem {
    struct Item {
        std::string label;
        std::optional<std::string> accel;  // shown right-aligned
        std::optional<ViewCommand> command;
        bool checked = false;
        bool enabled = true;

        bool operator==(const Item&) const = default;
    };
    struct Submenu {
        std::string label;
        std::vector<MenuItem> items;

        bool operator==(const Submenu&) const;
    };
    struct Separator {
        bool operator==(const Separator&) const = default;
    };

    std::variant<Item, Submenu, Separator> entry;

    const Item* item() const { return std::get_if<Item>(&entry); }
    const Submenu* submenu() const { return std::get_if<Submenu>(&entry); }
    bool is_separator() const { return std::holds_alternative<Separator>(entry); }

    bool operator==(const MenuItem&) const = default;
};

// The attached stream as the last second of statistics saw it: the band's summary and
// the full menu's header show the same figures.
struct StreamNow {
    uint32_t width = 0;  // the picture being shown
    uint32_t height = 0;
    uint64_t frames_presented = 0;
    uint32_t target_fps = 0;           // the host's target, or the announced rate when it sent none
    uint32_t announced_fps = 0;        // as the host announced it at connect
    std::optional<double> latency_ms;  // none: nothing was measured in that second
    double received_mbits = 0;

    bool operator==(const StreamNow&) const = default;
};

// "118 fps", or "59/60 fps" while the host's target is not the rate it announced.
std::string frame_rate_text(const StreamNow& now);

// The full menu's first line: the host's name and its stream, as it is now once a
// second of statistics is known, else as the host announced it.
std::string stream_header_text(const HostInfoSnapshot& session, const std::optional<StreamNow>& now);

// Filled by the session window before each menu or toolbar layout.
struct MenuContext {
    std::optional<HostInfoSnapshot> session;  // absent while no session is attached
    std::optional<StreamNow> stream_now;      // absent until a second of statistics is known
    Settings settings;                        // the window's current copy
    bool exact_size_set = false;              // the stream runs at an exact size, not a resolution preset
    bool hevc_ok = false;                     // this PC can decode HEVC
    bool fullscreen = false;
    bool game_mode = false;
};

// viewer_menu modes; any mode other than the first two is the keys menu.
inline constexpr uint8_t kFullMenu = 0;     // the "更多" button and hotkey O
inline constexpr uint8_t kPictureMenu = 1;  // the "画质" button
inline constexpr uint8_t kKeysMenu = 2;     // the "按键" button

std::vector<MenuItem> viewer_menu(uint8_t mode, const MenuContext& context);

// Appends the display, resolution, frame-rate, quality and codec submenus. The
// display submenu holds at most kMenuIndexSlots displays, the ones with ids.
void stream_menu_items(const MenuContext& context, std::vector<MenuItem>& items);

// Appends one item per row of key_combos_for(session), with its key text as
// accelerator, at most kMenuIndexSlots rows.
void key_combo_items(const std::optional<HostInfoSnapshot>& session, std::vector<MenuItem>& items);

// item with the accelerator text of its command: "Ctrl+Alt+Shift+{letter}" for
// a hotkey command, none for any other command. Items without a command,
// submenus and separators come back unchanged.
MenuItem with_hotkey_accel(MenuItem item);

struct ToolbarButton {
    std::string_view label;
    uint8_t id = 0;
    bool active = false;  // drawn highlighted

    bool operator==(const ToolbarButton&) const = default;
};

// Button ids: 0 picture menu, 1 keys menu, 2 game mode, 3 sound, 4 statistics,
// 5 fullscreen, 6 minimize, 7 disconnect, 8 full menu.
inline constexpr uint8_t kPictureButton = 0;
inline constexpr uint8_t kKeysButton = 1;
inline constexpr uint8_t kGameButton = 2;
inline constexpr uint8_t kAudioButton = 3;
inline constexpr uint8_t kStatsButton = 4;
inline constexpr uint8_t kFullscreenButton = 5;
inline constexpr uint8_t kMinimizeButton = 6;
inline constexpr uint8_t kDisconnectButton = 7;
inline constexpr uint8_t kMoreButton = 8;

// with_window_buttons: the fullscreen edge toolbar, which has no caption
// buttons of its own, also gets minimize and disconnect.
std::vector<ToolbarButton> toolbar_buttons(const MenuContext& context, bool with_window_buttons);

// One display chip.
struct DisplayChoice {
    std::string label;
    std::string short_label;  // "显示屏 {number}"
    std::string detail;
    ViewCommand command;
    bool current = false;

    bool operator==(const DisplayChoice&) const = default;
};

// One chip per display, none unless session lists more than one display.
std::vector<DisplayChoice> display_choices(const std::optional<HostInfoSnapshot>& session);

}  // namespace vesko
