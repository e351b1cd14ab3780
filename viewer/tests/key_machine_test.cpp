// The session window's keyboard rules, fed X keycodes (evdev + 8).
#include <gtest/gtest.h>

#include "viewer/input/key_machine.h"

using namespace vesko;

namespace {

// evdev codes of the keys the cases type.
constexpr uint32_t kLeftCtrl = 29, kRightCtrl = 97, kLeftAlt = 56, kRightAlt = 100;
constexpr uint32_t kLeftShift = 42, kRightShift = 54;
constexpr uint32_t kF = 33, kE = 18, kM = 50, kPause = 119, kNumLock = 69;

// active, minimized, menu_open, attached
constexpr KeyWindowState kActive{true, false, false, true};

class KeyMachineTest : public ::testing::Test {
protected:
    KeyOutcome press(uint32_t evdev, const KeyWindowState& state = kActive) {
        return machine.on_key({evdev + 8, false, false, 0}, state);
    }
    KeyOutcome release(uint32_t evdev, const KeyWindowState& state = kActive) {
        return machine.on_key({evdev + 8, true, false, 0}, state);
    }
    KeyOutcome repeat(uint32_t evdev) {
        // X reports a repeat as a release and a press, both marked.
        const KeyOutcome up = machine.on_key({evdev + 8, true, true, 0}, kActive);
        EXPECT_FALSE(up.send);
        return machine.on_key({evdev + 8, false, true, 0}, kActive);
    }
    // The keys sent to the host by a run of outcomes.
    std::vector<KeySend> sent(std::initializer_list<KeyOutcome> outs) {
        std::vector<KeySend> keys;
        for (const KeyOutcome& o : outs) {
            if (o.send) keys.push_back(*o.send);
        }
        return keys;
    }

    std::atomic<uint8_t> mods{0};
    std::atomic<uint32_t> diag{0};
    KeyMachine machine{mods, diag};
};

}  // namespace

