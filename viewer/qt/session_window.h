// The window side of one viewer session, called on the "session" thread. The GUI
// thread (which owns every window) builds the view and later runs its half of
// the teardown; this thread starts "render", "audio" and "watchdog", waits for the
// view to close, sets the stop byte, joins the three and only then has the view
// and its video window deleted. Threads are never joined on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "core/base/thread.h"
#include "viewer/qt/render_thread_input.h"
#include "viewer/session/session_runner.h"

namespace vesko {

struct SessionWindowServices {
    RenderThreadBody render = default_render_body();
    std::function<void(std::shared_ptr<ViewerShared>)> audio;
    std::function<void(std::shared_ptr<ViewerShared>)> watchdog;
    // How the three threads start; tests make a start fail.
    std::function<Result<Thread>(std::string_view name, ThreadPriority priority, std::function<void()> body)> spawn;
};
SessionWindowServices default_session_window_services();

// Fails without a QApplication, when called on the GUI thread, or when the window
// cannot be built or its threads started.
Result<WindowOutcome> run_session_window(SessionParams params, ViewerSession session, SessionHandles handles,
                                         const SessionWindowServices& services);

}  // namespace vesko
