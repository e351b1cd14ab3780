// The session window's command table, its popup-menu run and its hotkeys, with a
// fake view and connections to scripted hosts. A re-apply shows as a connect
// attempt started (connecting, a new generation and the status text).
#include <gtest/gtest.h>

#include "core/menu/key_combos.h"
#include "core/protocol/messages.h"
#include "core/tests/support/scripted_host.h"
#include "viewer/session/connection.h"
#include "viewer/session/view_commands.h"

using namespace vesko;
using namespace std::chrono_literals;
using vesko::testing::HostScript;
using vesko::testing::ScriptedHost;

namespace {

class RecordingView final : public ViewSurface {
public:
    std::pair<int32_t, int32_t> video_client_size() const override { return {1280, 720}; }
    void set_clipboard_listening(bool) override {}
    uint32_t clipboard_sequence() const override { return 0; }
    void update_title() override { calls.push_back("title"); }
    void layout_overlays() override { calls.push_back("overlays"); }
    void update_cursor() override { calls.push_back("cursor"); }
    void destroy_view() override { calls.push_back("destroy"); }
    void toggle_fullscreen() override {
        calls.push_back("fullscreen");
        if (window != nullptr) window->fullscreen = !window->fullscreen;
    }
    void minimize() override { calls.push_back("minimize"); }
    void apply_game_mode(bool on) override { calls.push_back(on ? "game on" : "game off"); }
    void clip_cursor_to_video() override { calls.push_back("clip"); }
    void show_full_menu() override { calls.push_back("full menu"); }

    SessionWindowState* window = nullptr;
    std::vector<std::string> calls;
};

class ViewCommands : public ::testing::Test {
protected:
    void SetUp() override { make_window(); }
    void TearDown() override {
        shared_->stop.store(1);
        window_.reset();
        shared_->mailbox.close();
    }

    void make_window() {
        if (shared_) shared_->stop.store(1);
        window_.reset();
        hosts_.clear();
        view_.calls.clear();
        shared_ = std::make_shared<ViewerShared>(false);
        auto [tx, rx] = make_channel<RenderStream>();
        render_rx_ = std::move(rx);
        SessionParams params;
        params.host = "127.0.0.1";
        params.password = "123456";
        params.settings.resolution = Resolution::R1080;
        params.settings.cursor_in_video = false;
        window_ = std::make_unique<SessionWindowState>(SessionHandles{}, shared_, std::move(tx), params, view_);
        view_.window = window_.get();
        // Later connections are refused at once; the tests only look at the attempt.
        window_->connector = [](std::string_view, uint16_t, const StreamParams&) -> Result<ViewerSession> {
            return fail("refused in the test");
        };
    }

    ScriptedHost& attach(uint8_t host_kind = kHostKindWindows) {
        HostScript script;
        script.ack.os = host_kind;
        auto host = ScriptedHost::start(script);
        EXPECT_TRUE(host) << host.error().full();
        auto session = connect_session("127.0.0.1", (*host)->port(), StreamParams{});
        EXPECT_TRUE(session) << session.error().full();
        install_session(*window_, std::move(*session), 1);
        hosts_.push_back(std::move(*host));
        view_.calls.clear();
        return *hosts_.back();
    }

    bool reconnected() const {
        return window_->connecting && window_->connect_generation == 2 && window_->status &&
               window_->status->text == "正在应用新设置…";
    }

    // The types of the control frames the viewer sent within a short wait.
    static std::vector<uint8_t> frame_types(ScriptedHost& host, std::chrono::milliseconds wait = 300ms) {
        std::vector<uint8_t> types;
        while (auto f = host.next_frame(wait)) types.push_back(f->type);
        return types;
    }

    RecordingView view_;
    std::shared_ptr<ViewerShared> shared_;
    Receiver<RenderStream> render_rx_;
    std::unique_ptr<SessionWindowState> window_;
    std::vector<std::unique_ptr<ScriptedHost>> hosts_;
};

}  // namespace

