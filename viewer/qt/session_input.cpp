#include "viewer/qt/session_input.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>
// xkb.h names a member `explicit`, a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "core/base/clock.h"
#include "core/log/logs.h"
#include "platform/qt/qt_x11_connection.h"
#include "viewer/qt/game_mode.h"
#include "viewer/session/connection.h"
#include "viewer/session/session_window_state.h"

namespace vesko {

namespace {

// Focus events that follow our own grab or its end within this time are the grab's.
constexpr uint64_t kUngrabEchoUs = 1'000'000;

std::optional<uint8_t> button_number(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton: return 0;
        case Qt::RightButton: return 1;
        case Qt::MiddleButton: return 2;
        case Qt::BackButton: return 3;
        case Qt::ForwardButton: return 4;
        default: return std::nullopt;
    }
}

// While the keyboard is held the server reports a repeat as a press alone, as the host
// expects it; otherwise it sends a release before each repeated press, which Qt can
// only tell from a real release when the press has already arrived.
void set_detectable_repeat(bool on) {
    xcb_connection_t* c = qt_x11_connection();
    if (c == nullptr) return;
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    std::free(xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, on ? flag : 0, 0, 0, 0), nullptr));
}

int16_t to_i16(int value) { return static_cast<int16_t>(std::clamp(value, -32768, 32767)); }

}  // namespace

SessionInput::SessionInput(QWidget& view, QWindow& video, SessionWindowState& window)
    : view_(view), video_(video), window_(window), keys_(process_hook_modifiers(), process_key_diag_count()) {
    view_.installEventFilter(this);
    video_.installEventFilter(this);
    // Popup menus of the whole application: they take the pointer and the keyboard.
    QCoreApplication::instance()->installEventFilter(this);
    QCoreApplication::instance()->installNativeEventFilter(this);
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow*) { on_focus_window_changed(); });
}

SessionInput::~SessionInput() {
    shutdown();
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

void SessionInput::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    active_ = false;
    if (grabbed_) {
        view_.releaseKeyboard();
        set_detectable_repeat(false);
    }
    grabbed_ = false;
    game_.reset();
}

bool SessionInput::menu_open() const { return window_.menu_open || QApplication::activePopupWidget() != nullptr; }

bool SessionInput::may_hold() const {
    return !shut_down_ && active_ && !window_manager_drag_ && !view_.isMinimized() && !menu_open();
}

void SessionInput::yield_to_window_manager() {
    window_manager_drag_ = true;
    refresh();
}

bool SessionInput::pointer_confined() const { return game_ && game_->confined(); }

void SessionInput::refresh() {
    const bool hold = may_hold();
    if (hold && !grabbed_) {
        view_.grabKeyboard();
        set_detectable_repeat(true);
        grabbed_ = true;
    } else if (!hold && grabbed_) {
        view_.releaseKeyboard();
        set_detectable_repeat(false);
        grabbed_ = false;
        ungrabbed_us_ = now_micros();
    }
    clip_cursor_to_video();
}

void SessionInput::clip_cursor_to_video() {
    if (!game_) return;
    if (may_hold()) {
        game_->confine();
    } else if (menu_open()) {
        game_->superseded();
    } else {
        game_->release();
    }
}

void SessionInput::on_popup(bool shown) {
    if (shown) {
        // The menu's grab ends the buttons' implicit one: the host lets them go.
        carry_out(mouse_.on_grab_lost(window_.attached.has_value()));
        // Its pointer grab replaces game mode's; Qt gives the keyboard grab back itself.
        if (game_) game_->superseded();
        return;
    }
    // Once Qt has closed the popup and given back its grabs.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

bool SessionInput::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (shut_down_ || type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const uint8_t kind = event->response_type & 0x7F;
    if (kind != XCB_FOCUS_IN && kind != XCB_FOCUS_OUT) return false;
    const auto* focus = static_cast<const xcb_focus_in_event_t*>(message);
    const auto window = static_cast<WId>(focus->event);
    if (window != view_.internalWinId() && window != video_.winId()) return false;
    // Our own keyboard grab moves the focus to the view and back; the window keeps it.
    if (focus->mode == XCB_NOTIFY_MODE_GRAB) return grabbed_;
    if (focus->mode == XCB_NOTIFY_MODE_UNGRAB) return now_micros() - ungrabbed_us_ < kUngrabEchoUs;
    return false;
}

bool SessionInput::eventFilter(QObject* watched, QEvent* event) {
    if (shut_down_) return false;
    if (watched != &view_ && watched != &video_) {
        const auto type = event->type();
        if (type == QEvent::Show || type == QEvent::Hide) {
            if (auto* widget = qobject_cast<QWidget*>(watched);
                widget != nullptr && widget->isWindow() && widget->windowType() == Qt::Popup) {
                on_popup(type == QEvent::Show);
            }
        }
        return false;
    }
    if (window_manager_drag_ && event->type() == QEvent::MouseMove &&
        static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton) {
        window_manager_drag_ = false;
        refresh();
    }
    switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Held keys belong to the session, not to the window's shortcuts.
            if (!grabbed_) return false;
            event->accept();
            return true;
        case QEvent::KeyPress:
        case QEvent::KeyRelease: return on_key(*static_cast<QKeyEvent*>(event));
        case QEvent::WindowStateChange:
            if (watched == &view_) refresh();
            return false;
        default: break;
    }
    if (watched != &video_) return false;
    switch (event->type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease: on_mouse(*static_cast<QMouseEvent*>(event)); return true;
        case QEvent::Wheel: on_wheel(*static_cast<QWheelEvent*>(event)); return true;
        default: return false;
    }
}

