// The notification-area icon: QSystemTrayIcon with its QMenu, handlers that only post
// TrayCommands, and the AppState observer that keeps check mark, enabled state, tooltip and
// the status dot current. GUI thread only.
#pragma once

#include <array>
#include <memory>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QSystemTrayIcon>

#include "ui/state/app_state.h"
#include "ui/state/tray_model.h"

namespace vesko::ui {

QImage tray_qimage(bool badge);

class Tray {
public:
    // Installs the tray, or writes "tray icon: {}" and returns null when no tray host runs.
    static std::unique_ptr<Tray> install(const AppHandle& app);
    ~Tray();

    QSystemTrayIcon& icon() { return *icon_; }
    QMenu& menu() { return *menu_; }
    // The menu's entries in table order (separators included).
    const std::array<QAction*, kTrayMenu.size()>& actions() const { return actions_; }
    bool badge_shown() const { return badge_.shown; }
    int redraws() const { return redraws_; }

private:
    Tray() = default;
    bool sync(const AppState& state);

    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    std::array<QAction*, kTrayMenu.size()> actions_{};
    TrayBadge badge_;
    int redraws_ = 0;
    Subscription observer_;
};

}  // namespace vesko::ui