TEST_F(ViewCommands, SettingsTheHostAppliesReconnectAndLocalOnesDoNot) {
    struct Case {
        const char* name;
        std::function<void(SessionWindowState&)> before;
        ViewCommand command;
        bool reconnects;
        std::function<void(const SessionWindowState&)> check;
    };
    const std::vector<Case> cases = {
        {"the display shown", nullptr, ViewCommand::choose_display(1), false,
         [](const SessionWindowState& w) { EXPECT_EQ(w.params.display_id, 1u); }},
        {"another display", nullptr, ViewCommand::choose_display(0), true,
         [](const SessionWindowState& w) {
             EXPECT_EQ(w.params.display_id, 0u);
             EXPECT_EQ(w.params.native_size, (DisplaySize{2560, 1440}));
         }},
        {"a display past the list", nullptr, ViewCommand::choose_display(2), false, nullptr},
        {"a resolution",
         [](SessionWindowState& w) {
             w.params.exact_size = VideoSize{1000, 600};
         },
         ViewCommand::set_resolution(Resolution::R720), true,
         [](const SessionWindowState& w) {
             EXPECT_EQ(w.params.settings.resolution, Resolution::R720);
             EXPECT_FALSE(w.params.exact_size);
         }},
        {"a quality", [](SessionWindowState& w) { w.params.bitrate_override = 9000; },
         ViewCommand::set_quality(Quality::Smooth), true,
         [](const SessionWindowState& w) {
             EXPECT_EQ(w.params.settings.quality, Quality::Smooth);
             EXPECT_FALSE(w.params.bitrate_override);
         }},
        {"a frame rate", nullptr, ViewCommand::set_fps(90), true,
         [](const SessionWindowState& w) { EXPECT_EQ(w.params.settings.fps, 90); }},
        {"a codec", nullptr, ViewCommand::set_codec(Codec::Hevc), true,
         [](const SessionWindowState& w) { EXPECT_EQ(w.params.settings.codec, Codec::Hevc); }},
        {"sound", nullptr, ViewCommand::of(ViewCommand::Tag::ToggleAudio), true,
         [](const SessionWindowState& w) { EXPECT_FALSE(w.params.settings.audio); }},
        {"clipboard", nullptr, ViewCommand::of(ViewCommand::Tag::ToggleClipboard), true,
         [](const SessionWindowState& w) { EXPECT_FALSE(w.params.settings.clipboard); }},
        {"cursor drawing", nullptr, ViewCommand::of(ViewCommand::Tag::ToggleCursorInVideo), true,
         [](const SessionWindowState& w) { EXPECT_TRUE(w.params.settings.cursor_in_video); }},
        {"cursor drawing in game mode", [](SessionWindowState& w) { w.game_mode = true; },
         ViewCommand::of(ViewCommand::Tag::ToggleCursorInVideo), false,
         [](const SessionWindowState& w) { EXPECT_TRUE(w.params.settings.cursor_in_video); }},
        {"vsync", nullptr, ViewCommand::of(ViewCommand::Tag::ToggleVsync), false,
         [](const SessionWindowState& w) {
             EXPECT_TRUE(w.params.settings.vsync);
             EXPECT_EQ(w.shared->vsync.load(), 1);
         }},
        {"statistics", nullptr, ViewCommand::of(ViewCommand::Tag::ToggleStats), false,
         [](const SessionWindowState& w) { EXPECT_FALSE(w.params.settings.show_stats); }},
        {"toolbar", nullptr, ViewCommand::of(ViewCommand::Tag::ToggleToolbar), false,
         [](const SessionWindowState& w) { EXPECT_FALSE(w.params.settings.show_toolbar); }},
        {"refresh", nullptr, ViewCommand::of(ViewCommand::Tag::RefreshPicture), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_window();
        attach();
        if (c.before) c.before(*window_);
        run_view_command(*window_, c.command);
        EXPECT_EQ(reconnected(), c.reconnects);
        EXPECT_EQ(window_->attached.has_value(), !c.reconnects);  // a re-apply lets the old one go first
        if (c.check) c.check(*window_);
        // The window is brought up to date after every command but Disconnect.
        ASSERT_GE(view_.calls.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(view_.calls.end() - 3, view_.calls.end()),
                  (std::vector<std::string>{"cursor", "title", "overlays"}));
    }
}

TEST_F(ViewCommands, AChangeWhileConnectingIsOnlyMarkedForReapplying) {
    for (auto tag :
         {ViewCommand::Tag::ToggleAudio, ViewCommand::Tag::ToggleClipboard, ViewCommand::Tag::ToggleCursorInVideo}) {
        make_window();
        attach();
        window_->connecting = true;
        run_view_command(*window_, ViewCommand::of(tag));
        EXPECT_TRUE(window_->reapply_pending);
        EXPECT_TRUE(window_->attached);  // not detached
        EXPECT_EQ(window_->connect_generation, 1u);
        EXPECT_FALSE(window_->status);
    }
}

TEST_F(ViewCommands, RefreshAsksForAKeyframeEveryTime) {
    ScriptedHost& host = attach();
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::RefreshPicture));
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::RefreshPicture));
    EXPECT_EQ(frame_types(host), (std::vector<uint8_t>{msg_type::kKeyframeRequest, msg_type::kKeyframeRequest}));
}

