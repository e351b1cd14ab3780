// The desktop's own light/dark preference, read from the freedesktop portal's
// "color-scheme" over D-Bus (1 = prefers dark; anything else, no bus or no portal
// = light) and followed through its SettingChanged signal. Shared by the desktop
// application's theme and the session window's chrome.
//
// GUI thread only.
#pragma once

#include <functional>

#include <QDBusVariant>
#include <QObject>
#include <QString>

namespace vesko {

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

Q_SIGNALS:
    // After on_change, for every other follower.
    void changed(bool dark);

private Q_SLOTS:
    void setting_changed(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    bool dark_ = false;
    bool found_ = false;
};

// The application's one watch of the portal, made on first use and owned by the
// application object; followers connect to changed.
PortalColorScheme& desktop_color_scheme();

}  // namespace vesko
