#include <thread>

#include <gtest/gtest.h>

#include "host/input.h"
#include "platform/fake/fake_input_sink.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/x11_test_desktop.h"

namespace vesko {
namespace {

using testing::FakeInputSink;
using Batches = std::vector<std::vector<InputEvent>>;

HostDisplay rect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    HostDisplay d;
    d.left = left;
    d.top = top;
    d.right = right;
    d.bottom = bottom;
    return d;
}

InputEvent key(uint8_t code, bool down) { return InputEvent::key(code, down); }
InputEvent button(uint8_t number, bool down) { return InputEvent::button(number, down); }
InputEvent motion(int32_t x, int32_t y) { return InputEvent::motion(x, y); }

// A keymap in which every name the injector asks for has a code of its own.
class InjectorWithFakeSink : public ::testing::Test {
protected:
    FakeInputSink::Keymap keymap() {
        return {{"AC01", 38}, {"NMLK", 77}, {"PAUS", 127}, {"RCTL", 105}, {"KPEN", 104}, {"DELE", 119}};
    }
    std::shared_ptr<FakeInputSink> sink_ = std::make_shared<FakeInputSink>(keymap());
    InputInjector injector_{rect(1920, 0, 3840, 1080), sink_};
};

TEST_F(InjectorWithFakeSink, AbsolutePositionsAcrossTheDisplay) {
    struct Case {
        HostDisplay display;
        uint16_t x, y;
        int32_t px, py;
    };
    const Case cases[] = {
        {rect(1920, 0, 3840, 1080), 0, 0, 1920, 0},         {rect(1920, 0, 3840, 1080), 32768, 32768, 2880, 540},
        {rect(0, 0, 2560, 1440), 65535, 65535, 2559, 1439},  // the last pixel, never the right edge
        {rect(-1920, -1080, 0, 0), 0, 65535, -1920, -1},    {rect(-1920, -1080, 0, 0), 16384, 16384, -1440, -810},
        {rect(100, 100, 100, 100), 65535, 65535, 100, 100},
    };
    for (const Case& c : cases) {
        auto sink = std::make_shared<FakeInputSink>();
        InputInjector injector(c.display, sink);
        injector.inject_absolute_move(c.x, c.y);
        EXPECT_EQ(sink->batches(), (Batches{{motion(c.px, c.py)}})) << c.x << "," << c.y;
    }
}

TEST_F(InjectorWithFakeSink, ButtonWithItsMoveIsOneBatch) {
    injector_.inject_button(0, true, false, 0, 0);
    injector_.inject_button(0, false, true, 999, 999);
    EXPECT_EQ(sink_->batches(), (Batches{{motion(1920, 0), button(1, true)}, {button(1, false)}}));
}

TEST_F(InjectorWithFakeSink, ButtonNumbers) {
    const uint8_t x_buttons[] = {1, 3, 2, 8, 9};
    for (uint8_t b = 0; b < 5; ++b) injector_.inject_button(b, true, true, 0, 0);
    injector_.inject_button(5, true, true, 0, 0);
    injector_.inject_button(7, false, false, 0, 0);
    const auto batches = sink_->batches();
    ASSERT_EQ(batches.size(), 5u);  // buttons above 4 change nothing
    for (size_t b = 0; b < 5; ++b) EXPECT_EQ(batches[b], (std::vector{button(x_buttons[b], true)})) << b;
}

TEST_F(InjectorWithFakeSink, ReleaseAllLetsGoOfEverythingOnce) {
    injector_.inject_key(0x1E, true);    // A
    injector_.inject_key(0xE01D, true);  // right Ctrl
    injector_.inject_key(0xE053, true);  // Delete
    injector_.inject_key(0xE053, false);
    injector_.inject_key(0x45, true);    // Num Lock
    injector_.inject_key(0xE11D, true);  // Pause
    injector_.inject_button(4, true, true, 0, 0);
    injector_.inject_button(1, true, true, 0, 0);
    injector_.inject_button(0, true, true, 0, 0);
    injector_.inject_button(0, false, true, 0, 0);
    const size_t before = sink_->batches().size();

    injector_.release_held_keys();
    injector_.release_held_keys();  // nothing is held any more
    const auto batches = sink_->batches();
    ASSERT_EQ(batches.size(), before + 1);
    // Keys in the held set's order (ascending codes), then right before X2.
    EXPECT_EQ(batches.back(), (std::vector{key(38, false), key(77, false), key(105, false), key(127, false),
                                           button(3, false), button(9, false)}));
}

TEST_F(InjectorWithFakeSink, RepeatedDownIsInjectedAgain) {
    injector_.inject_key(0x1E, true);
    injector_.inject_key(0x1E, true);
    injector_.release_held_keys();
    EXPECT_EQ(sink_->batches(), (Batches{{key(38, true)}, {key(38, true)}, {key(38, false)}}));
}

TEST_F(InjectorWithFakeSink, UnknownKeysInjectNothingButAreStillReleased) {
    injector_.inject_key(0x1F, true);    // S: not in this keymap
    injector_.inject_key(0x00FF, true);  // no key at all
    injector_.inject_key(0xE1FF, true);  // an E1 code other than Pause
    EXPECT_TRUE(sink_->batches().empty());
    injector_.release_held_keys();
    EXPECT_TRUE(sink_->batches().empty());
}

TEST_F(InjectorWithFakeSink, WheelNotchesAndRemainders) {
    struct Step {
        int16_t horizontal, vertical;
        std::vector<InputEvent> events;
    };
    const std::vector<Step> steps = {
        {0, 0, {}},
        {120, -120, {button(5, true), button(5, false), button(7, true), button(7, false)}},  // vertical first
        {0, 60, {}},
        {0, 60, {button(4, true), button(4, false)}},
        {0, 250, {button(4, true), button(4, false), button(4, true), button(4, false)}},  // 10 left over
        {0, -40, {}},                                                                      // -30 left over
        {0, -90, {button(5, true), button(5, false)}},
        {-119, 0, {}},
        {-1, 0, {button(6, true), button(6, false)}},
    };
    size_t expected_batches = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        injector_.inject_wheel(steps[i].horizontal, steps[i].vertical);
        const auto batches = sink_->batches();
        if (steps[i].events.empty()) {
            EXPECT_EQ(batches.size(), expected_batches) << "step " << i << " injects nothing";
            continue;
        }
        ASSERT_EQ(batches.size(), ++expected_batches) << "step " << i;
        EXPECT_EQ(batches.back(), steps[i].events) << "step " << i;
    }
}

