// The desktop application's start-up order, with the toolkit's steps injected so the order
// itself is plain code: theme, AppState (channel, config, discovery), the stored appearance,
// the background work, the main window unless in the background, the tray last.
#pragma once

#include <functional>

#include "core/base/error.h"
#include "core/services/app_services.h"
#include "ui/state/app_state.h"

namespace vesko::ui {

struct StartupSteps {
    std::function<Status()> install_theme;
    // The platform's override and the widget set's mode; the appearance byte is set here.
    std::function<void(Appearance)> apply_appearance;
    std::function<void(const AppHandle&)> open_main_window;
    // Installs the tray with its observer; false when no icon could be shown.
    std::function<bool(const AppHandle&)> install_tray;
};

// Runs start-up; the returned AppState lives until the application quits. hooks are
// installed before any update, so a command queued during start-up already reaches them.
AppHandle on_app_launched(AppServices services, StartOptions options, AppDeps deps, UiHooks hooks,
                          const StartupSteps& steps);

}  // namespace vesko::ui
