#include <gtest/gtest.h>

#include "platform/input_sink.h"
#include "platform/testing/test_servers.h"
#include "platform/testing/x11_test_desktop.h"

namespace vesko {
namespace {

using testing::ButtonRecord;
using testing::XObserver;

class XTestInput : public ::testing::Test {
protected:
    void SetUp() override {
        auto x = testing::XvfbServer::start(1920, 1080);
        ASSERT_TRUE(x) << fmt::format("{:#}", x.error());
        server_.emplace(std::move(*x));
        auto sink = open_input_sink(server_->display());
        ASSERT_TRUE(sink) << fmt::format("{:#}", sink.error());
        sink_ = std::move(*sink);
        auto observer = XObserver::open(server_->display());
        ASSERT_TRUE(observer) << fmt::format("{:#}", observer.error());
        observer_.emplace(std::move(*observer));
    }
    void inject(std::initializer_list<InputEvent> events) {
        auto ok = sink_->inject(std::span(events.begin(), events.size()));
        ASSERT_TRUE(ok) << fmt::format("{:#}", ok.error());
    }

    std::optional<testing::XvfbServer> server_;
    std::unique_ptr<InputSink> sink_;
    std::optional<XObserver> observer_;
};

TEST_F(XTestInput, KeymapNamesGiveTheServersKeyCodes) {
    ASSERT_TRUE(sink_->has_keymap());
    // Xvfb compiles the evdev key codes: X key code = Linux input code + 8.
    EXPECT_EQ(sink_->keycode_for_name("AC01"), 38);
    EXPECT_EQ(sink_->keycode_for_name("RTRN"), 36);
    EXPECT_EQ(sink_->keycode_for_name("KPEN"), 104);
    EXPECT_EQ(sink_->keycode_for_name("MENU"), 135);  // an alias of COMP
    EXPECT_EQ(sink_->keycode_for_name("NOPE"), 0);
    EXPECT_EQ(sink_->keycode_for_name(""), 0);
}

TEST_F(XTestInput, KeysGoDownAndUp) {
    inject({InputEvent::key(38, true), InputEvent::key(50, true)});
    EXPECT_TRUE(observer_->wait_key(38, true));
    EXPECT_TRUE(observer_->wait_key(50, true));
    inject({InputEvent::key(38, false)});
    EXPECT_TRUE(observer_->wait_key(38, false));
    EXPECT_TRUE(observer_->key_down(50));
    inject({InputEvent::key(50, false)});
    EXPECT_TRUE(observer_->wait_key(50, false));
}

TEST_F(XTestInput, AbsoluteAndRelativeMotion) {
    inject({InputEvent::motion(300, 200)});
    EXPECT_EQ(observer_->wait_pointer({300, 200}), (XObserver::Point{300, 200}));
    inject({InputEvent::relative_motion(-50, 25)});
    EXPECT_EQ(observer_->wait_pointer({250, 225}), (XObserver::Point{250, 225}));
    // Far outside the screen, beyond 16 bits: the server keeps the pointer on its edge.
    inject({InputEvent::motion(100000, -100000)});
    EXPECT_EQ(observer_->wait_pointer({1919, 0}), (XObserver::Point{1919, 0}));
}

TEST_F(XTestInput, ButtonsIncludingTheSideButtons) {
    ASSERT_TRUE(observer_->watch_buttons());
    inject({InputEvent::motion(10, 20), InputEvent::button(1, true), InputEvent::button(1, false)});
    inject({InputEvent::button(8, true), InputEvent::button(8, false), InputEvent::button(9, true),
            InputEvent::button(9, false)});
    const std::vector<ButtonRecord> want = {{1, true, 10, 20},  {1, false, 10, 20}, {8, true, 10, 20},
                                            {8, false, 10, 20}, {9, true, 10, 20},  {9, false, 10, 20}};
    EXPECT_EQ(observer_->buttons(want.size()), want);
}

TEST_F(XTestInput, RefusedInputIsDroppedWithoutAnError) {
    // Key code 3 does not exist (X key codes start at 8); the server answers with an error
    // that must neither fail the batch nor break the connection.
    inject({InputEvent::key(3, true), InputEvent::key(38, true)});
    EXPECT_TRUE(observer_->wait_key(38, true));
    inject({InputEvent::key(38, false)});
    EXPECT_TRUE(observer_->wait_key(38, false));
}

TEST(XTestInputNoServer, UnreachableDisplayIsAnError) {
    auto sink = open_input_sink(":none");
    ASSERT_FALSE(sink);
    EXPECT_TRUE(sink.error().contains("X connection failed"));
}

TEST(XTestInputServerGone, InjectReportsTheLostConnection) {
    std::unique_ptr<InputSink> sink;
    {
        auto x = testing::XvfbServer::start(640, 480);
        ASSERT_TRUE(x) << fmt::format("{:#}", x.error());
        auto opened = open_input_sink(x->display());
        ASSERT_TRUE(opened) << fmt::format("{:#}", opened.error());
        sink = std::move(*opened);
    }
    // The server is gone; a few batches later the connection notices.
    Status last;
    for (int i = 0; i < 50 && last; ++i) {
        const InputEvent e = InputEvent::motion(i, i);
        last = sink->inject({&e, 1});
    }
    ASSERT_FALSE(last);
    EXPECT_TRUE(last.error().contains("X connection failed"));
}

}  // namespace
}  // namespace vesko
