// Replays a viewer's keyboard and mouse on the host's desktop.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "host/displays.h"
#include "platform/input_sink.h"

namespace vesko {

// One per session, shared by the session thread, the transport's move callables and the
// session's teardown. All members may be called from several threads at once.
class InputInjector {
public:
    // An injector for the display's rectangle, fixed for its life; sink must not be null.
    InputInjector(const HostDisplay& display, std::shared_ptr<InputSink> sink);
    // The same on the desktop of X display x_display (empty: the DISPLAY variable).
    static Result<std::shared_ptr<InputInjector>> open(const HostDisplay& display, const std::string& x_display = {});

    // KeyEvent: a set-1 scan code (0xE0xx for extended keys, 0xE11D for Pause).
    void inject_key(uint16_t scan_code, bool down);
    // MouseButton: 0 left, 1 right, 2 middle, 3 X1, 4 X2; buttons above 4 are ignored. Unless
    // no_move, the pointer first goes to (x, y) as in inject_absolute_move, in the same batch.
    void inject_button(uint8_t button, bool down, bool no_move, uint16_t x, uint16_t y);
    // MouseWheel, in units of 120 per notch; partial notches add up until they make one.
    void inject_wheel(int16_t horizontal, int16_t vertical);
    // MouseMove: x and y in 0..65535 across the display.
    void inject_absolute_move(uint16_t x, uint16_t y);
    // MouseDelta, in pixels.
    void inject_relative_move(int16_t dx, int16_t dy);
    // ReleaseAll and the session's end: lets go of every key and button the viewer holds.
    void release_held_keys();

private:
    InputEvent key_event(uint16_t scan_code, bool down) const;
    InputEvent absolute_move(uint16_t x, uint16_t y) const;
    // The one place events reach the desktop. Input the desktop refuses has no effect and
    // is not reported.
    void inject_input(std::span<const InputEvent> events);

    const int32_t left_, top_, right_, bottom_;
    const std::shared_ptr<InputSink> sink_;
    // X key codes by scan code, resolved once from the desktop's keymap; 0 = no such key.
    std::array<uint8_t, 256> plain_keys_{};
    std::array<uint8_t, 256> extended_keys_{};
    uint8_t pause_key_ = 0;

    // Guards held_keys_ and held_buttons_; held across the injection of keys, buttons and
    // release-all so that a release-all cannot interleave with a key or button of the
    // session. Never held together with wheel_mutex_.
    std::mutex held_mutex_;
    std::set<uint16_t> held_keys_;
    uint8_t held_buttons_ = 0;  // bit n: viewer button n is down (0 left, 1 right, 2 middle, 3 X1, 4 X2)

    std::mutex wheel_mutex_;  // guards the two remainders, never held while injecting
    int32_t wheel_rest_vertical_ = 0;
    int32_t wheel_rest_horizontal_ = 0;
};

}  // namespace vesko
