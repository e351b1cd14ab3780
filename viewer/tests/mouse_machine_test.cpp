// The session window's pointer rules: the mapping into the picture, the button
// machine, raw motion and the game mode toggle.
#include <gtest/gtest.h>

#include "viewer/input/mouse_machine.h"
#include "viewer/session/viewer_shared.h"

using namespace vesko;

namespace {

constexpr PointerGeometry kSquare{1000, 1000, 1920, 1080};

}  // namespace

TEST(PointerMapping, MapsIntoTheLetterboxedPicture) {
    struct Case {
        const char* name;
        PointerGeometry geometry;
        int32_t x, y;
        StreamPoint expected;
    } cases[] = {
        {"picture top left", kSquare, 0, 219, {0, 0}},
        {"picture bottom right", kSquare, 999, 780, {65535, 65535}},
        {"upper bar", kSquare, 500, 100, {32800, 0}},
        {"lower bar", kSquare, 500, 999, {32800, 65535}},
        {"outside the window", kSquare, -50, 2000, {0, 65535}},
        {"pillarbox", {1000, 200, 1920, 1080}, 322, 0, {0, 0}},
        {"pillarbox right edge", {1000, 200, 1920, 1080}, 677, 199, {65535, 65535}},
        {"zero client", {0, 0, 1920, 1080}, 0, 0, {0, 0}},
        {"zero stream", {100, 100, 0, 0}, 99, 99, {65535, 65535}},
        {"exact fit", {1920, 1080, 1920, 1080}, 960, 540, {32784, 32797}},
        {"huge sides stay in 64 bits", {1, 1, 0xFFFFFFFF, 0xFFFFFFFF}, INT32_MAX, INT32_MIN, {65535, 0}},
        // Where the presenter shows the picture 1:1 (at 2, 3) or stretched over bars of rounding.
        {"one to one, top left", {1925, 1086, 1920, 1080}, 2, 3, {0, 0}},
        {"one to one, bottom right", {1925, 1086, 1920, 1080}, 1921, 1082, {65535, 65535}},
        {"rounding filled, bottom row", {1667, 938, 1666, 936}, 1666, 937, {65535, 65535}},
    };
    for (const Case& c : cases) EXPECT_EQ(to_stream_coords(c.geometry, c.x, c.y), c.expected) << c.name;
}

TEST(PointerMapping, FollowsTheSizeOfTheStreamBeingShown) {
    const std::pair<uint32_t, uint32_t> announced{1920, 1080};
    // Before the first picture: the size the host announced.
    const PointerGeometry before = pointer_geometry(1000, 1000, 0, announced);
    EXPECT_EQ(to_stream_coords(before, 0, 219), (StreamPoint{0, 0}));
    // After a stream resize to 5:4 the picture is 1000 x 800 at y = 100.
    const PointerGeometry resized = pointer_geometry(1000, 1000, pack_size(1280, 1024), announced);
    EXPECT_EQ(resized.stream_width, 1280u);
    EXPECT_EQ(resized.stream_height, 1024u);
    EXPECT_EQ(to_stream_coords(resized, 0, 100), (StreamPoint{0, 0}));
    EXPECT_EQ(to_stream_coords(resized, 999, 899), (StreamPoint{65535, 65535}));
}

TEST(PointerButtons, GrabFromFirstPressToLastRelease) {
    MouseMachine m;
    PointerActions a = m.on_button(kSquare, 0, true, 0, 219, true, false);
    EXPECT_TRUE(a.grab);
    EXPECT_EQ(a.buttons, (std::vector<ButtonMessage>{{0, 1, 0, 0}}));
    a = m.on_button(kSquare, 1, true, 999, 780, true, false);
    EXPECT_FALSE(a.grab);
    EXPECT_EQ(a.buttons, (std::vector<ButtonMessage>{{1, 1, 65535, 65535}}));
    a = m.on_button(kSquare, 0, false, 999, 780, true, false);
    EXPECT_FALSE(a.release_grab);
    a = m.on_button(kSquare, 1, false, 999, 780, true, false);
    EXPECT_TRUE(a.release_grab);
    EXPECT_EQ(a.buttons, (std::vector<ButtonMessage>{{1, 0, 65535, 65535}}));
    // A move to the position of the click sends nothing.
    EXPECT_FALSE(m.on_move(kSquare, 999, 780, false, true, false).move);

    // A release whose press was never seen is not sent, nor is a button beyond X2.
    a = m.on_button(kSquare, 2, false, 10, 300, true, false);
    EXPECT_TRUE(a.buttons.empty());
    EXPECT_FALSE(a.release_grab);
    EXPECT_TRUE(m.on_button(kSquare, 5, true, 10, 300, true, false).buttons.empty());
    EXPECT_EQ(m.button_mask(), 0u);
}

