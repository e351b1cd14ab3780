// Puts the theme set into force on the Qt widgets: the palette and style sheet of the theme
// the appearance selects, and the desktop's own light/dark preference read from the
// desktop portal (platform/qt/portal_color_scheme.h), followed while the appearance is
// "follow the system".
//
// GUI thread only.
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QPalette>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "core/config/config.h"
#include "platform/qt/portal_color_scheme.h"
#include "ui/state/theme.h"

namespace vesko::ui {

class ThemeApplier {
public:
    ThemeApplier();
    ~ThemeApplier();
    ThemeApplier(const ThemeApplier&) = delete;
    ThemeApplier& operator=(const ThemeApplier&) = delete;
    // The start-up theme step; the error is what goes out as "theme: {}".
    Status install();
    // Steps 2 to 4 of applying an appearance: the byte, then the mode and the colours.
    void apply(Appearance appearance);
    bool dark() const { return registry_.dark_mode; }
    const ThemeRegistry& registry() const { return registry_; }
    const Theme* active() const { return registry_.active(); }
    PortalColorScheme& portal() { return *portal_; }
    // Runs after each change of the colours in force (windows restyle their own parts).
    std::function<void()> on_applied;

private:
    void use_mode(bool dark);
    ThemeRegistry registry_;
    Appearance appearance_ = Appearance::System;
    QPointer<PortalColorScheme> portal_;  // the application's one reader (desktop_color_scheme)
};

// The palette and style sheet of a theme, as every widget gets them.
QPalette palette_of(const Theme& theme);
QString style_sheet_of(const Theme& theme);

}  // namespace vesko::ui
