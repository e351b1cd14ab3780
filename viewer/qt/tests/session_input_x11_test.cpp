// The session window's input against the real host, each on its own Xvfb display:
// keys and pointer injected with XTest on the viewer's display reach the host's
// display, the hotkeys stay with the viewer, game mode sends relative motion while
// the local pointer stays in the video window, clipboard texts go both ways without
// coming back, the host's cursor shows on the video window, and a second viewer
// closes the window with the host's reason.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>

#include <xcb/xtest.h>

#include <QImage>
#include <QMenu>
#include <QPainter>

#include "core/tests/support/scripted_host.h"
#include "core/viewer/viewer_session.h"
#include "platform/testing/x11_test_desktop.h"
#include "platform/testing/x11_test_selection.h"
#include "viewer/qt/session_input.h"
#include "viewer/qt/session_window.h"
#include "viewer/qt/tests/session_x11_fixture.h"
#include "viewer/qt/viewer_app.h"
#include "viewer/session/view_commands.h"
#include "viewer/session/watchdog.h"

using namespace session_x11;
using vesko::testing::KeyRecord;
using vesko::testing::shown_cursor;
using vesko::testing::ShownCursor;

namespace {

// X keycodes (evdev + 8) of the keys the tests type.
constexpr uint8_t kKeyA = 38, kKeyB = 56, kKeyF = 41, kKeyG = 42;
constexpr uint8_t kCtrlL = 37, kAltL = 64, kShiftL = 50;
// The "watch" glyph of the X cursor font.
constexpr uint16_t kWatchGlyph = 150;

struct RootRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// A user at the viewer's keyboard and mouse: XTest through a connection of its own.
class FakeUser {
public:
    explicit FakeUser(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~FakeUser() { xcb_disconnect(c_); }
    FakeUser(const FakeUser&) = delete;
    FakeUser& operator=(const FakeUser&) = delete;

    void key(uint8_t keycode, bool down) { fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, 0, 0); }
    void tap(uint8_t keycode) {
        key(keycode, true);
        key(keycode, false);
    }
    // Ctrl, Alt and Shift of the hotkeys: pressed in that order, released the other way.
    void hotkey_modifiers(bool down) {
        if (down) {
            key(kCtrlL, true);
            key(kAltL, true);
            key(kShiftL, true);
        } else {
            key(kShiftL, false);
            key(kAltL, false);
            key(kCtrlL, false);
        }
    }
    // Ctrl+Alt+Shift+keycode, as a user types it.
    void hotkey(uint8_t keycode) {
        hotkey_modifiers(true);
        tap(keycode);
        hotkey_modifiers(false);
    }
    void button(uint8_t button, bool down) { fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, 0, 0); }
    void move_to(int x, int y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
    void move_by(int dx, int dy) { fake(XCB_MOTION_NOTIFY, 1, dx, dy); }
    std::pair<int, int> pointer() {
        auto* reply = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
        std::pair<int, int> at{reply->root_x, reply->root_y};
        free(reply);
        return at;
    }
    // The window's area in root coordinates.
    RootRect rect_of(xcb_window_t window) {
        RootRect r;
        auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr);
        auto* t = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr);
        if (g != nullptr && t != nullptr) r = {t->dst_x, t->dst_y, g->width, g->height};
        free(g);
        free(t);
        return r;
    }

