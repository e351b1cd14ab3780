// Puts the theme set into force on the Qt widgets: the palette and style sheet of the theme
// the appearance selects, and the desktop's own light/dark preference read from the
// freedesktop portal's "color-scheme" over D-Bus (1 = prefers dark; anything else, or no
// portal, = light), followed while the appearance is "follow the system".
//
// GUI thread only.
#pragma once

#include <functional>
#include <optional>

#include <QDBusVariant>
#include <QObject>
#include <QPalette>
#include <QString>
#include <QVariant>

#include "core/config/config.h"
#include "ui/state/theme.h"

namespace vesko::ui {

inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kPortalSettings = "org.freedesktop.portal.Settings";
inline constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
inline constexpr const char* kColorSchemeKey = "color-scheme";

// The portal's preference: Read once, then SettingChanged.
class PortalColorScheme : public QObject {
    Q_OBJECT
public:
    explicit PortalColorScheme(QObject* parent = nullptr);
    // Whether the desktop prefers dark, as last read or reported.
    bool prefers_dark() const { return dark_; }
    bool portal_found() const { return found_; }
    std::function<void(bool dark)> on_change;

private Q_SLOTS:
    void setting_changed(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    bool dark_ = false;
    bool found_ = false;
};

class ThemeApplier {
public:
    ThemeApplier();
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
    PortalColorScheme* portal_;  // owned by the application object
};

// The palette and style sheet of a theme, as every widget gets them.
QPalette palette_of(const Theme& theme);
QString style_sheet_of(const Theme& theme);

}  // namespace vesko::ui
