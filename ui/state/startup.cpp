#include "ui/state/startup.h"

#include <cstdio>

#include <fmt/format.h>

#include "core/config/appearance.h"

namespace vesko::ui {

namespace {

void report(std::string_view prefix, const Error& error) {
    const std::string line = fmt::format("{}: {}\n", prefix, error.full());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

AppHandle on_app_launched(AppServices services, StartOptions options, AppDeps deps, UiHooks hooks,
                          const StartupSteps& steps) {
    if (steps.install_theme) {
        if (auto installed = steps.install_theme(); !installed) report("theme", installed.error());
    }
    AppHandle app = AppState::create(std::move(services), std::move(deps));
    app->update([&](AppState& s, AppContext&) { s.hooks = std::move(hooks); });

    const Appearance appearance = app->read().config.ui.appearance;
    set_global_appearance(static_cast<uint8_t>(appearance));
    if (steps.apply_appearance) steps.apply_appearance(appearance);

    app->update([&](AppState& s, AppContext& cx) { s.start_background(std::move(options.auto_connect), cx); });

    bool window_open = false;
    if (!options.background && steps.open_main_window) {
        steps.open_main_window(app);
        window_open = true;
    }
    const bool tray = steps.install_tray && steps.install_tray(app);
    app->update([&](AppState& s, AppContext&) { s.tray_shown = tray; });
    // A background start without a tray icon would leave a running (maybe hosting)
    // application with nothing on screen to reach or quit it by.
    if (!tray && !window_open && steps.open_main_window) steps.open_main_window(app);
    return app;
}

}  // namespace vesko::ui