TEST_F(InjectorWithFakeSink, FullWheelRangeStaysBounded) {
    injector_.inject_wheel(INT16_MIN, INT16_MAX);
    const auto batches = sink_->batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].size(), (32767 / 120 + 32768 / 120) * 2u);
}

TEST_F(InjectorWithFakeSink, RelativeMove) {
    injector_.inject_relative_move(-32768, 7);
    EXPECT_EQ(sink_->batches(), (Batches{{InputEvent::relative_motion(-32768, 7)}}));
}

TEST(InjectorKeymap, WithoutAKeymapKeyCodesFollowTheEvdevLayout) {
    auto sink = std::make_shared<FakeInputSink>(std::nullopt);
    InputInjector injector(rect(0, 0, 100, 100), sink);
    injector.inject_key(0x1E, true);
    injector.inject_key(0xE048, true);
    injector.inject_key(0xE11D, true);
    EXPECT_EQ(sink->batches(), (Batches{{key(38, true)}, {key(111, true)}, {key(127, true)}}));
}

TEST(InjectorKeymap, AFailingSinkChangesNothingForTheCaller) {
    auto sink = std::make_shared<FakeInputSink>(FakeInputSink::Keymap{{"AC01", 38}});
    sink->set_failure(Error("X connection failed: socket, pipe or stream error"));
    InputInjector injector(rect(0, 0, 100, 100), sink);
    injector.inject_key(0x1E, true);
    injector.release_held_keys();
    EXPECT_EQ(sink->batches(), (Batches{{key(38, true)}, {key(38, false)}}));
}