TEST_F(ViewCommands, TheKeySwapReleasesHeldKeysAndAppliesOnlyTowardsAMac) {
    for (uint8_t kind : {kHostKindWindows, kHostKindMac}) {
        SCOPED_TRACE(int(kind));
        make_window();
        window_->params.settings.swap_ctrl_cmd = false;
        ScriptedHost& host = attach(kind);
        ASSERT_FALSE(window_->attached->control()->swap_keys());
        window_->attached->control()->send_key(0x1E, true);
        run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::ToggleSwapCtrlCmd));
        EXPECT_TRUE(window_->params.settings.swap_ctrl_cmd);
        EXPECT_EQ(window_->attached->control()->swap_keys(), kind == kHostKindMac);
        EXPECT_FALSE(reconnected());
        EXPECT_EQ(frame_types(host),
                  (std::vector<uint8_t>{msg_type::kKeyEvent, msg_type::kKeyEvent, msg_type::kReleaseAll}));
    }
}

TEST_F(ViewCommands, AKeyComboRowOutsideTheHostKindsTableDoesNothing) {
    ASSERT_EQ(windows_host_combos().size(), 10u);
    ASSERT_EQ(mac_host_combos().size(), 9u);
    struct Case {
        uint8_t kind;
        size_t row;
        bool sent;
    };
    for (const Case& c : {Case{kHostKindMac, 9, false}, Case{kHostKindWindows, 9, true}, Case{kHostKindMac, 0, true}}) {
        SCOPED_TRACE(::testing::Message() << int(c.kind) << " row " << c.row);
        make_window();
        ScriptedHost& host = attach(c.kind);
        run_view_command(*window_, ViewCommand::send_key_combo(c.row));
        const auto types = frame_types(host);
        if (!c.sent) {
            EXPECT_TRUE(types.empty());
            continue;
        }
        const auto combos = c.kind == kHostKindWindows ? windows_host_combos() : mac_host_combos();
        EXPECT_EQ(types.size(), 2 * combos[c.row].code_count);  // each key down, then up
    }
    // Without a session nothing is sent and nothing breaks.
    make_window();
    run_view_command(*window_, ViewCommand::send_key_combo(0));
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::RefreshPicture));
    run_view_command(*window_, ViewCommand::choose_display(0));
    EXPECT_FALSE(window_->connecting);
}

TEST_F(ViewCommands, TheMenusSeeTheLastSecondOfTheAttachedStreamOnly) {
    attach();
    const StreamNow now{1666, 936, 83, 120, 120, 6.0, 37.0};
    window_->last_second = SessionWindowState::SecondOfStream{window_->attached->generation, now};
    EXPECT_EQ(menu_context(*window_).stream_now, now);
    window_->last_second->generation += 1;  // a second of another connection
    EXPECT_EQ(menu_context(*window_).stream_now, std::nullopt);
}

