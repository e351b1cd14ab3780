#include "core/services/app_services.h"

#include "core/base/data_dir.h"
#include "viewer/decode/hevc_probe.h"
#include "viewer/session/session_runner.h"

namespace vesko {

AppServices build_app_services() {
    AppServices services;
    services.host_backend = make_host_backend();
    services.device_name = computer_name("Windows");
    services.hevc_probe = std::make_shared<HevcProbe>([] { return probe_hevc_support(); });
    if (const SessionWindowRunner& window = session_window_runner()) {
        services.run_session = std::make_shared<RunSession>(
            [services_for_session = default_runner_services(window)](SessionParams params, SessionHandles handles) {
                return run_viewer_session(std::move(params), std::move(handles), services_for_session);
            });
        return services;
    }
    // The viewer session window is not part of this build: a session ends at once with the reason.
    services.run_session = std::make_shared<RunSession>([](SessionParams params, SessionHandles handles) {
        SessionResult result;
        result.error = "viewer sessions with a window are not available in this build";
        result.settings = params.settings;
        result.display_id = params.display_id;
        (*handles.event_sink)();
        return result;
    });
    return services;
}

}  // namespace vesko