TEST(InjectorThreads, ConcurrentInputEndsWithNothingHeld) {
    auto sink = std::make_shared<FakeInputSink>(FakeInputSink::Keymap{{"AC01", 38}});
    InputInjector injector(rect(0, 0, 1920, 1080), sink);
    std::thread presser([&] {
        for (int i = 0; i < 500; ++i) {
            injector.inject_key(0x1E, true);
            injector.inject_button(0, true, false, 100, 100);
        }
    });
    std::thread mover([&] {
        for (int i = 0; i < 500; ++i) injector.inject_absolute_move(static_cast<uint16_t>(i), 0);
    });
    for (int i = 0; i < 200; ++i) injector.release_held_keys();
    presser.join();
    mover.join();
    injector.release_held_keys();
    // Whatever the interleaving, the last word on the key and the button is an up.
    const auto batches = sink->batches();
    std::optional<bool> key_down, button_down;
    for (const auto& batch : batches) {
        for (const InputEvent& e : batch) {
            if (e.kind == InputEvent::Kind::Key) key_down = e.down;
            if (e.kind == InputEvent::Kind::Button) button_down = e.down;
        }
    }
    EXPECT_EQ(key_down, std::optional(false));
    EXPECT_EQ(button_down, std::optional(false));
}

// The injector on a real X server, read back from the server.
class InjectorOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = testing::XvfbServer::start(3840, 1080);
        ASSERT_TRUE(x) << fmt::format("{:#}", x.error());
        server_.emplace(std::move(*x));
        auto observer = testing::XObserver::open(server_->display());
        ASSERT_TRUE(observer) << fmt::format("{:#}", observer.error());
        observer_.emplace(std::move(*observer));
    }
    std::shared_ptr<InputInjector> open(const HostDisplay& display) {
        auto injector = InputInjector::open(display, server_->display());
        EXPECT_TRUE(injector) << fmt::format("{:#}", injector.error());
        return injector ? *injector : nullptr;
    }

    std::optional<testing::XvfbServer> server_;
    std::optional<testing::XObserver> observer_;
};

TEST_F(InjectorOnXvfb, ScanCodesReachTheServerAsTheirKeys) {
    auto injector = open(rect(0, 0, 3840, 1080));
    ASSERT_TRUE(injector);
    struct Case {
        uint16_t scan_code;
        uint8_t keycode;  // in the server's (evdev) keymap
        const char* what;
    };
    const Case cases[] = {
        {0x01, 9, "Escape"},         {0x1E, 38, "A"},           {0x1C, 36, "Return"},
        {0x2A, 50, "left Shift"},    {0x39, 65, "Space"},       {0x29, 49, "grave"},
        {0x45, 77, "Num Lock"},      {0x47, 79, "keypad 7"},    {0x57, 95, "F11"},
        {0x56, 94, "less/greater"},  {0x64, 191, "F13"},        {0xE01C, 104, "keypad Enter"},
        {0xE01D, 105, "right Ctrl"}, {0xE035, 106, "keypad /"}, {0xE037, 107, "Print Screen"},
        {0xE038, 108, "right Alt"},  {0xE047, 110, "Home"},     {0xE048, 111, "Up"},
        {0xE04B, 113, "Left"},       {0xE04D, 114, "Right"},    {0xE050, 116, "Down"},
        {0xE052, 118, "Insert"},     {0xE053, 119, "Delete"},   {0xE05B, 133, "left Super"},
        {0xE05D, 135, "Menu"},       {0xE020, 121, "Mute"},     {0xE030, 123, "Volume Up"},
        {0xE022, 172, "Play/Pause"}, {0xE11D, 127, "Pause"},
    };
    for (const Case& c : cases) {
        injector->inject_key(c.scan_code, true);
        EXPECT_TRUE(observer_->wait_key(c.keycode, true)) << c.what;
        injector->inject_key(c.scan_code, false);
        EXPECT_TRUE(observer_->wait_key(c.keycode, false)) << c.what;
    }
}

// Records instead of injecting, with the key codes of a real desktop's keymap.
class RecordingSink final : public InputSink {
public:
    explicit RecordingSink(std::unique_ptr<InputSink> real) : real_(std::move(real)) {}
    bool has_keymap() const override { return real_->has_keymap(); }
    uint8_t keycode_for_name(std::string_view name) const override { return real_->keycode_for_name(name); }
    Status inject(std::span<const InputEvent> events) override {
        events_.insert(events_.end(), events.begin(), events.end());
        return {};
    }
    std::vector<InputEvent> events_;

private:
    std::unique_ptr<InputSink> real_;
};