TEST(KeyTable, MapsEvdevToSetOne) {
    struct Case {
        uint32_t evdev;
        uint16_t scancode;
    } cases[] = {
        {1, 0x01},     {16, 0x10},    {33, 0x21},    {57, 0x39},    {69, 0x45},    {83, 0x53},    {86, 0x56},
        {87, 0x57},    {88, 0x58},    {96, 0xE01C},  {97, 0xE01D},  {98, 0xE035},  {99, 0xE037},  {100, 0xE038},
        {102, 0xE047}, {103, 0xE048}, {104, 0xE049}, {105, 0xE04B}, {106, 0xE04D}, {107, 0xE04F}, {108, 0xE050},
        {109, 0xE051}, {110, 0xE052}, {111, 0xE053}, {125, 0xE05B}, {126, 0xE05C}, {127, 0xE05D}, {0, 0},
        {84, 0},       {119, 0},      {240, 0},      {100000, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(set1_from_evdev(c.evdev), c.scancode) << c.evdev;
}

TEST(KeyTable, ModifiersFromTheKeymapAndHotkeyDispatch) {
    std::array<uint8_t, 32> keys{};
    const auto set = [&](uint32_t evdev) { keys[(evdev + 8) / 8] |= static_cast<uint8_t>(1u << ((evdev + 8) % 8)); };
    EXPECT_EQ(modifiers_from_keymap(keys), 0);
    set(kLeftCtrl);
    set(kRightAlt);
    set(kRightShift);
    set(kF);
    EXPECT_EQ(modifiers_from_keymap(keys), kModLeftCtrl | kModRightAlt | kModRightShift);
    set(kRightCtrl);
    set(kLeftAlt);
    set(kLeftShift);
    EXPECT_EQ(modifiers_from_keymap(keys), 63);

    EXPECT_EQ(run_hotkey(0x21), HotkeyOutcome{ViewCommand::of(ViewCommand::Tag::ToggleFullscreen)});
    EXPECT_EQ(run_hotkey(0x22), HotkeyOutcome{ViewCommand::of(ViewCommand::Tag::ToggleGameMode)});
    EXPECT_EQ(run_hotkey(0x18), HotkeyOutcome{OpenFullMenu{}});
    EXPECT_EQ(run_hotkey(0x14), HotkeyOutcome{ViewCommand::of(ViewCommand::Tag::ToggleToolbar)});
    EXPECT_EQ(run_hotkey(0x1F), HotkeyOutcome{ViewCommand::of(ViewCommand::Tag::ToggleStats)});
    EXPECT_EQ(run_hotkey(0x32), HotkeyOutcome{ViewCommand::of(ViewCommand::Tag::Minimize)});
    EXPECT_EQ(run_hotkey(0x10), HotkeyOutcome{ViewCommand::of(ViewCommand::Tag::Disconnect)});
    for (uint16_t other : {uint16_t{0x00}, uint16_t{0x23}, uint16_t{0x1E}, uint16_t{0xE021}})
        EXPECT_FALSE(run_hotkey(other)) << other;
}

TEST_F(KeyMachineTest, RightAltPauseAndNumLock) {
    EXPECT_EQ(sent({press(kRightAlt), release(kRightAlt)}), (std::vector<KeySend>{{0xE038, true}, {0xE038, false}}));
    EXPECT_EQ(mods.load(), 0);

    const KeyOutcome pause = press(kPause);
    EXPECT_FALSE(pause.swallowed);
    EXPECT_FALSE(pause.send);
    EXPECT_FALSE(release(kPause).swallowed);

    EXPECT_EQ(sent({press(kNumLock), release(kNumLock)}), (std::vector<KeySend>{{0x45, true}, {0x45, false}}));
    EXPECT_EQ(machine.tracked_mods(), 0);

    // A key with no scan code goes to the local desktop.
    EXPECT_FALSE(press(240).swallowed);
}

TEST_F(KeyMachineTest, TheChordRunsTheHotkeyOnceAndSendsOnlyTheModifiers) {
    struct Case {
        const char* name;
        std::vector<uint32_t> modifiers;
        bool hotkey;
    } cases[] = {
        {"left keys", {kLeftCtrl, kLeftAlt, kLeftShift}, true},
        {"mixed sides", {kLeftCtrl, kRightAlt, kRightShift}, true},
        {"right keys", {kRightCtrl, kRightAlt, kRightShift}, true},
        {"no shift", {kLeftCtrl, kLeftAlt}, false},
        {"no ctrl", {kLeftAlt, kLeftShift}, false},
        {"no alt", {kRightCtrl, kRightShift}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<KeySend> keys;
        for (uint32_t m : c.modifiers) {
            const KeyOutcome o = press(m);
            ASSERT_TRUE(o.send);
            keys.push_back(*o.send);
        }
        const KeyOutcome down = press(kF);
        const KeyOutcome up = release(kF);
        EXPECT_TRUE(down.swallowed);
        EXPECT_TRUE(up.swallowed);
        if (c.hotkey) {
            EXPECT_EQ(down.hotkey, uint16_t{0x21});
            EXPECT_FALSE(down.send);
            EXPECT_FALSE(up.send);
            EXPECT_FALSE(up.hotkey);
        } else {
            // Ctrl+Alt+F without Shift is three ordinary keys.
            EXPECT_FALSE(down.hotkey);
            EXPECT_EQ(down.send, (KeySend{0x21, true}));
            EXPECT_EQ(up.send, (KeySend{0x21, false}));
        }
        EXPECT_EQ(keys.size(), c.modifiers.size());
        for (uint32_t m : c.modifiers) release(m);
        EXPECT_EQ(mods.load(), 0);
        EXPECT_EQ(machine.tracked_mods(), 0);
        EXPECT_TRUE(machine.swallowed_hotkeys().empty());
    }
}

TEST_F(KeyMachineTest, AHeldHotkeyActsOnceAndLeavesNoStuckKey) {
    press(kLeftCtrl);
    press(kLeftAlt);
    press(kLeftShift);
    EXPECT_EQ(press(kF).hotkey, uint16_t{0x21});
    for (int i = 0; i < 5; ++i) {
        const KeyOutcome o = repeat(kF);
        EXPECT_TRUE(o.swallowed);
        EXPECT_FALSE(o.hotkey) << "a repeat runs no command";
        EXPECT_FALSE(o.send);
    }
    EXPECT_EQ(machine.swallowed_hotkeys(), (std::vector<uint16_t>{0x21}));
    // The modifiers go first while F still repeats: the key stays away from the host.
    release(kLeftShift);
    EXPECT_FALSE(repeat(kF).send);
    release(kLeftCtrl);
    release(kLeftAlt);
    EXPECT_FALSE(release(kF).send);
    EXPECT_TRUE(machine.swallowed_hotkeys().empty());

    // "f f": both presses reach the host with their releases.
    EXPECT_EQ(sent({press(kF), release(kF), press(kF), release(kF)}),
              (std::vector<KeySend>{{0x21, true}, {0x21, false}, {0x21, true}, {0x21, false}}));
}

TEST_F(KeyMachineTest, PassesWhileTheMenuIsOpenMinimisedOrInactive) {
    const KeyWindowState passing[] = {
        {true, false, true, true},
        {true, true, false, true},
        {false, false, false, true},
    };
    for (const KeyWindowState& state : passing) {
        const KeyOutcome o = press(kLeftCtrl, state);
        EXPECT_FALSE(o.swallowed);
        EXPECT_FALSE(o.send);
        // The physical modifiers are followed all the same.
        EXPECT_EQ(mods.load(), kModLeftCtrl);
        EXPECT_FALSE(press(kE, state).swallowed);
        EXPECT_FALSE(release(kE, state).swallowed);
        EXPECT_FALSE(release(kLeftCtrl, state).swallowed);
        EXPECT_EQ(mods.load(), 0);
        EXPECT_EQ(machine.tracked_mods(), 0);
    }
}

TEST_F(KeyMachineTest, WithoutASessionKeysAreSwallowedAndLost) {
    const KeyWindowState connecting{true, false, false, false};
    for (uint32_t key : {kE, kLeftCtrl, kRightAlt}) {
        const KeyOutcome down = press(key, connecting);
        EXPECT_TRUE(down.swallowed);
        EXPECT_FALSE(down.send);
        EXPECT_TRUE(release(key, connecting).swallowed);
    }
}

TEST_F(KeyMachineTest, DiagnosticLinesForEAndMOnlyFortyInAll) {
    press(kLeftCtrl);
    const KeyOutcome e = machine.on_key({kE + 8, false, false, 0x65}, kActive);
    ASSERT_TRUE(e.diag);
    EXPECT_EQ(*e.diag, "key diag: sc=0x12 vk=0x65 up=false flags=0x0 tracked_mods=1 input=true");
    const KeyOutcome m = machine.on_key({kM + 8, true, false, 0x6d}, {true, false, false, false});
    ASSERT_TRUE(m.diag);
    EXPECT_EQ(*m.diag, "key diag: sc=0x32 vk=0x6d up=true flags=0x80 tracked_mods=1 input=false");
    EXPECT_FALSE(press(kF).diag);
    EXPECT_FALSE(press(kRightAlt).diag);

    int lines = 2;
    for (int i = 0; i < 50; ++i) {
        if (press(kE).diag) ++lines;
    }
    EXPECT_EQ(lines, 40);
}

TEST_F(KeyMachineTest, FocusLossForgetsTheWindowsKeyState) {
    press(kLeftCtrl);
    press(kLeftAlt);
    press(kLeftShift);
    press(kM);
    EXPECT_EQ(machine.swallowed_hotkeys().size(), 1u);
    EXPECT_NE(machine.tracked_mods(), 0);
    EXPECT_TRUE(machine.on_focus_lost(true));
    EXPECT_TRUE(machine.swallowed_hotkeys().empty());
    EXPECT_EQ(machine.tracked_mods(), 0);
    // The physical modifiers stay until the next snapshot.
    EXPECT_EQ(mods.load(), kModLeftCtrl | kModLeftAlt | kModLeftShift);
    EXPECT_FALSE(machine.on_focus_lost(false));
    // M's release after the loss reaches the host (release_all_keys sent it already; the host ignores it).
    EXPECT_EQ(release(kM).send, (KeySend{0x32, false}));
}
