// One viewer session from start to end: per-session diagnostics (crash.log, a
// fresh client.log), the first connection, the session window, and the
// SessionResult the UI gets back. Runs on the caller's thread (the "session"
// thread) and blocks for the whole session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/services/app_services.h"
#include "core/viewer/viewer_session.h"
#include "viewer/session/session_window_state.h"

namespace vesko {

// How a session window that ran ended.
struct WindowOutcome {
    std::optional<std::string> end_message;  // absent after a normal end
    Settings settings;                       // as the window last had them
    uint32_t display_id = 0;
};

// Runs the window side of a session to its end; an error only when the window
// could not be made to run.
using SessionWindowRunner = std::function<Result<WindowOutcome>(SessionParams, ViewerSession, SessionHandles)>;

// Makes the session's first connection; gives up soon after `stop` is set.
using FirstConnector = std::function<Result<ViewerSession>(std::string_view host, uint16_t port,
                                                           const StreamParams& params, const std::atomic<bool>& stop)>;

struct SessionRunnerServices {
    FirstConnector connect;                          // connect_session by default
    std::function<void(SessionParams&)> probe_size;  // probe_native_size by default
    SessionWindowRunner run_window;
};
// connect_session and probe_native_size around the given window runner.
SessionRunnerServices default_runner_services(SessionWindowRunner run_window);

// Never fails: a failure is the result's error. A stop while connecting ends the attempt
// (a connection made after it is closed, not shown) and the result says it was cancelled.
// Calls the event sink once, last.
SessionResult run_viewer_session(SessionParams params, SessionHandles handles, const SessionRunnerServices& services);

// What the result keeps of the host once it was reached.
struct ReachedHost {
    std::vector<DisplayInfo> displays;
    std::string host_name;
    uint32_t display_id = 0;  // as HelloAck reported it
    uint8_t os = 0;
};

// The host was never reached: the settings and display id as asked.
SessionResult connect_failed_result(const Settings& asked_settings, uint32_t asked_display_id, std::string error);
// The user stopped the session before the host was reached.
SessionResult connect_cancelled_result(const Settings& asked_settings, uint32_t asked_display_id);
// The window ran (or failed to): a window error keeps the settings asked and the
// display id HelloAck reported; an ended window gives its own.
SessionResult window_ended_result(const Settings& asked_settings, const ReachedHost& host,
                                  const Result<WindowOutcome>& outcome);

// The trace line for an ended window: "session_err …", "session_end ok" or "session_end error=…".
std::string session_end_trace(const Result<WindowOutcome>& outcome);

}  // namespace vesko

namespace vesko {

// The session window of this build, set once at start-up before any session runs
// (by the Qt viewer); none in builds without one.
void set_session_window_runner(SessionWindowRunner runner);
const SessionWindowRunner& session_window_runner();

// The viewer session of this build: in the installed session window, or, in a build without
// one, a session that ends at once with the reason.
std::shared_ptr<RunSession> make_run_session();

}  // namespace vesko
