// A stand-in for the session runner over connect_session, for the tests that run the
// desktop application against a real or scripted host without a session window.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "core/services/app_services.h"
#include "core/viewer/viewer_session.h"

namespace vesko::ui::testing {

// Connects, reports the picture as up, waits for stop, hands back what it reached.
// before_end edits what is handed back before the last report (as the session window's
// menus would change the settings).
inline SessionResult connect_until_stopped(const SessionParams& params, const SessionHandles& handles,
                                           const std::function<void(SessionResult&)>& before_end = {}) {
    SessionResult r;
    r.settings = params.settings;
    r.display_id = params.display_id;
    auto session = connect_session(params.host, params.port, stream_params_for_session(params, false));
    if (!session) {
        r.error = session.error().full();
        (*handles.event_sink)();
        return r;
    }
    handles.connected->store(true);
    (*handles.event_sink)();
    while (!handles.stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.host_name = session->host.host_name;
    r.display_id = session->host.display_id;
    r.os = session->host.os;
    r.displays = session->host.displays;
    if (before_end) before_end(r);
    (*handles.event_sink)();
    return r;
}

}  // namespace vesko::ui::testing
