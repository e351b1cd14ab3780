#include "viewer/input/mouse_machine.h"

#include <algorithm>

#include "platform/presenter_rules.h"
#include "viewer/session/viewer_shared.h"

namespace vesko {

namespace {

constexpr int64_t kStreamMax = 65535;

int64_t axis(int64_t offset, int64_t extent) {
    return std::clamp(offset * kStreamMax / std::max<int64_t>(extent - 1, 1), int64_t{0}, kStreamMax);
}

}  // namespace

StreamPoint to_stream_coords(const PointerGeometry& geometry, int32_t x, int32_t y) {
    // The rectangle the presenter shows the picture in, so that the pointer lands where
    // the user sees it (also where the picture is shown 1:1 or fills the area).
    const BufferSize area{static_cast<uint32_t>(std::max(geometry.client_width, 1)),
                          static_cast<uint32_t>(std::max(geometry.client_height, 1))};
    const PictureRect shown = dest_rect(area, geometry.stream_width, geometry.stream_height);
    return StreamPoint{static_cast<uint16_t>(axis(int64_t{x} - shown.left, shown.width())),
                       static_cast<uint16_t>(axis(int64_t{y} - shown.top, shown.height()))};
}

PointerGeometry pointer_geometry(int32_t client_width, int32_t client_height, uint64_t shown_stream_size,
                                 std::pair<uint32_t, uint32_t> negotiated_size) {
    const auto [width, height] = unpack_size(shown_stream_size);
    if (width != 0 && height != 0) return {client_width, client_height, width, height};
    return {client_width, client_height, negotiated_size.first, negotiated_size.second};
}

PointerActions MouseMachine::on_move(const PointerGeometry& geometry, int32_t x, int32_t y, bool left_held,
                                     bool attached, bool game_mode) {
    if (game_mode) return {};
    PointerActions actions;
    // The left button went up outside the window: release it at the new position first.
    if (!left_held && (button_mask_ & 1) != 0) actions = on_button(geometry, 0, false, x, y, attached, game_mode);
    if (!attached) return actions;
    const StreamPoint p = to_stream_coords(geometry, x, y);
    if (last_pos_ != p) {
        last_pos_ = p;
        actions.move = p;
    }
    return actions;
}

PointerActions MouseMachine::on_button(const PointerGeometry& geometry, uint8_t button, bool down, int32_t x, int32_t y,
                                       bool attached, bool game_mode) {
    PointerActions actions;
    if (button >= kMouseButtons) return actions;
    const uint32_t bit = 1u << button;
    if (down) {
        actions.grab = button_mask_ == 0;
        button_mask_ |= bit;
    } else {
        // A release whose press was never seen is not sent.
        if ((button_mask_ & bit) == 0) return actions;
        button_mask_ &= ~bit;
    }
    if (attached) {
        if (game_mode) {
            actions.buttons.push_back(
                {button, static_cast<uint8_t>((down ? kButtonDown : 0) | kButtonNoPosition), 0, 0});
        } else {
            const StreamPoint p = to_stream_coords(geometry, x, y);
            last_pos_ = p;
            actions.buttons.push_back({button, down ? kButtonDown : uint8_t{0}, p.x, p.y});
        }
    }
    actions.release_grab = !down && button_mask_ == 0;
    return actions;
}

PointerActions MouseMachine::release_held(bool attached) {
    PointerActions actions;
    if (attached) {
        for (uint8_t button = 0; button < kMouseButtons; ++button) {
            if ((button_mask_ & (1u << button)) != 0) actions.buttons.push_back({button, kButtonNoPosition, 0, 0});
        }
    }
    actions.release_grab = button_mask_ != 0;
    button_mask_ = 0;
    return actions;
}

PointerActions MouseMachine::on_grab_lost(bool attached) {
    PointerActions actions = release_held(attached);
    // The grab is gone already.
    actions.release_grab = false;
    return actions;
}

PointerActions MouseMachine::on_focus_lost(bool attached) {
    PointerActions actions = release_held(attached);
    last_pos_.reset();
    return actions;
}

std::optional<RawMotion> raw_motion_to_send(const RawMotion& motion, bool game_mode, bool active, bool attached) {
    if (!game_mode || !active || !attached) return std::nullopt;
    if (motion.absolute || (motion.dx == 0 && motion.dy == 0)) return std::nullopt;
    return motion;
}

GameModeToggle toggle_game_mode(bool game_mode, bool cursor_in_video) {
    const bool on = !game_mode;
    return GameModeToggle{on, !cursor_in_video, on ? kGameModeOnToast : kGameModeOffToast};
}

}  // namespace vesko
