// The program's modes as main dispatches them, and the fatal-error path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/log/fatal_exit.h"

namespace vesko {

// Runs the mode the arguments ask for; returns the process exit code (0, 1 or 2).
int run_program(const std::vector<std::string>& args);

// Runs a viewer session with its window to its end (`vesko HOST` without --headless);
// set at start-up by builds that have a window. The result's error, if any, ends the
// process with code 1.
struct SessionResult;
struct SessionParams;
using WindowedViewer = SessionResult (*)(SessionParams params);
void set_windowed_viewer(WindowedViewer run);

// Runs the desktop application (main window, tray) until it quits: `vesko`, `vesko
// --background` and `vesko HOST [options]`. Installed by main in builds that have the UI;
// without it those starts end with a fatal error.
struct AppServices;
struct StartOptions;
using DesktopApp = void (*)(AppServices services, StartOptions options);
void set_desktop_app(DesktopApp run);

}  // namespace vesko
