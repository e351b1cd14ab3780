// The desktop application's entry: a QApplication on the calling (main) thread, start-up in
// its order, the event loop until the application quits.
#pragma once

#include <functional>

#include "core/services/app_services.h"
#include "ui/state/app_state.h"

namespace vesko::ui {

// What a test may change: the state's dependencies (its fakes keep the network quiet), and a
// look at AppState once start-up has run.
struct RunUiOptions {
    AppDeps deps;
    std::function<void(const AppHandle&)> on_started;
};

// Returns when the application has quit. A start without arguments that finds a running
// application hands over to it ("reopen") and returns at once. A quit that gave up waiting
// for its session ends the process with code 0 instead: that session's thread still
// reaches Qt.
void run_ui(AppServices services, StartOptions options);
void run_ui_with(AppServices services, StartOptions options, RunUiOptions ui_options);

}  // namespace vesko::ui