private:
    void fake(uint8_t type, uint8_t detail, int x, int y) {
        xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY && detail == 0 ? root_ : 0,
                            static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // the server has it
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

void save_cursor(const ShownCursor& cursor, const std::string& name) {
    QImage image(cursor.width, cursor.height, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < cursor.height; ++y) {
        for (int x = 0; x < cursor.width; ++x) {
            image.setPixel(x, y, cursor.argb[static_cast<size_t>(y * cursor.width + x)]);
        }
    }
    // Four times larger on a grey ground, to be looked at.
    QImage shown(cursor.width * 4, cursor.height * 4, QImage::Format_ARGB32);
    shown.fill(QColor(128, 128, 128));
    QPainter painter(&shown);
    painter.drawImage(shown.rect(), image);
    painter.end();
    EXPECT_TRUE(shown.save(QString::fromStdString((screenshot_dir() / name).string()), "PNG"));
}

// paste_selection from another thread, while this (the GUI) thread serves our own clipboard.
std::optional<std::string> paste_while_pumping(const std::string& display) {
    auto pasted = std::async(std::launch::async, [display] { return vesko::testing::paste_selection(display); });
    pump_until([&] { return pasted.wait_for(0ms) == std::future_status::ready; }, 10s);
    auto result = pasted.get();
    if (!result) return std::nullopt;
    return result->data;
}

class SessionInputX11 : public SessionX11Test {
protected:
    using Point = vesko::testing::XObserver::Point;

    void SetUp() override {
        SessionX11Test::SetUp();
        auto observer = vesko::testing::XObserver::open(host_->display());
        ASSERT_TRUE(observer) << observer.error().full();
        host_input_.emplace(std::move(*observer));
        ASSERT_TRUE(host_input_->watch_keys(kWatchGlyph));
        user_.emplace(viewer_display->display());
    }
    void TearDown() override {
        if (run_) {
            run_->handles.stop->store(true);
            pump_until([&] { return run_->done.load(); }, 10s);
            run_->thread.join();
        }
        user_.reset();
        host_input_.reset();
        SessionX11Test::TearDown();
    }

    // A session whose view is attached, active and holds the keyboard.
    vesko::SessionWidget* start_active(vesko::SessionParams p) {
        run_ = start_session(std::move(p));
        vesko::SessionWidget* view = attached_view();
        if (view == nullptr) return nullptr;
        view->activateWindow();
        pump_until([&] { return view->input()->active() && view->input()->keyboard_grabbed(); }, 5s);
        return view->input()->active() ? view : nullptr;
    }
    RootRect video_rect() {
        auto video = viewable_window(viewer_display->display(), "vesko.video");
        if (!video) {
            for (const auto& w : find_windows(viewer_display->display(), "vesko.video")) video = w;
        }
        return video ? user_->rect_of(video->id) : RootRect{};
    }
    // What read(count) gives once it gives at least count events, or after 5 s.
    template <class Read>
    static auto at_least(size_t count, Read read) {
        decltype(read(count)) got;
        pump_until(
            [&] {
                got = read(count);
                return got.size() >= count;
            },
            5s);
        return got;
    }
    // Key events the host display got, waiting for at least count.
    std::vector<KeyRecord> host_keys(size_t count) {
        return at_least(count, [this](size_t n) { return host_input_->keys(n, 0ms); });
    }
    // Button events the host display got, waiting for at least count.
    std::vector<vesko::testing::ButtonRecord> host_buttons(size_t count) {
        return at_least(count, [this](size_t n) { return host_input_->buttons(n, 0ms); });
    }
    // The host's pointer, waiting up to 5 s for it to satisfy done.
    Point host_pointer_when(const std::function<bool(Point)>& done) {
        Point at;
        pump_until(
            [&] {
                at = host_input_->pointer();
                return done(at);
            },
            5s);
        return at;
    }
    // The host's pointer, waiting up to 5 s for it to reach want.
    Point host_pointer_at(Point want) {
        return host_pointer_when([want](Point at) { return at == want; });
    }
    // The cursor the viewer's display shows, waiting up to 10 s for one that satisfies done.
    std::optional<ShownCursor> viewer_cursor_when(const std::function<bool(const ShownCursor&)>& done) {
        std::optional<ShownCursor> shown;
        pump_until(
            [&] {
                shown = shown_cursor(viewer_display->display());
                return shown && done(*shown);
            },
            10s);
        return shown;
    }

    std::unique_ptr<Running> run_;
    std::optional<vesko::testing::XObserver> host_input_;
    std::optional<FakeUser> user_;
};

TEST_F(SessionInputX11, KeysReachTheHostAndTheChordRunsItsHotkeyOnceWithoutTheLetter) {
    vesko::SessionWidget* view = start_active(params());
    ASSERT_NE(view, nullptr) << client_log();

    user_->tap(kKeyA);
    user_->tap(kKeyB);
    EXPECT_EQ(host_keys(4), (std::vector<KeyRecord>{{kKeyA, true}, {kKeyA, false}, {kKeyB, true}, {kKeyB, false}}));

    // Ctrl+Alt+Shift+F, F held long enough for the server's key repeat: the modifiers
    // reach the host, F does not, and the hotkey runs once.
    user_->hotkey_modifiers(true);
    user_->key(kKeyF, true);
    pump_until([] { return false; }, 1200ms);
    user_->key(kKeyF, false);
    user_->hotkey_modifiers(false);
    // Then a plain f goes to the host, down and up.
    user_->tap(kKeyF);
    const std::vector<KeyRecord> expected = {{kKeyA, true},  {kKeyA, false},  {kKeyB, true},   {kKeyB, false},
                                             {kCtrlL, true}, {kAltL, true},   {kShiftL, true}, {kShiftL, false},
                                             {kAltL, false}, {kCtrlL, false}, {kKeyF, true},   {kKeyF, false}};
    EXPECT_EQ(host_keys(expected.size()), expected);
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(host_input_->keys(expected.size() + 1, 0ms), expected);  // and nothing more
    EXPECT_EQ(view->input()->hotkeys_run(), 1u);

    // A focus loss takes the grab back; keys typed then stay on this display.
    view->clearFocus();
    QWidget other;
    other.setGeometry(0, 0, 100, 100);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(pump_until([&] { return !view->input()->active(); }, 5s));
    EXPECT_FALSE(view->input()->keyboard_grabbed());
    user_->tap(kKeyA);
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(host_input_->keys(expected.size() + 1, 0ms).size(), expected.size());
}

TEST_F(SessionInputX11, ModifiersHeldBeforeTheFocusCameCountForTheChord) {
    QWidget other;
    other.setGeometry(0, 0, 100, 100);
    other.show();
    run_ = start_session(params());
    vesko::SessionWidget* view = attached_view();
    ASSERT_NE(view, nullptr) << client_log();
    other.activateWindow();
    ASSERT_TRUE(pump_until([&] { return QGuiApplication::focusWindow() == other.windowHandle(); }, 5s));
    user_->hotkey_modifiers(true);
    pump_until([] { return false; }, 200ms);
    view->activateWindow();
    ASSERT_TRUE(pump_until([&] { return view->input()->active() && view->input()->keyboard_grabbed(); }, 5s));
    user_->tap(kKeyG);
    user_->hotkey_modifiers(false);
    ASSERT_TRUE(pump_until([&] { return view->input()->hotkeys_run() == 1; }, 5s));
    // Nothing shows on the host: not the G, and releases of keys it never pressed change nothing.
    pump_until([] { return false; }, 300ms);
    EXPECT_TRUE(host_input_->keys(1, 0ms).empty());
}

TEST_F(SessionInputX11, PointerButtonsAndWheelMapToTheHost) {
    ASSERT_NE(start_active(params()), nullptr) << client_log();
    const RootRect video = video_rect();
    ASSERT_EQ(video.width, 1280);  // the 1280 x 720 stream at 1:1
    ASSERT_EQ(video.height, 720);

    for (const Point p : {Point{100, 200}, Point{1279, 719}, Point{0, 0}, Point{640, 360}}) {
        user_->move_to(video.x + p.x, video.y + p.y);
        EXPECT_EQ(host_pointer_at(p), p);
    }
    user_->move_to(video.x + 300, video.y + 400);
    host_pointer_at({300, 400});
    user_->button(1, true);
    user_->button(1, false);
    // The wheel: a notch away from the user, then a tilt to the right.
    user_->button(4, true);
    user_->button(4, false);
    user_->button(7, true);
    user_->button(7, false);
    EXPECT_EQ(host_buttons(6), (std::vector<vesko::testing::ButtonRecord>{{1, true, 300, 400},
                                                                          {1, false, 300, 400},
                                                                          {4, true, 300, 400},
                                                                          {4, false, 300, 400},
                                                                          {7, true, 300, 400},
                                                                          {7, false, 300, 400}}));
}

TEST_F(SessionInputX11, GameModeSendsRelativeMotionWhileTheLocalPointerStaysInTheVideo) {
    vesko::SessionWidget* view = start_active(params());
    ASSERT_NE(view, nullptr) << client_log();
    const RootRect video = video_rect();
    user_->move_to(video.x + 640, video.y + 360);
    host_pointer_at({640, 360});
    ASSERT_EQ(host_input_->pointer(), (Point{640, 360}));

    // Ctrl+Alt+Shift+G: with the cursor setting off the stream is asked for again.
    user_->hotkey(kKeyG);
    ASSERT_TRUE(pump_until([&] { return view->window()->game_mode; }, 5s));
    ASSERT_TRUE(view->window()->status);
    EXPECT_EQ(view->window()->status->text, "游戏模式：鼠标已锁定，Ctrl+Alt+Shift+G 退出");
    ASSERT_NE(attached_view(), nullptr);
    ASSERT_TRUE(pump_until([&] { return view->input()->pointer_confined(); }, 5s));
    EXPECT_EQ(view->window()->attached->generation, 2u);

    // Nothing is drawn for the pointer over the video window.
    const auto blank = shown_cursor(viewer_display->display());
    ASSERT_TRUE(blank);
    EXPECT_TRUE(std::all_of(blank->argb.begin(), blank->argb.end(), [](uint32_t px) { return (px >> 24) == 0; }));

    const Point host_before = host_input_->pointer();
    user_->move_by(40, 25);
    EXPECT_EQ(host_pointer_at({host_before.x + 40, host_before.y + 25}),
              (Point{host_before.x + 40, host_before.y + 25}));
    // Far to the left: the host's pointer reaches its edge, ours stays in the video.
    for (int i = 0; i < 10; ++i) user_->move_by(-200, 0);
    EXPECT_EQ(host_pointer_when([](Point at) { return at.x == 0; }).x, 0);
    const auto [lx, ly] = user_->pointer();
    EXPECT_TRUE(video.contains(lx, ly)) << lx << "," << ly;
    EXPECT_EQ(lx, video.x);

    // G again: the pointer is free, moves only as the user moves it and shows an arrow.
    user_->hotkey(kKeyG);
    ASSERT_TRUE(pump_until([&] { return !view->window()->game_mode; }, 5s));
    EXPECT_EQ(view->window()->status->text, "已退出游戏模式");
    EXPECT_FALSE(view->input()->pointer_confined());
    user_->move_to(5, 5);
    EXPECT_EQ(user_->pointer(), (std::pair<int, int>{5, 5}));
    EXPECT_EQ(view->input()->hotkeys_run(), 2u);
}

TEST_F(SessionInputX11, APopupMenuReleasesHeldButtonsAndGameModeHoldsThePointerAgainAfterIt) {
    vesko::SessionWidget* view = start_active(params());
    ASSERT_NE(view, nullptr) << client_log();
    const RootRect video = video_rect();
    user_->move_to(video.x + 200, video.y + 200);
    host_pointer_at({200, 200});
    user_->button(1, true);
    pump_until([&] { return host_input_->buttons(1, 0ms).size() >= 1; }, 5s);

    QMenu menu;
    menu.addAction(QStringLiteral("菜单"));
    menu.popup(QPoint(video.x + 400, video.y + 400));
    EXPECT_EQ(host_buttons(2), (std::vector<vesko::testing::ButtonRecord>{{1, true, 200, 200}, {1, false, 200, 200}}));
    menu.hide();
    user_->button(1, false);
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(host_input_->buttons(3, 0ms).size(), 2u);  // its release was sent already

    view->input()->toggle_game_mode();
    ASSERT_NE(attached_view(), nullptr);
    ASSERT_TRUE(pump_until([&] { return view->input()->pointer_confined(); }, 5s));
    menu.popup(QPoint(video.x + 400, video.y + 400));
    pump_until([&] { return menu.isVisible(); }, 5s);
    EXPECT_FALSE(view->input()->pointer_confined());
    menu.hide();
    ASSERT_TRUE(pump_until([&] { return view->input()->pointer_confined(); }, 5s));
    user_->move_by(-5000, 0);
    EXPECT_EQ(user_->pointer().first, video.x);
    EXPECT_TRUE(view->input()->keyboard_grabbed());
}

TEST_F(SessionInputX11, ClipboardTextsGoBothWaysAndDoNotComeBack) {
    ASSERT_NE(start_active(params()), nullptr) << client_log();

    auto host_copy = vesko::testing::SelectionOwner::open(host_->display());
    ASSERT_TRUE(host_copy) << host_copy.error().full();
    ASSERT_TRUE((*host_copy)->copy("from the host\nsecond line"));
    std::optional<std::string> on_viewer;
    pump_until(
        [&] {
            on_viewer = paste_while_pumping(viewer_display->display());
            return on_viewer == "from the host\nsecond line";
        },
        10s);
    EXPECT_EQ(on_viewer, "from the host\nsecond line");
    // Had the viewer sent it back, the host would have taken its clipboard.
    pump_until([] { return false; }, 1s);
    EXPECT_TRUE((*host_copy)->owns());

    auto viewer_copy = vesko::testing::SelectionOwner::open(viewer_display->display());
    ASSERT_TRUE(viewer_copy) << viewer_copy.error().full();
    ASSERT_TRUE((*viewer_copy)->copy("from the viewer\r\nsecond line"));
    std::optional<std::string> on_host;
    pump_until(
        [&] {
            auto pasted = vesko::testing::paste_selection(host_->display(), "UTF8_STRING", 500ms);
            if (pasted) on_host = pasted->data;
            return on_host == "from the viewer\nsecond line";
        },
        10s);
    EXPECT_EQ(on_host, "from the viewer\nsecond line");
    pump_until([] { return false; }, 1s);
    EXPECT_TRUE((*viewer_copy)->owns());
}

TEST_F(SessionInputX11, TheHostsCursorShowsOnTheVideoWindowAtPictureScale) {
    vesko::SessionWidget* view = start_active(params());
    ASSERT_NE(view, nullptr) << client_log();
    const RootRect video = video_rect();
    // The host's pointer goes over its recorder window, whose cursor is the watch.
    user_->move_to(video.x + 500, video.y + 300);
    host_pointer_at({500, 300});
    const auto host_cursor = shown_cursor(host_->display());
    ASSERT_TRUE(host_cursor);
    std::optional<ShownCursor> ours = viewer_cursor_when([&](const ShownCursor& shown) {
        return shown.width == host_cursor->width && shown.height == host_cursor->height;
    });
    ASSERT_TRUE(ours);
    // The stream is shown 1:1, so the shape keeps its size and hot spot.
    EXPECT_EQ(ours->width, host_cursor->width);
    EXPECT_EQ(ours->height, host_cursor->height);
    EXPECT_EQ(ours->xhot, host_cursor->xhot);
    EXPECT_EQ(ours->yhot, host_cursor->yhot);
    EXPECT_TRUE(std::any_of(ours->argb.begin(), ours->argb.end(), [](uint32_t px) { return (px >> 24) != 0; }));
    save_cursor(*host_cursor, "host_cursor_on_host.png");
    save_cursor(*ours, "host_cursor_on_video.png");

    // At half the picture size the cursor is half as large, its hot spot alike.
    view->resize(640, view->height() - 360);
    RootRect smaller;
    pump_until(
        [&] {
            smaller = video_rect();
            return smaller.width == 640;
        },
        5s);
    ASSERT_EQ(smaller.width, 640) << smaller.height;
    const double picture_width = std::min(640.0, smaller.height * 1280.0 / 720.0);
    const int tw = std::clamp(static_cast<int>(std::lround(picture_width / 1280.0 * host_cursor->width)), 4, 256);
    const int th =
        std::clamp(static_cast<int>(std::lround(static_cast<float>(tw) * static_cast<float>(host_cursor->height) /
                                                static_cast<float>(host_cursor->width))),
                   4, 256);
    user_->move_to(smaller.x + 100, smaller.y + 100);
    ours = viewer_cursor_when([&](const ShownCursor& shown) { return shown.width == tw; });
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->width, tw);
    EXPECT_EQ(ours->height, th);
    EXPECT_EQ(ours->xhot, std::min(host_cursor->xhot * tw / host_cursor->width, tw - 1));
    EXPECT_EQ(ours->yhot, std::min(host_cursor->yhot * th / host_cursor->height, th - 1));
    save_cursor(*ours, "host_cursor_on_video_half.png");
}

