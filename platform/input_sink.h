// Synthetic keyboard and pointer input for the host's desktop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace vesko {

struct InputEvent {
    enum class Kind : uint8_t { Key, Button, Motion, RelativeMotion };

    Kind kind = Kind::Key;
    uint8_t code = 0;   // Key: X key code (8..255); Button: X button number (1 left, 2 middle, 3 right, ...)
    bool down = false;  // Key, Button
    int32_t x = 0;      // Motion: desktop pixels; RelativeMotion: the step in pixels
    int32_t y = 0;

    static InputEvent key(uint8_t keycode, bool down) { return {Kind::Key, keycode, down, 0, 0}; }
    static InputEvent button(uint8_t number, bool down) { return {Kind::Button, number, down, 0, 0}; }
    static InputEvent motion(int32_t x, int32_t y) { return {Kind::Motion, 0, false, x, y}; }
    static InputEvent relative_motion(int32_t dx, int32_t dy) { return {Kind::RelativeMotion, 0, false, dx, dy}; }

    bool operator==(const InputEvent&) const = default;
};

// One desktop's input. Safe to use from several threads at once.
class InputSink {
public:
    virtual ~InputSink() = default;

    // Whether the desktop's keymap could be read; without it key names give 0.
    virtual bool has_keymap() const = 0;
    // The key code of an XKB key name ("AC01", "RTRN") in the desktop's keymap; 0 when the
    // keymap has no such key or could not be read.
    virtual uint8_t keycode_for_name(std::string_view xkb_name) const = 0;

    // Delivers the events in order, as one batch. An error means the desktop can no longer
    // be reached; events it merely refuses are dropped without one.
    virtual Status inject(std::span<const InputEvent> events) = 0;
};

// The sink of the X display x_display (empty: the DISPLAY variable), through XTest; reads
// the server's keymap once, now.
Result<std::unique_ptr<InputSink>> open_input_sink(const std::string& x_display = {});

}  // namespace vesko
