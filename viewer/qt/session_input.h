// The session window's keyboard and pointer on the GUI thread. While the view is
// the active window, not minimised and without an open menu, it holds the
// keyboard grab, so every key (system keys included) reaches the key rules and
// then the host; the Ctrl+Alt+Shift hotkeys are posted back to the view and run
// from its event loop. Pointer events come from the video window in device
// pixels. A focus loss releases every key and button the host still holds.
// Focus events that only come from our own keyboard grab are no focus change.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QAbstractNativeEventFilter>
#include <QObject>

#include "viewer/input/key_machine.h"
#include "viewer/input/mouse_machine.h"

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;
class QWidget;
class QWindow;

namespace vesko {

class GameMode;
struct SessionWindowState;

class SessionInput final : public QObject, public QAbstractNativeEventFilter {
public:
    SessionInput(QWidget& view, QWindow& video, SessionWindowState& window);
    ~SessionInput() override;
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    // Takes or lets go of the keyboard grab and the game-mode confinement as the
    // view's state asks (after a menu closed, a show or a state change).
    void refresh();
    // A move or resize by the window manager is about to start: it takes the keyboard
    // along with the pointer and gives up when the window holds the keyboard grab, so
    // the grab goes until the pointer moves again with no button held.
    void yield_to_window_manager();
    // The view is closing: every grab goes and nothing more is sent.
    void shutdown();

    // The answer to a posted hotkey: its binding runs through the command handler.
    void on_hotkey(uint16_t scancode);
    using CommandHandler = std::function<void(const HotkeyOutcome&)>;
    void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
    uint32_t hotkeys_run() const { return hotkeys_run_; }

    // Game mode's hold on the pointer: raw motion and confinement on, or both off.
    void apply_game_mode(bool on);
    // The game mode toggle with its re-apply, cursor and status text.
    void toggle_game_mode();
    // In game mode, confines the pointer to the video window again.
    void clip_cursor_to_video();

    bool keyboard_grabbed() const { return grabbed_; }
    bool active() const { return active_; }
    bool pointer_confined() const;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool on_key(const QKeyEvent& event);
    void on_mouse(const QMouseEvent& event);
    void on_wheel(const QWheelEvent& event);
    void carry_out(const PointerActions& actions);
    void on_popup(bool shown);
    void on_focus_window_changed();
    void on_focus_in();
    void on_focus_lost();
    void snapshot_modifiers();
    bool menu_open() const;
    bool may_hold() const;

    QWidget& view_;
    QWindow& video_;
    SessionWindowState& window_;
    KeyMachine keys_;
    MouseMachine mouse_;
    std::unique_ptr<GameMode> game_;
    CommandHandler command_handler_;
    uint32_t hotkeys_run_ = 0;
    bool active_ = false;
    bool grabbed_ = false;
    bool shut_down_ = false;
    bool window_manager_drag_ = false;
    uint64_t ungrabbed_us_ = 0;  // when our keyboard grab last ended
};

}  // namespace vesko
