#include "viewer/session/session_window_state.h"

namespace vesko {

namespace {

// Time sources are shared by reference count; the system's lives for the process.
std::shared_ptr<TimeSource> shared_system_time() {
    return std::shared_ptr<TimeSource>(&system_time(), [](TimeSource*) {});
}

}  // namespace

SessionConnector stoppable_connector(std::weak_ptr<const ViewerShared> shared) {
    return [shared = std::move(shared)](std::string_view host, uint16_t port, const StreamParams& stream) {
        ConnectTimeouts timeouts;
        timeouts.cancel = [shared] {
            auto record = shared.lock();
            return !record || record->stop.load() != 0;
        };
        return connect_session(host, port, stream, timeouts);
    };
}

SessionWindowState::SessionWindowState(SessionHandles session_handles, std::shared_ptr<ViewerShared> shared_record,
                                       Sender<RenderStream> render_sender, SessionParams session_params,
                                       ViewSurface& view_surface)
    : render_tx(std::move(render_sender)),
      handles(std::move(session_handles)),
      shared(std::move(shared_record)),
      view(view_surface),
      connector(stoppable_connector(shared)),
      time(shared_system_time()),
      params(session_params),
      last_good(std::move(session_params)),
      clipboard_seq(view_surface.clipboard_sequence()) {}

}  // namespace vesko