TEST(PointerButtons, MovesSendOnlyChangesAndCatchTheLostLeftRelease) {
    MouseMachine m;
    EXPECT_EQ(m.on_move(kSquare, 500, 500, false, true, false).move, (StreamPoint{32800, 32825}));
    EXPECT_FALSE(m.on_move(kSquare, 500, 500, false, true, false).move);
    // Inside the bar the same edge point: nothing new to send.
    EXPECT_EQ(m.on_move(kSquare, 500, 10, false, true, false).move, (StreamPoint{32800, 0}));
    EXPECT_FALSE(m.on_move(kSquare, 500, 11, false, true, false).move);

    m.on_button(kSquare, 0, true, 500, 500, true, false);
    // The left button went up outside the window: its release comes at the new position, before the move.
    PointerActions a = m.on_move(kSquare, 999, 780, false, true, false);
    EXPECT_EQ(a.buttons, (std::vector<ButtonMessage>{{0, 0, 65535, 65535}}));
    EXPECT_TRUE(a.release_grab);
    EXPECT_FALSE(a.move) << "the release carried the position";
    EXPECT_EQ(m.button_mask(), 0u);

    // Without a session the bookkeeping goes on and nothing is sent.
    MouseMachine idle;
    a = idle.on_button(kSquare, 0, true, 1, 300, false, false);
    EXPECT_TRUE(a.grab);
    EXPECT_TRUE(a.buttons.empty());
    EXPECT_FALSE(idle.on_move(kSquare, 5, 300, true, false, false).move);
    EXPECT_TRUE(idle.on_button(kSquare, 0, false, 1, 300, false, false).release_grab);
}

TEST(PointerButtons, GameModeSendsButtonsWithoutPositionAndNoMoves) {
    MouseMachine m;
    EXPECT_FALSE(m.on_move(kSquare, 500, 500, false, true, true).move);
    EXPECT_EQ(m.on_button(kSquare, 0, true, 500, 500, true, true).buttons, (std::vector<ButtonMessage>{{0, 3, 0, 0}}));
    EXPECT_EQ(m.on_button(kSquare, 0, false, 500, 500, true, true).buttons, (std::vector<ButtonMessage>{{0, 2, 0, 0}}));
    EXPECT_FALSE(m.last_pos());
}

TEST(PointerButtons, LosingTheGrabOrTheFocusReleasesHeldButtonsInOrder) {
    for (bool focus : {false, true}) {
        SCOPED_TRACE(focus ? "focus" : "grab");
        MouseMachine m;
        m.on_button(kSquare, 4, true, 500, 500, true, false);
        m.on_button(kSquare, 2, true, 500, 500, true, false);
        m.on_button(kSquare, 0, true, 500, 500, true, false);
        const PointerActions a = focus ? m.on_focus_lost(true) : m.on_grab_lost(true);
        EXPECT_EQ(a.buttons, (std::vector<ButtonMessage>{{0, 2, 0, 0}, {2, 2, 0, 0}, {4, 2, 0, 0}}));
        EXPECT_EQ(a.release_grab, focus);
        EXPECT_EQ(m.button_mask(), 0u);
        // After a focus loss the next move is sent even at the same position.
        EXPECT_EQ(m.on_move(kSquare, 500, 500, false, true, false).move.has_value(), focus);
    }
    MouseMachine detached;
    detached.on_button(kSquare, 1, true, 500, 500, false, false);
    EXPECT_TRUE(detached.on_grab_lost(false).buttons.empty());
    EXPECT_EQ(detached.button_mask(), 0u);
    EXPECT_FALSE(detached.on_focus_lost(true).release_grab) << "nothing held, nothing to release";
}

TEST(PointerButtons, ForgottenButtonsAndPositionAreNotReleasedOrSkipped) {
    MouseMachine m;
    m.on_button(kSquare, 0, true, 500, 500, true, false);
    m.forget_buttons();
    // A release whose press the window forgot is not sent.
    EXPECT_TRUE(m.on_button(kSquare, 0, false, 500, 500, true, false).buttons.empty());
    m.forget_position();
    // The same position again is sent, as to a new connection.
    EXPECT_TRUE(m.on_move(kSquare, 500, 500, false, true, false).move);
    EXPECT_FALSE(m.on_move(kSquare, 500, 500, false, true, false).move);
}

TEST(PointerRawMotion, OnlyRelativeNonZeroDeltasInActiveGameMode) {
    struct Case {
        const char* name;
        RawMotion motion;
        bool game_mode, active, attached, sent;
    } cases[] = {
        {"delta", {3, -2, false}, true, true, true, true},
        {"one axis", {0, 7, false}, true, true, true, true},
        {"zero", {0, 0, false}, true, true, true, false},
        {"absolute", {100, 100, true}, true, true, true, false},
        {"not game mode", {3, 2, false}, false, true, true, false},
        {"inactive", {3, 2, false}, true, false, true, false},
        {"detached", {3, 2, false}, true, true, false, false},
    };
    for (const Case& c : cases) {
        const std::optional<RawMotion> out = raw_motion_to_send(c.motion, c.game_mode, c.active, c.attached);
        ASSERT_EQ(out.has_value(), c.sent) << c.name;
        if (out) {
            EXPECT_EQ(out->dx, c.motion.dx) << c.name;
            EXPECT_EQ(out->dy, c.motion.dy) << c.name;
        }
    }
}

TEST(GameMode, TogglingReappliesOnlyWhenTheHostDoesNotDrawTheCursor) {
    GameModeToggle t = toggle_game_mode(false, false);
    EXPECT_TRUE(t.game_mode);
    EXPECT_TRUE(t.reapply);
    EXPECT_EQ(t.toast, "游戏模式：鼠标已锁定，Ctrl+Alt+Shift+G 退出");
    t = toggle_game_mode(true, false);
    EXPECT_FALSE(t.game_mode);
    EXPECT_TRUE(t.reapply);
    EXPECT_EQ(t.toast, "已退出游戏模式");
    EXPECT_FALSE(toggle_game_mode(false, true).reapply);
    EXPECT_FALSE(toggle_game_mode(true, true).reapply);
}
