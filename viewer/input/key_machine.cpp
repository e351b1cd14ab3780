#include "viewer/input/key_machine.h"

#include <algorithm>

#include <fmt/format.h>

namespace vesko {

namespace {

// evdev codes (linux/input-event-codes.h) of the keys with rules of their own.
constexpr uint32_t kEvLeftCtrl = 29;
constexpr uint32_t kEvLeftShift = 42;
constexpr uint32_t kEvRightShift = 54;
constexpr uint32_t kEvLeftAlt = 56;
constexpr uint32_t kEvNumLock = 69;
constexpr uint32_t kEvRightCtrl = 97;
constexpr uint32_t kEvRightAlt = 100;
constexpr uint32_t kEvPause = 119;

struct HotkeyKey {
    uint16_t scancode;
    char letter;
};

// US letter positions, so the hotkeys sit on the same keys on every layout.
constexpr std::array<HotkeyKey, 7> kHotkeyKeys = {{
    {0x21, 'F'},
    {0x22, 'G'},
    {0x18, 'O'},
    {0x14, 'T'},
    {0x1F, 'S'},
    {0x32, 'M'},
    {0x10, 'Q'},
}};

constexpr uint8_t kAnyCtrl = kModLeftCtrl | kModRightCtrl;
constexpr uint8_t kAnyAlt = kModLeftAlt | kModRightAlt;
constexpr uint8_t kAnyShift = kModLeftShift | kModRightShift;

// The raw flags the diagnostic line shows, in the shape a low-level hook reports
// them: 0x01 for an extended key, 0x80 for a release.
uint32_t diag_flags(uint16_t scancode, bool up) {
    uint32_t flags = 0;
    if ((scancode & 0xFF00) == 0xE000) flags |= 0x01;
    if (up) flags |= 0x80;
    return flags;
}

KeyOutcome taken(bool swallowed) {
    KeyOutcome out;
    out.swallowed = swallowed;
    return out;
}

}  // namespace

uint8_t modifier_bit_for_evdev(uint32_t evdev) {
    switch (evdev) {
        case kEvLeftCtrl: return kModLeftCtrl;
        case kEvRightCtrl: return kModRightCtrl;
        case kEvLeftAlt: return kModLeftAlt;
        case kEvRightAlt: return kModRightAlt;
        case kEvLeftShift: return kModLeftShift;
        case kEvRightShift: return kModRightShift;
        default: return 0;
    }
}

uint8_t modifiers_from_keymap(std::span<const uint8_t, 32> keys) {
    uint8_t mods = 0;
    for (uint32_t evdev : {kEvLeftCtrl, kEvRightCtrl, kEvLeftAlt, kEvRightAlt, kEvLeftShift, kEvRightShift}) {
        const uint32_t keycode = evdev + kXKeycodeOffset;
        if ((keys[keycode / 8] >> (keycode % 8)) & 1) mods = static_cast<uint8_t>(mods | modifier_bit_for_evdev(evdev));
    }
    return mods;
}

std::optional<char> hotkey_letter_for_scancode(uint16_t scancode) {
    for (const HotkeyKey& key : kHotkeyKeys) {
        if (key.scancode == scancode) return key.letter;
    }
    return std::nullopt;
}

std::optional<HotkeyOutcome> run_hotkey(uint16_t scancode) {
    const std::optional<char> letter = hotkey_letter_for_scancode(scancode);
    if (!letter) return std::nullopt;
    return hotkey_command(static_cast<char32_t>(*letter));
}

std::atomic<uint8_t>& process_hook_modifiers() {
    static std::atomic<uint8_t> mods{0};
    return mods;
}

std::atomic<uint32_t>& process_key_diag_count() {
    static std::atomic<uint32_t> count{0};
    return count;
}

KeyOutcome KeyMachine::on_key(const KeyInput& input, const KeyWindowState& state) {
    const bool passes = state.menu_open || !state.active || state.minimized;
    // A repeat arrives as a release and a press; the release alone is dropped, so
    // a repeat is a second press as the host expects it.
    if (input.up && input.auto_repeat) return taken(!passes);

    const uint32_t evdev = input.x_keycode >= kXKeycodeOffset ? input.x_keycode - kXKeycodeOffset : 0;
    if (const uint8_t bit = modifier_bit_for_evdev(evdev); bit != 0) {
        if (input.up) {
            hook_modifiers_.fetch_and(static_cast<uint8_t>(~bit));
        } else {
            hook_modifiers_.fetch_or(bit);
        }
    }
    if (passes) return {};
    return translate(evdev, input, state.attached);
}

KeyOutcome KeyMachine::translate(uint32_t evdev, const KeyInput& input, bool attached) {
    // Pause works locally and never reaches the host.
    if (evdev == kEvPause) return {};
    const uint16_t sc = set1_from_evdev(evdev);
    if (sc == 0) return {};
    if (evdev != kEvNumLock) track(sc, input.up);

    KeyOutcome out = taken(true);
    const auto held = std::find(swallowed_hotkeys_.begin(), swallowed_hotkeys_.end(), sc);
    if (input.up) {
        if (held != swallowed_hotkeys_.end()) {
            *held = swallowed_hotkeys_.back();
            swallowed_hotkeys_.pop_back();
            return out;
        }
    } else if (held != swallowed_hotkeys_.end()) {
        // A repeat of a held hotkey adds no entry, or a later plain press of the
        // letter would reach the host with its release swallowed and stick there;
        // and it runs nothing, since a toggle at the key-repeat rate flickers.
        // Whatever the modifiers are by now, the key stays away from the host.
        return out;
    } else if (hotkey_letter_for_scancode(sc) && chord_held()) {
        swallowed_hotkeys_.push_back(sc);
        out.hotkey = sc;
        return out;
    }

    out.diag = diag_line(sc, input, attached);
    // While connecting or reconnecting, typed keys are dropped.
    if (attached) out.send = KeySend{sc, !input.up};
    return out;
}

void KeyMachine::track(uint16_t scancode, bool up) {
    uint8_t bit = 0;
    if (scancode == 0x1D || scancode == 0xE01D) bit = kTrackedCtrl;
    if (scancode == 0x2A || scancode == 0x36) bit = kTrackedShift;
    if (scancode == 0x38 || scancode == 0xE038) bit = kTrackedAlt;
    if (bit == 0) return;
    tracked_mods_ = up ? static_cast<uint8_t>(tracked_mods_ & ~bit) : static_cast<uint8_t>(tracked_mods_ | bit);
}

bool KeyMachine::chord_held() const {
    const uint8_t mods = hook_modifiers_.load();
    return (mods & kAnyCtrl) != 0 && (mods & kAnyAlt) != 0 && (mods & kAnyShift) != 0;
}

std::optional<std::string> KeyMachine::diag_line(uint16_t scancode, const KeyInput& input, bool attached) {
    if (scancode != 0x12 && scancode != 0x32) return std::nullopt;
    if (diag_count_.fetch_add(1) >= kKeyDiagLimit) return std::nullopt;
    return fmt::format("key diag: sc=0x{:02x} vk=0x{:02x} up={} flags=0x{:x} tracked_mods={} input={}", scancode,
                       input.keysym, input.up, diag_flags(scancode, input.up), tracked_mods_, attached);
}

bool KeyMachine::on_focus_lost(bool attached) {
    tracked_mods_ = 0;
    swallowed_hotkeys_.clear();
    return attached;
}

}  // namespace vesko
