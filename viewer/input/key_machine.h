// The session window's keyboard rules: X key events turned into set-1 scan codes
// for the host, the Ctrl+Alt+Shift hotkeys taken out of the stream, and the
// release of every held key when the window loses the focus. Plain code: the Qt
// window feeds it events while it holds the keyboard grab and carries out what
// each outcome asks (send, post the hotkey, write the diagnostic line).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/menu/view_command.h"
#include "core/protocol/set1_keys.h"

namespace vesko {

// Bits of the physical modifier byte: left and right keys apart.
inline constexpr uint8_t kModLeftCtrl = 1;
inline constexpr uint8_t kModRightCtrl = 2;
inline constexpr uint8_t kModLeftAlt = 4;
inline constexpr uint8_t kModRightAlt = 8;
inline constexpr uint8_t kModLeftShift = 16;
inline constexpr uint8_t kModRightShift = 32;

// Bits of the window's own modifier view, which only the diagnostic line shows.
inline constexpr uint8_t kTrackedCtrl = 1;
inline constexpr uint8_t kTrackedAlt = 2;
inline constexpr uint8_t kTrackedShift = 4;

inline constexpr uint32_t kKeyDiagLimit = 40;

// The X server numbers keys as the kernel's evdev codes plus 8.
inline constexpr uint32_t kXKeycodeOffset = 8;

// The modifier bit an evdev key drives, 0 for any other key.
uint8_t modifier_bit_for_evdev(uint32_t evdev);

// The physical modifier byte from an X key map (xcb_query_keymap: one bit per
// X keycode, 32 bytes).
uint8_t modifiers_from_keymap(std::span<const uint8_t, 32> keys);

// The hotkey letter of a scan code ('F', 'G', 'O', 'T', 'S', 'M', 'Q'), or none.
std::optional<char> hotkey_letter_for_scancode(uint16_t scancode);

// What the hotkey of scancode does; none for any other scan code.
std::optional<HotkeyOutcome> run_hotkey(uint16_t scancode);

// The physical modifiers and the diagnostic budget are per process: every
// session window of the process shares them.
std::atomic<uint8_t>& process_hook_modifiers();
std::atomic<uint32_t>& process_key_diag_count();

struct KeyInput {
    uint32_t x_keycode = 0;
    bool up = false;
    bool auto_repeat = false;
    uint32_t keysym = 0;  // shown in the diagnostic line only
};

// Where the window stands when a key arrives.
struct KeyWindowState {
    bool active = false;     // the view is the active window
    bool minimized = false;  // the view is minimised
    bool menu_open = false;  // one of its popup menus is open
    bool attached = false;   // a session is attached (not connecting or reconnecting)
};

struct KeySend {
    uint16_t scancode = 0;
    bool down = false;
    bool operator==(const KeySend&) const = default;
};

struct KeyOutcome {
    bool swallowed = false;           // the key stays with the session, not the local desktop
    std::optional<KeySend> send;      // to the host through the control channel
    std::optional<uint16_t> hotkey;   // to be run later from the window's event loop
    std::optional<std::string> diag;  // a line for the trace
};

class KeyMachine {
public:
    KeyMachine(std::atomic<uint8_t>& hook_modifiers, std::atomic<uint32_t>& diag_count)
        : hook_modifiers_(hook_modifiers), diag_count_(diag_count) {}

    KeyOutcome on_key(const KeyInput& input, const KeyWindowState& state);

    // Clears the window's key state; true when the caller must release every key
    // the host holds (a session is attached).
    bool on_focus_lost(bool attached);

    uint8_t tracked_mods() const { return tracked_mods_; }
    const std::vector<uint16_t>& swallowed_hotkeys() const { return swallowed_hotkeys_; }

private:
    KeyOutcome translate(uint32_t evdev, const KeyInput& input, bool attached);
    void track(uint16_t scancode, bool up);
    bool chord_held() const;
    std::optional<std::string> diag_line(uint16_t scancode, const KeyInput& input, bool attached);

    std::atomic<uint8_t>& hook_modifiers_;
    std::atomic<uint32_t>& diag_count_;
    uint8_t tracked_mods_ = 0;
    // One entry per held hotkey whose release is still to be swallowed.
    std::vector<uint16_t> swallowed_hotkeys_;
};

}  // namespace vesko
