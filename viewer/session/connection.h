// How a session window attaches its connections, replaces them off the GUI
// thread ("connect" threads), judges their results and falls back to the last
// good settings. Everything here except connect_worker runs on the GUI thread.
//
// States: attached; applying new settings (connecting); restoring the last good
// settings (connecting, restoring); reconnecting after a drop (connecting,
// reconnect_reason). Each connect thread gets a new generation; a result of any
// other generation than the newest is released without effect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "viewer/session/session_window_state.h"

namespace vesko {

inline constexpr uint32_t kApplyAttempts = 1;
inline constexpr uint32_t kRestoreAttempts = 2;
inline constexpr uint32_t kReconnectAttempts = 3;

// What a "connect" thread is given.
struct ConnectRequest {
    std::string host;
    uint16_t port = 0;
    StreamParams stream;
    std::shared_ptr<ViewerShared> shared;
    SessionConnector connector;
    std::shared_ptr<TimeSource> time;
    uint32_t attempts = 0;
    uint32_t generation = 0;
};

// The Hello of a later connection: the window's parameters with game mode, and the
// video area when it may be told.
StreamParams stream_params_for_connect(const SessionWindowState& window);
ConnectRequest connect_request(SessionWindowState& window, uint32_t attempts);
// Starts a detached "connect" thread for a new generation; a failed start is ignored.
void start_connect_thread(SessionWindowState& window, uint32_t attempts);
// The thread's body: up to `attempts` tries 1 s apart while the stop byte is clear,
// no retry after a refused password or version; stores the result and posts it.
void connect_worker(ConnectRequest request);
// The view's answer to ViewMessage::ConnectResult.
void on_connect_result(SessionWindowState& window);

// Hands the connection's frames to "render", its events to an "events" thread and
// its sound to "audio", and keeps the rest as `attached`.
void install_session(SessionWindowState& window, ViewerSession session, uint32_t generation);
void detach_session(SessionWindowState& window);
void send_viewport(SessionWindowState& window);
std::shared_ptr<ControlChannel> current_session(const SessionWindowState& window);

// A setting the host must apply changed: reconnect with the new parameters (while a
// connect runs, only remember that it must be redone).
void apply_changed_params(SessionWindowState& window);

// The end message is kept for the runner and the view closes.
void close_with_message(SessionWindowState& window, std::string text);

// The status toast's text.
void set_status_text(SessionWindowState& window, std::string text);
void clear_status_text(SessionWindowState& window);
// A status older than 4 s goes, unless a connect runs.
bool status_expired(const SessionWindowState& window, uint64_t now_us);

// Session events of the current generation; the others are dropped.
void drain_session_events(SessionWindowState& window);

}  // namespace vesko