bool SessionInput::on_key(const QKeyEvent& event) {
    KeyInput input;
    input.x_keycode = event.nativeScanCode();
    input.up = event.type() == QEvent::KeyRelease;
    input.auto_repeat = event.isAutoRepeat();
    input.keysym = event.nativeVirtualKey();
    KeyWindowState state;
    state.active = active_;
    state.minimized = view_.isMinimized();
    state.menu_open = menu_open();
    state.attached = window_.attached.has_value();
    const KeyOutcome out = keys_.on_key(input, state);
    if (out.diag) trace(*out.diag);
    // Run later from the view's event loop, never inside the key's delivery.
    if (out.hotkey) window_.shared->mailbox.post(ViewMessage::Hotkey, *out.hotkey);
    if (out.send && window_.attached) window_.attached->control()->send_key(out.send->scancode, out.send->down);
    return out.swallowed;
}

void SessionInput::on_mouse(const QMouseEvent& event) {
    const double ratio = video_.devicePixelRatio();
    const auto x = static_cast<int32_t>(std::floor(event.position().x() * ratio));
    const auto y = static_cast<int32_t>(std::floor(event.position().y() * ratio));
    const auto [cw, ch] = window_.view.video_client_size();
    const PointerGeometry geometry =
        pointer_geometry(cw, ch, window_.shared->stream_size.load(), window_.negotiated_size);
    const bool attached = window_.attached.has_value();
    // A menu or a new connection cleared what the window keeps of the pointer.
    if (window_.button_mask == 0) mouse_.forget_buttons();
    if (!window_.last_mouse_pos) mouse_.forget_position();
    if (event.type() == QEvent::MouseMove) {
        carry_out(
            mouse_.on_move(geometry, x, y, event.buttons().testFlag(Qt::LeftButton), attached, window_.game_mode));
        return;
    }
    const auto button = button_number(event.button());
    if (!button) return;
    const bool down = event.type() != QEvent::MouseButtonRelease;
    carry_out(mouse_.on_button(geometry, *button, down, x, y, attached, window_.game_mode));
}

void SessionInput::on_wheel(const QWheelEvent& event) {
    if (!window_.attached) return;
    // In 120ths of a notch, as the host counts them; Qt's positive x is a tilt to the
    // left, the host's to the right.
    const QPoint delta = event.angleDelta();
    if (delta.isNull()) return;
    window_.attached->control()->send_wheel(to_i16(-delta.x()), to_i16(delta.y()));
}

void SessionInput::carry_out(const PointerActions& actions) {
    window_.button_mask = mouse_.button_mask();
    window_.last_mouse_pos.reset();
    if (const auto at = mouse_.last_pos()) window_.last_mouse_pos = std::pair{at->x, at->y};
    // The pointer grab while a button is held is the window system's implicit one.
    if (!window_.attached) return;
    const auto& control = window_.attached->control();
    for (const ButtonMessage& b : actions.buttons) control->net_send_mouse_button(b.button, b.flags, b.x, b.y);
    if (actions.move) control->send_mouse_move(actions.move->x, actions.move->y);
}

void SessionInput::on_focus_window_changed() {
    if (shut_down_) return;
    QWindow* focus = QGuiApplication::focusWindow();
    const bool now = focus != nullptr && (focus == view_.windowHandle() || focus == &video_);
    if (now == active_) return;
    if (now) {
        on_focus_in();
    } else {
        on_focus_lost();
    }
}

void SessionInput::on_focus_in() {
    active_ = true;
    snapshot_modifiers();
    refresh();
}

void SessionInput::on_focus_lost() {
    active_ = false;
    const bool attached = window_.attached.has_value();
    // Held buttons go up on the host as a lost pointer grab would, then every key.
    carry_out(mouse_.on_focus_lost(attached));
    if (keys_.on_focus_lost(attached) && window_.attached) window_.attached->control()->release_all_keys();
    refresh();
}

void SessionInput::snapshot_modifiers() {
    xcb_connection_t* c = qt_x11_connection();
    if (c == nullptr) return;
    auto* reply = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
    if (reply == nullptr) return;
    process_hook_modifiers().store(modifiers_from_keymap(std::span<const uint8_t, 32>(reply->keys, 32)));
    std::free(reply);
}

void SessionInput::on_hotkey(uint16_t scancode) {
    const std::optional<HotkeyOutcome> outcome = run_hotkey(scancode);
    if (!outcome) return;
    ++hotkeys_run_;
    if (command_handler_) {
        command_handler_(*outcome);
        return;
    }
    const auto* command = std::get_if<ViewCommand>(&*outcome);
    if (command != nullptr && command->tag == ViewCommand::Tag::ToggleGameMode) toggle_game_mode();
}

void SessionInput::apply_game_mode(bool on) {
    if (shut_down_) return;
    if (!game_) {
        game_ = std::make_unique<GameMode>(
            video_,
            [this](const RawMotion& motion) {
                const auto send = raw_motion_to_send(motion, window_.game_mode, active_, window_.attached.has_value());
                if (send) window_.attached->control()->send_mouse_relative(send->dx, send->dy);
            },
            [this] { return may_hold(); });
    }
    game_->set_on(on);
}

void SessionInput::toggle_game_mode() {
    const GameModeToggle toggle = vesko::toggle_game_mode(window_.game_mode, window_.params.settings.cursor_in_video);
    window_.game_mode = toggle.game_mode;
    apply_game_mode(toggle.game_mode);
    // The host then draws the cursor into the picture (or stops).
    if (toggle.reapply) apply_changed_params(window_);
    window_.view.update_cursor();
    set_status_text(window_, std::string(toggle.toast));
}

}  // namespace vesko
