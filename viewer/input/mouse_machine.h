// The session window's pointer rules: client positions mapped into the host's
// picture, the button machine with its capture, raw motion in game mode, and the
// game mode toggle. Plain code: the Qt video window feeds it device-pixel events
// and carries out what each outcome asks (grab, send, confine).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vesko {

struct StreamPoint {
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const StreamPoint&) const = default;
};

// The video area's client size and the size of the stream being shown.
struct PointerGeometry {
    int32_t client_width = 0;
    int32_t client_height = 0;
    uint32_t stream_width = 0;
    uint32_t stream_height = 0;
};

// A client position (device pixels, may lie outside the area) as 0..65535 over
// the picture where the presenter shows it; the bars map to the nearest picture edge.
StreamPoint to_stream_coords(const PointerGeometry& geometry, int32_t x, int32_t y);

// The geometry for a video area: the stream with the size being shown (the render
// thread's stream_size, which follows stream resizes), or, before the first picture,
// the size the host announced.
PointerGeometry pointer_geometry(int32_t client_width, int32_t client_height, uint64_t shown_stream_size,
                                 std::pair<uint32_t, uint32_t> negotiated_size);

// Buttons: 0 left, 1 right, 2 middle, 3 and 4 the X buttons.
inline constexpr uint8_t kMouseButtons = 5;
// MouseButton flags: bit 0 pressed, bit 1 no position (game mode, forced releases).
inline constexpr uint8_t kButtonDown = 1;
inline constexpr uint8_t kButtonNoPosition = 2;

struct ButtonMessage {
    uint8_t button = 0;
    uint8_t flags = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const ButtonMessage&) const = default;
};

// What the window does after a pointer event, in this order: take the pointer
// grab, send the buttons, send the move, release the grab.
struct PointerActions {
    bool grab = false;
    std::vector<ButtonMessage> buttons;
    std::optional<StreamPoint> move;
    bool release_grab = false;
};

class MouseMachine {
public:
    // left_held: the event's own button state still holds the left button.
    PointerActions on_move(const PointerGeometry& geometry, int32_t x, int32_t y, bool left_held, bool attached,
                           bool game_mode);
    PointerActions on_button(const PointerGeometry& geometry, uint8_t button, bool down, int32_t x, int32_t y,
                             bool attached, bool game_mode);
    // Another window took the pointer grab: every held button is released on the
    // host without position.
    PointerActions on_grab_lost(bool attached);
    // The window lost the focus: held buttons are released on the host as a
    // released grab would, and the next move is sent whatever it is.
    PointerActions on_focus_lost(bool attached);

    // The window forgot its held buttons (a menu or a new connection took them), or the
    // last position it sent (a new connection gets the next move whatever it is).
    void forget_buttons() { button_mask_ = 0; }
    void forget_position() { last_pos_.reset(); }

    uint32_t button_mask() const { return button_mask_; }
    std::optional<StreamPoint> last_pos() const { return last_pos_; }

private:
    PointerActions release_held(bool attached);

    uint32_t button_mask_ = 0;
    std::optional<StreamPoint> last_pos_;
};

// The raw delta to send as relative motion, or none: only in game mode, only
// while the view is active and a session is attached, never a zero or absolute one.
struct RawMotion {
    int32_t dx = 0;
    int32_t dy = 0;
    bool absolute = false;
};
std::optional<RawMotion> raw_motion_to_send(const RawMotion& motion, bool game_mode, bool active, bool attached);

inline constexpr std::string_view kGameModeOnToast = "游戏模式：鼠标已锁定，Ctrl+Alt+Shift+G 退出";
inline constexpr std::string_view kGameModeOffToast = "已退出游戏模式";

struct GameModeToggle {
    bool game_mode = false;  // the new state: confine and hide when on, free when off
    bool reapply = false;    // re-apply the settings, so that the stream is requested again
    std::string_view toast;
};
// Game mode forces the host to draw the cursor into the picture; that takes a new
// stream only when the setting is off.
GameModeToggle toggle_game_mode(bool game_mode, bool cursor_in_video);

}  // namespace vesko
