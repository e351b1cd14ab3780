// The actions the viewer's session window offers besides plain keyboard and
// mouse input, their popup-menu ids in both directions, and the Ctrl+Alt+Shift
// hotkeys. Nothing here acts: the session window carries the commands out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "core/config/config.h"

namespace vesko {

struct ViewCommand {
    enum class Tag : uint8_t {
        ChooseDisplay = 0,  // index: display index in the host's display list
        SetResolution = 1,  // choice: Resolution
        SetFps = 2,         // fps
        SetQuality = 3,     // choice: Quality
        SetCodec = 4,       // choice: Codec
        ToggleFullscreen = 5,
        ToggleGameMode = 6,  // mouse locked to the window
        ToggleAudio = 7,
        ToggleClipboard = 8,
        ToggleCursorInVideo = 9,
        ToggleSwapCtrlCmd = 10,
        ToggleVsync = 11,
        ToggleStats = 12,
        ToggleToolbar = 13,
        SendKeyCombo = 14,    // index: row of the key-combination table in use
        RefreshPicture = 15,  // ask the host for a new keyframe
        Minimize = 16,
        Disconnect = 17,
    };

    Tag tag = Tag::ChooseDisplay;
    uint8_t choice = 0;  // the Resolution, Quality or Codec index
    uint16_t fps = 0;
    size_t index = 0;

    // Arguments a command does not take stay 0, so == compares commands.
    static constexpr ViewCommand of(Tag tag) { return ViewCommand{tag}; }
    static constexpr ViewCommand choose_display(size_t i) { return {Tag::ChooseDisplay, 0, 0, i}; }
    static constexpr ViewCommand set_resolution(Resolution r) {
        return {Tag::SetResolution, static_cast<uint8_t>(r), 0, 0};
    }
    static constexpr ViewCommand set_fps(uint16_t f) { return {Tag::SetFps, 0, f, 0}; }
    static constexpr ViewCommand set_quality(Quality q) { return {Tag::SetQuality, static_cast<uint8_t>(q), 0, 0}; }
    static constexpr ViewCommand set_codec(Codec c) { return {Tag::SetCodec, static_cast<uint8_t>(c), 0, 0}; }
    static constexpr ViewCommand send_key_combo(size_t row) { return {Tag::SendKeyCombo, 0, 0, row}; }

    constexpr Resolution resolution() const { return static_cast<Resolution>(choice); }
    constexpr Quality quality() const { return static_cast<Quality>(choice); }
    constexpr Codec codec() const { return static_cast<Codec>(choice); }

    bool operator==(const ViewCommand&) const = default;
};

// Menu id ranges. Display indexes and combination rows each have room for
// kMenuIndexSlots entries; an index beyond that would read as the next range.
inline constexpr uint32_t kDisplayIdBase = 1000;
inline constexpr uint32_t kResolutionIdBase = 1100;
inline constexpr uint32_t kFpsIdBase = 1200;
inline constexpr uint32_t kQualityIdBase = 1300;
inline constexpr uint32_t kCodecIdBase = 1400;
inline constexpr uint32_t kToggleIdBase = 1500;  // ToggleFullscreen ... ToggleToolbar
inline constexpr uint32_t kKeyComboIdBase = 1600;
inline constexpr uint32_t kMinimizeId = 1700;
inline constexpr uint32_t kDisconnectId = 1701;
inline constexpr uint32_t kRefreshPictureId = 1702;
inline constexpr size_t kMenuIndexSlots = 100;

// The frame rates the menu offers, in id order from kFpsIdBase.
inline constexpr std::array<uint16_t, 5> kMenuFpsChoices = {30, 60, 90, 120, 144};

// The menu id of command; 0 (the id of an item without a command) when the
// command's display index or row has no slot. A frame rate the menu does not
// offer gets the id of 30 fps.
uint32_t menu_command_id(const ViewCommand& command);

// The command of a menu id; none for an id outside the ranges.
std::optional<ViewCommand> menu_command_action(uint32_t id);

// A letter of Ctrl+Alt+Shift+letter; without a command it opens the full menu.
struct HotkeyBinding {
    char letter = 0;  // capital
    std::optional<ViewCommand> command;
};

std::span<const HotkeyBinding> hotkey_bindings();

struct OpenFullMenu {
    bool operator==(const OpenFullMenu&) const = default;
};
using HotkeyOutcome = std::variant<OpenFullMenu, ViewCommand>;

// What Ctrl+Alt+Shift plus c does; none when c is not a hotkey. Capital and
// small ASCII letters are the same hotkey.
std::optional<HotkeyOutcome> hotkey_command(char32_t c);

// The capital letter whose hotkey runs command, if there is one.
std::optional<char> hotkey_letter(const ViewCommand& command);

}  // namespace vesko
