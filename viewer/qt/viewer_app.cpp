#include "viewer/qt/viewer_app.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <QApplication>
#include <QMetaObject>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "core/base/thread.h"
#include "viewer/qt/session_window.h"
#include "viewer/session/session_runner.h"

namespace vesko {

void install_viewer_ui() {
    set_session_window_runner([](SessionParams params, ViewerSession session, SessionHandles handles) {
        return run_session_window(std::move(params), std::move(session), std::move(handles),
                                  default_session_window_services());
    });
}

namespace {

// Qt ends the process when it cannot reach the display; the session's error says why instead.
std::optional<std::string> display_problem() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') return std::nullopt;
    const char* x = std::getenv("DISPLAY");
    if (x == nullptr || *x == '\0') return "the session window needs a display (DISPLAY is not set)";
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool failed = xcb_connection_has_error(c) != 0;
    xcb_disconnect(c);
    if (failed) return fmt::format("xcb_connect: cannot open display {}", x);
    return std::nullopt;
}

}  // namespace

SessionResult run_windowed_viewer(SessionParams params) {
    if (auto problem = display_problem()) {
        SessionResult result;
        result.error = std::move(*problem);
        result.settings = params.settings;
        result.display_id = params.display_id;
        return result;
    }
    int argc = 1;
    char name[] = "vesko";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const std::shared_ptr<RunSession> run_session = make_run_session();
    SessionResult result;
    auto session = spawn_thread("session", ThreadPriority::Normal, [&] {
        result = (*run_session)(std::move(params), SessionHandles{});
        QMetaObject::invokeMethod(
            &app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    if (!session) {
        result.error = std::move(session.error()).context("start the session thread").full();
        return result;
    }
    QApplication::exec();
    session->join();
    return result;
}

}  // namespace vesko
