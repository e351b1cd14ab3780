// The Qt viewer in the program: installs the session window into the program's
// services and runs `vesko HOST` as a QApplication whose "session" thread runs
// the session.
#pragma once

#include "core/services/app_services.h"

namespace vesko {

// Makes the Qt session window the one every session runs. Called once by main
// before anything else; main also makes run_windowed_viewer the viewer `vesko HOST` runs.
void install_viewer_ui();

// A QApplication on this thread with run_session on a "session" thread; returns
// when the session has ended.
SessionResult run_windowed_viewer(SessionParams params);

}  // namespace vesko