TEST_F(SessionInputX11, ASecondViewerClosesTheWindowWithTheHostsReason) {
    ASSERT_NE(start_active(params()), nullptr) << client_log();
    auto second = vesko::connect_session("127.0.0.1", host_->port(), vesko::stream_params_for_session(params(), false));
    ASSERT_TRUE(second) << second.error().full();
    ASSERT_TRUE(pump_until([&] { return run_->done.load(); }, 15s)) << client_log();
    run_->thread.join();
    std::unique_ptr<Running> ended = std::move(run_);
    ASSERT_TRUE(ended->result.error);
    EXPECT_EQ(*ended->result.error, "另一台设备连接了被控端，本会话已被顶替");
    EXPECT_TRUE(find_windows(viewer_display->display(), "vesko.view").empty());
}

// Every way the window ends its connection lets the host go of the keys held then,
// before the connection shuts: the ups of Shift and A (and of the chord's
// modifiers), then ReleaseAll.
TEST_F(SessionInputX11, KeysHeldWhenTheWindowEndsTheSessionAreReleasedOnTheHost) {
    constexpr uint8_t kKeyQ = 24;
    enum class End { WindowManagerClose, DisconnectHotkey, DisconnectCommand };
    struct Case {
        const char* name;
        End end;
        std::vector<std::string> expected;
    } cases[] = {
        {"close", End::WindowManagerClose, {"down 0x2a", "down 0x1e", "up 0x1e", "up 0x2a", "ReleaseAll"}},
        {"Ctrl+Alt+Shift+Q",
         End::DisconnectHotkey,
         {"down 0x2a", "down 0x1e", "down 0x1d", "down 0x38", "up 0x1d", "up 0x1e", "up 0x2a", "up 0x38",
          "ReleaseAll"}},
        {"disconnect", End::DisconnectCommand, {"down 0x2a", "down 0x1e", "up 0x1e", "up 0x2a", "ReleaseAll"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = vesko::testing::ScriptedHost::start();
        ASSERT_TRUE(host) << host.error().full();
        vesko::SessionParams p = params();
        p.port = (*host)->port();
        vesko::SessionWidget* view = start_active(std::move(p));
        ASSERT_NE(view, nullptr) << client_log();
        const xcb_window_t view_id = static_cast<xcb_window_t>(view->winId());

        user_->key(kShiftL, true);
        user_->key(kKeyA, true);
        ASSERT_TRUE(pump_until([&] { return view->window()->attached->control()->held_keys().size() == 2; }, 5s));
        switch (c.end) {
            case End::WindowManagerClose: send_delete_window(viewer_display->display(), view_id); break;
            case End::DisconnectHotkey:
                user_->key(kCtrlL, true);
                user_->key(kAltL, true);
                user_->key(kKeyQ, true);
                break;
            case End::DisconnectCommand:
                vesko::run_view_command(*view->window(), vesko::ViewCommand::of(vesko::ViewCommand::Tag::Disconnect));
                break;
        }
        ASSERT_TRUE(pump_until([&] { return run_->done.load(); }, 15s)) << client_log();
        run_->thread.join();
        run_.reset();
        for (uint8_t key : {kKeyQ, kAltL, kCtrlL, kKeyA, kShiftL}) user_->key(key, false);

        std::vector<std::string> keys = (*host)->keys_until_gone();
        // A focus loss on the way out may release them first; a ReleaseAll more changes nothing.
        while (keys.size() > c.expected.size() && keys.back() == "ReleaseAll") keys.pop_back();
        EXPECT_EQ(keys, c.expected);
    }
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
long status_kb(const std::string& field) {
    const std::string status = vesko::testing::read_file("/proc/self/status");
    const size_t at = status.find(field + ":");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size() + 1));
}

// A host that floods distinct cursor shapes of the largest size a frame carries: the
// window keeps only the newest, so its memory stays bounded and its events keep flowing.
TEST_F(SessionInputX11, AFloodOfDistinctCursorShapesKeepsTheWindowsMemoryBounded) {
    constexpr uint32_t kShapes = 3000;
    auto host = vesko::testing::ScriptedHost::start();
    ASSERT_TRUE(host) << host.error().full();
    vesko::SessionParams p = params();
    p.port = (*host)->port();
    vesko::SessionWidget* view = start_active(std::move(p));
    ASSERT_NE(view, nullptr) << client_log();
    const RootRect video = video_rect();
    user_->move_to(video.x + video.width / 2, video.y + video.height / 2);
    // The peak from here on.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long rss_before = status_kb("VmRSS");
    std::atomic<bool> sent_all{false};
    std::thread flood([&] {
        for (uint32_t n = 1; n <= kShapes; ++n) {
            vesko::CursorShape shape{n, 10, 10, 511, 512, {}};
            shape.pixels.assign(size_t{511} * 512 * 4, static_cast<uint8_t>(n));
            if (!(*host)->send_message(shape)) return;
        }
        sent_all.store(true);
    });
    long longest_pump_ms = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline &&
           !(sent_all.load() && view->window()->events.cursor_id == kShapes)) {
        const auto t0 = std::chrono::steady_clock::now();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        longest_pump_ms = std::max<long>(
            longest_pump_ms,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    }
    flood.join();
    const long peak = status_kb("VmHWM");
    std::printf("cursor flood of %u shapes of 511x512: peak %ld MB (%ld MB before it), longest GUI pass %ld ms\n",
                kShapes, peak / 1024, rss_before / 1024, longest_pump_ms);
    ASSERT_TRUE(sent_all.load());
    EXPECT_EQ(view->window()->events.cursor_id, kShapes);
    EXPECT_LE(view->window()->events.cursor_shapes.size(), vesko::kCursorShapesHeld);
    // Generous: all the shapes would be 3 GB.
    EXPECT_LT(peak - rss_before, 1024 * 1024) << "kB";
}

// A decoder that never returns from its first input until the test opens the gate (a
// codec library deadlocked on a damaged stream).
class StuckDecoder final : public vesko::DecoderTransform {
public:
    struct Gate {
        std::mutex mutex;  // guards entered and open
        std::condition_variable changed;
        bool entered = false;
        bool open = false;
        bool has_entered() {
            std::lock_guard lock(mutex);
            return entered;
        }
        void release() {
            std::lock_guard lock(mutex);
            open = true;
            changed.notify_all();
        }
    };
    explicit StuckDecoder(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    vesko::Result<vesko::DecoderInputStatus> process_input(std::span<const uint8_t>, int64_t) override {
        std::unique_lock lock(gate_->mutex);
        gate_->entered = true;
        gate_->changed.wait(lock, [&] { return gate_->open; });
        return vesko::DecoderInputStatus::Accepted;
    }
    vesko::Result<vesko::DecoderOutputEvent> process_output() override { return vesko::DecoderNeedMoreInput{}; }
    void flush() override {}
    bool hardware() const override { return false; }

private:
    std::shared_ptr<Gate> gate_;
};

// Session windows whose render thread decodes with StuckDecoder until the test ends.
class StuckDecoderX11 : public SessionInputX11 {
protected:
    void SetUp() override {
        SessionInputX11::SetUp();
        vesko::SessionWindowServices services = vesko::default_session_window_services();
        services.render = vesko::render_body_with(
            [gate = gate_](vesko::VideoCodec, uint32_t, uint32_t, uint32_t fps) -> vesko::Result<vesko::VideoDecoder> {
                return vesko::VideoDecoder{vesko::make_libav_decoder(std::make_unique<StuckDecoder>(gate), fps),
                                           "H.264 (CPU)", false};
            });
        vesko::set_session_window_runner(
            [services](vesko::SessionParams p, vesko::ViewerSession session, vesko::SessionHandles handles) {
                return vesko::run_session_window(std::move(p), std::move(session), std::move(handles), services);
            });
    }
    void TearDown() override {
        gate_->release();
        SessionInputX11::TearDown();
        vesko::install_viewer_ui();
    }
    // The session's end once it has ended by itself, for the test to look at.
    std::unique_ptr<Running> ended() {
        run_->thread.join();
        return std::move(run_);
    }
    static long long ms_since(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    }

    std::shared_ptr<StuckDecoder::Gate> gate_ = std::make_shared<StuckDecoder::Gate>();
};

TEST_F(StuckDecoderX11, TheDisconnectHotkeyEndsTheSessionAndLeavesTheDecoderBehind) {
    ASSERT_NE(start_active(params()), nullptr) << client_log();
    ASSERT_TRUE(pump_until([&] { return gate_->has_entered(); }, 20s)) << client_log();
    constexpr uint8_t kKeyQ = 24;
    const auto asked = std::chrono::steady_clock::now();
    user_->hotkey(kKeyQ);
    // Gone: deleted, not only hidden.
    ASSERT_TRUE(pump_until([&] { return find_windows(viewer_display->display(), "vesko.view").empty(); }, 20s));
    const long long gone_ms = ms_since(asked);
    ASSERT_TRUE(pump_until([&] { return run_->done.load(); }, 20s)) << client_log();
    const long long ended_ms = ms_since(asked);
    std::printf("disconnect hotkey to the window gone with a stuck decoder: %lld ms (session ended: %lld ms)\n",
                gone_ms, ended_ms);
    const auto run = ended();
    EXPECT_EQ(run->result.error, std::nullopt);
    EXPECT_FALSE(gate_->open) << "the session waited for the decoder";
    EXPECT_TRUE(pump_until([&] { return session_threads().empty(); }, 5s)) << joined(session_threads());
    // Generous: the bound is for a machine under load, the figure above is what it took.
    EXPECT_LT(ended_ms, 10'000);
}

TEST_F(StuckDecoderX11, TheWatchdogEndsASessionWhoseRenderThreadStaysStuck) {
    ASSERT_NE(start_active(params()), nullptr) << client_log();
    ASSERT_TRUE(pump_until([&] { return gate_->has_entered(); }, 20s)) << client_log();
    ASSERT_TRUE(pump_until([&] { return run_->done.load(); }, 30s)) << client_log();
    const auto run = ended();
    EXPECT_EQ(run->result.error, std::optional<std::string>(vesko::kRenderStuckText));
    EXPECT_TRUE(find_windows(viewer_display->display(), "vesko.view").empty());
    EXPECT_NE(client_log().find("watchdog ends the session: render idle "), std::string::npos) << client_log();
}

}  // namespace

int main(int argc, char** argv) { return run_session_x11_tests(argc, argv); }