TEST_F(InjectorOnXvfb, KeyNamesAndTheEvdevFallbackAgreeForEveryScanCode) {
    // Xvfb's keymap uses the evdev key codes, so the two ways of finding a key must give the
    // same code for every scan code the injector knows.
    auto real = open_input_sink(server_->display());
    ASSERT_TRUE(real) << fmt::format("{:#}", real.error());
    auto by_name = std::make_shared<RecordingSink>(std::move(*real));
    auto by_evdev = std::make_shared<RecordingSink>(std::make_unique<FakeInputSink>(std::nullopt));
    InputInjector named(rect(0, 0, 10, 10), by_name);
    InputInjector evdev(rect(0, 0, 10, 10), by_evdev);
    std::vector<uint16_t> codes;
    for (uint16_t c = 0; c < 0x100; ++c) codes.push_back(c);
    for (uint16_t c = 0xE000; c < 0xE100; ++c) codes.push_back(c);
    codes.push_back(0xE11D);
    size_t known = 0;
    for (const uint16_t code : codes) {
        const size_t before = by_evdev->events_.size();
        named.inject_key(code, true);
        evdev.inject_key(code, true);
        if (by_evdev->events_.size() == before) continue;
        ++known;
        ASSERT_EQ(by_name->events_.size(), by_evdev->events_.size()) << fmt::format("{:#06x}", code);
        EXPECT_EQ(by_name->events_.back(), by_evdev->events_.back()) << fmt::format("{:#06x}", code);
    }
    EXPECT_GT(known, 130u);
}

TEST_F(InjectorOnXvfb, ReleaseAllLiftsHeldKeysOnTheServer) {
    auto injector = open(rect(0, 0, 3840, 1080));
    ASSERT_TRUE(injector);
    injector->inject_key(0x1D, true);    // left Ctrl
    injector->inject_key(0xE038, true);  // right Alt
    ASSERT_TRUE(observer_->wait_key(37, true));
    ASSERT_TRUE(observer_->wait_key(108, true));
    injector->release_held_keys();
    EXPECT_TRUE(observer_->wait_key(37, false));
    EXPECT_TRUE(observer_->wait_key(108, false));
}

TEST_F(InjectorOnXvfb, PointerLandsOnTheSessionDisplay) {
    // The right half of a two-monitor desktop.
    auto injector = open(rect(1920, 0, 3840, 1080));
    ASSERT_TRUE(injector);
    using P = testing::XObserver::Point;
    injector->inject_absolute_move(0, 0);
    EXPECT_EQ(observer_->wait_pointer({1920, 0}), (P{1920, 0}));
    injector->inject_absolute_move(65535, 65535);
    EXPECT_EQ(observer_->wait_pointer({3839, 1079}), (P{3839, 1079}));
    injector->inject_absolute_move(32768, 16384);
    EXPECT_EQ(observer_->wait_pointer({2880, 270}), (P{2880, 270}));
    injector->inject_relative_move(-100, 30);
    EXPECT_EQ(observer_->wait_pointer({2780, 300}), (P{2780, 300}));
}

TEST_F(InjectorOnXvfb, ButtonsAndWheelArriveAsButtonEvents) {
    auto injector = open(rect(1920, 0, 3840, 1080));
    ASSERT_TRUE(injector);
    ASSERT_TRUE(observer_->watch_buttons());
    injector->inject_button(0, true, false, 32768, 32768);  // left down at (2880, 540)
    injector->inject_button(0, false, true, 0, 0);          // up where the pointer is
    injector->inject_button(1, true, true, 0, 0);
    injector->inject_button(1, false, true, 0, 0);
    injector->inject_button(2, true, true, 0, 0);
    injector->inject_button(3, true, true, 0, 0);
    injector->inject_button(4, true, true, 0, 0);
    injector->inject_wheel(0, 60);     // half a notch: nothing yet
    injector->inject_wheel(-120, 60);  // the vertical notch completes, then one to the left
    injector->release_held_keys();     // middle, X1 and X2 are still down

    using B = testing::ButtonRecord;
    const std::vector<B> want = {
        {1, true, 2880, 540},  {1, false, 2880, 540}, {3, true, 2880, 540},  {3, false, 2880, 540},
        {2, true, 2880, 540},  {8, true, 2880, 540},  {9, true, 2880, 540},  {4, true, 2880, 540},
        {4, false, 2880, 540}, {6, true, 2880, 540},  {6, false, 2880, 540}, {2, false, 2880, 540},
        {8, false, 2880, 540}, {9, false, 2880, 540},
    };
    EXPECT_EQ(observer_->buttons(want.size()), want);
}

}  // namespace
}  // namespace vesko
