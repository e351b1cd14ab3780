#include <csignal>

#include "app/cli.h"
#include "app/entry.h"
#include "core/base/log.h"
#include "core/base/panic.h"
#include "core/log/logs.h"
#include "platform/crash.h"
#ifdef VESKO_WITH_VIEWER_UI
#include "viewer/qt/viewer_app.h"
#endif
#ifdef VESKO_WITH_DESKTOP_UI
#include "ui/qt/run_ui.h"
#endif

int main(int argc, char** argv) {
    using namespace vesko;
    // A peer or a reader that went away must give an error, never end the process.
    std::signal(SIGPIPE, SIG_IGN);
    crash_state().main_tid = current_tid();
    open_crash_log();
    install_crash_handler();
    route_terminate_to_panic();
    set_log_sink(trace);
#ifdef VESKO_WITH_VIEWER_UI
    install_viewer_ui();
    set_windowed_viewer(&run_windowed_viewer);
#endif
#ifdef VESKO_WITH_DESKTOP_UI
    set_desktop_app(
        [](AppServices services, StartOptions options) { vesko::ui::run_ui(std::move(services), std::move(options)); });
#endif
    return run_program(program_arguments(argc, argv));
}