TEST_F(ViewCommands, ADismissedMenuRunsNothingButTheHeldKeysWereReleased) {
    ScriptedHost& host = attach();
    window_->attached->control()->send_key(0x1E, true);
    window_->button_mask = 1;
    bool open_while_tracked = false;
    std::vector<MenuItem> shown;
    run_context_menu(*window_, kFullMenu, [&](const std::vector<MenuItem>& items) {
        open_while_tracked = window_->menu_open;
        shown = items;
        return 0u;
    });
    EXPECT_TRUE(open_while_tracked);
    EXPECT_FALSE(window_->menu_open);
    EXPECT_EQ(window_->button_mask, 0u);
    EXPECT_EQ(shown, viewer_menu(kFullMenu, menu_context(*window_)));
    EXPECT_EQ(view_.calls, (std::vector<std::string>{"clip"}));
    EXPECT_FALSE(reconnected());
    EXPECT_EQ(frame_types(host),
              (std::vector<uint8_t>{msg_type::kKeyEvent, msg_type::kKeyEvent, msg_type::kReleaseAll}));

    // An id outside the ranges does nothing either; a chosen item runs its command.
    run_context_menu(*window_, kFullMenu, [](const std::vector<MenuItem>&) { return 99u; });
    EXPECT_FALSE(reconnected());
    run_context_menu(*window_, kPictureMenu, [](const std::vector<MenuItem>&) {
        return menu_command_id(ViewCommand::set_resolution(Resolution::R720));
    });
    EXPECT_TRUE(reconnected());
    EXPECT_EQ(window_->params.settings.resolution, Resolution::R720);
}

TEST_F(ViewCommands, DisconnectClosesAndTouchesNothingAfter) {
    attach();
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::Disconnect));
    EXPECT_EQ(view_.calls, (std::vector<std::string>{"destroy"}));
}

TEST_F(ViewCommands, MinimisingFromFullscreenLeavesFullscreenFirst) {
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::ToggleFullscreen));
    EXPECT_TRUE(window_->fullscreen);
    view_.calls.clear();
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::Minimize));
    EXPECT_FALSE(window_->fullscreen);
    ASSERT_GE(view_.calls.size(), 2u);
    EXPECT_EQ(view_.calls[0], "fullscreen");
    EXPECT_EQ(view_.calls[1], "minimize");
    view_.calls.clear();
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::Minimize));
    EXPECT_EQ(view_.calls[0], "minimize");
}

TEST_F(ViewCommands, GameModeReappliesOnlyWithoutCursorDrawingAndTellsTheUser) {
    attach();
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::ToggleGameMode));
    EXPECT_TRUE(window_->game_mode);
    EXPECT_TRUE(window_->connecting);  // the host must now draw the cursor
    EXPECT_EQ(window_->status->text, "游戏模式：鼠标已锁定，Ctrl+Alt+Shift+G 退出");
    EXPECT_EQ(view_.calls.front(), "game on");

    make_window();
    window_->params.settings.cursor_in_video = true;
    attach();
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::ToggleGameMode));
    run_view_command(*window_, ViewCommand::of(ViewCommand::Tag::ToggleGameMode));
    EXPECT_FALSE(window_->game_mode);
    EXPECT_FALSE(window_->connecting);
    EXPECT_TRUE(window_->attached);
    EXPECT_EQ(window_->status->text, "已退出游戏模式");
}

TEST_F(ViewCommands, HotkeysRunTheirCommandsAndOOpensTheFullMenu) {
    // Set-1 scan codes of the letters: O 0x18, S 0x1F, F 0x21; A (0x1E) is no hotkey.
    EXPECT_TRUE(run_hotkey(*window_, uint16_t{0x18}));
    EXPECT_EQ(view_.calls, (std::vector<std::string>{"full menu"}));
    EXPECT_TRUE(run_hotkey(*window_, uint16_t{0x1F}));
    EXPECT_FALSE(window_->params.settings.show_stats);
    EXPECT_TRUE(run_hotkey(*window_, uint16_t{0x21}));
    EXPECT_TRUE(window_->fullscreen);
    EXPECT_FALSE(run_hotkey(*window_, uint16_t{0x1E}));
}
