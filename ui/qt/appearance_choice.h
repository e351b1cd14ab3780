// A new appearance choice from the main window (the settings page's choice, the title
// bar's button): stored and saved, then put in force on the widgets and the process-wide
// byte the session windows paint by. GUI thread only.
#pragma once

#include "core/config/config.h"
#include "ui/qt/theme_applier.h"
#include "ui/state/app_state.h"

namespace vesko::ui {

void set_appearance(const AppHandle& app, ThemeApplier& theme, Appearance value);

}  // namespace vesko::ui
