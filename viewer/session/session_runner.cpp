#include "viewer/session/session_runner.h"

#include <fmt/format.h>

#include "core/log/logs.h"
#include "core/protocol/discovery.h"
#include "core/viewer/connect_errors.h"
#include "core/viewer/stream_params.h"
#include "platform/crash.h"

namespace vesko {

namespace {

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

SessionRunnerServices default_runner_services(SessionWindowRunner run_window) {
    SessionRunnerServices services;
    services.connect = [](std::string_view host, uint16_t port, const StreamParams& params,
                          const std::atomic<bool>& stop) {
        ConnectTimeouts timeouts;
        timeouts.cancel = [&stop] { return stop.load(); };
        return connect_session(host, port, params, timeouts);
    };
    services.probe_size = [](SessionParams& params) { probe_native_size(params); };
    services.run_window = std::move(run_window);
    return services;
}

SessionResult connect_failed_result(const Settings& asked_settings, uint32_t asked_display_id, std::string error) {
    SessionResult result;
    result.error = std::move(error);
    result.settings = asked_settings;
    result.display_id = asked_display_id;
    return result;
}

SessionResult connect_cancelled_result(const Settings& asked_settings, uint32_t asked_display_id) {
    SessionResult result = connect_failed_result(asked_settings, asked_display_id, {});
    result.error.reset();
    result.cancelled = true;
    return result;
}

SessionResult window_ended_result(const Settings& asked_settings, const ReachedHost& host,
                                  const Result<WindowOutcome>& outcome) {
    SessionResult result;
    result.displays = host.displays;
    result.host_name = host.host_name;
    result.os = host.os;
    if (!outcome) {
        result.error = outcome.error().full();
        result.settings = asked_settings;
        result.display_id = host.display_id;
        return result;
    }
    result.error = outcome->end_message;
    result.settings = outcome->settings;
    result.display_id = outcome->display_id;
    return result;
}

std::string session_end_trace(const Result<WindowOutcome>& outcome) {
    if (!outcome) return fmt::format("session_err {}", outcome.error().full());
    if (!outcome->end_message) return "session_end ok";
    return fmt::format("session_end error={}", *outcome->end_message);
}

SessionResult run_viewer_session(SessionParams params, SessionHandles handles, const SessionRunnerServices& services) {
    open_crash_log();
    install_crash_handler();
    install_panic_hook();
    init_trace_log();
    begin_trace_session();

    const Settings asked_settings = params.settings;
    const uint32_t asked_display_id = params.display_id;
    services.probe_size(params);
    trace(fmt::format("connect_start {}:{}", params.host, params.port));
    const StreamParams stream = stream_params_for_session(params, false);
    auto session = services.connect(params.host, params.port, stream, *handles.stop);

    SessionResult result;
    if (handles.stop->load()) {
        // Stopped while connecting: whatever came of the attempt, nothing is shown.
        if (session) session->close();
        trace("connect_cancelled");
        result = connect_cancelled_result(asked_settings, asked_display_id);
    } else if (!session) {
        const std::string text = connect_error_text(session.error());
        trace(fmt::format("connect_err {}", text));
        result = connect_failed_result(asked_settings, asked_display_id, text);
    } else {
        const HostInfo& host = session->host;
        trace(fmt::format("connect_ok {}x{}@{} {} kbps hevc={} telem={}", host.width, host.height, host.fps,
                          host.bitrate_kbps, bool_text(host.codec == VideoCodec::Hevc), bool_text(host.telemetry)));
        const ReachedHost reached{host.displays, host.host_name, host.display_id, host.os};
        const auto outcome = services.run_window(std::move(params), std::move(*session), handles);
        trace(session_end_trace(outcome));
        result = window_ended_result(asked_settings, reached, outcome);
    }
    if (handles.event_sink && *handles.event_sink) (*handles.event_sink)();
    return result;
}

}  // namespace vesko

namespace vesko {

namespace {

SessionWindowRunner& installed_runner() {
    static SessionWindowRunner* runner = new SessionWindowRunner;
    return *runner;
}

}  // namespace

void set_session_window_runner(SessionWindowRunner runner) { installed_runner() = std::move(runner); }

const SessionWindowRunner& session_window_runner() { return installed_runner(); }

std::shared_ptr<RunSession> make_run_session() {
    if (const SessionWindowRunner& window = session_window_runner()) {
        return std::make_shared<RunSession>(
            [services_for_session = default_runner_services(window)](SessionParams params, SessionHandles handles) {
                return run_viewer_session(std::move(params), std::move(handles), services_for_session);
            });
    }
    // The viewer session window is not part of this build: a session ends at once with the reason.
    return std::make_shared<RunSession>([](SessionParams params, SessionHandles handles) {
        SessionResult result;
        result.error = "viewer sessions with a window are not available in this build";
        result.settings = params.settings;
        result.display_id = params.display_id;
        (*handles.event_sink)();
        return result;
    });
}

}  // namespace vesko
