// The set-1 scan codes a KeyEvent carries, with the evdev code and the XKB name of the
// same key: one table that the viewer reads to name a key it catches and the host
// reads to find the key it injects.
#pragma once

#include <cstdint>
#include <span>

namespace vesko {

inline constexpr uint16_t kSet1ExtendedPrefix = 0xE000;
inline constexpr uint16_t kSet1Pause = 0xE11D;

struct Set1Key {
    uint16_t scan_code;  // 0xE0xx for the extended keys, kSet1Pause for Pause
    const char* xkb_name;
    uint8_t evdev;  // linux/input-event-codes.h; the X key code is this plus 8
    // False for a second code of a key that another entry already names (SysRq, the
    // extended Num Lock, Ctrl+Break) and for Pause, which the viewer keeps local: the
    // host injects these when a peer sends them, the viewer never sends them.
    bool viewer_sends = true;
};

// Every key the host injects.
std::span<const Set1Key> set1_keys();

// The scan code the viewer sends for an evdev key; 0 for a key the host cannot inject.
uint16_t set1_from_evdev(uint32_t evdev);

}  // namespace vesko
