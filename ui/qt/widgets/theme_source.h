// How the main window's widgets reach the colours in force: a callable that answers the
// active theme each time it is asked, so a paint or a render never holds on to a colour
// of a theme that has since been replaced. GUI thread only.
#pragma once

#include <functional>

#include <QColor>
#include <QFont>
#include <QString>

#include "ui/state/theme.h"

namespace vesko::ui {

class ThemeApplier;

using ThemeSource = std::function<const Theme&()>;

// The applier's active theme; the built-in light one before any theme is in force.
const Theme& theme_in_force(const ThemeApplier& applier);
ThemeSource theme_source(const ThemeApplier& applier);

QColor qcolor(Rgba c);
// The theme colour of key with its alpha multiplied by factor (dimmed dots, notes).
QColor theme_color(const Theme& theme, std::string_view key, double alpha_factor = 1.0);
// "rgba(r, g, b, a)" for style sheets.
QString css_rgba(const QColor& c);

// The application's font at a text size of px logical pixels (kept fractional: the point
// size follows the screen's logical dpi) and a weight (400 regular ... 600 semibold).
QFont text_font(double px, int weight = 400);
// The same in the theme's monospace family.
inline constexpr const char* kMonospaceFamily = "Noto Sans Mono CJK SC";
QFont mono_font(double px, int weight = 400);

}  // namespace vesko::ui
