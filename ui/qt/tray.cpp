#include "ui/qt/tray.h"

#include <cstdio>

#include <QIcon>
#include <QPixmap>

namespace vesko::ui {

namespace {

void report(const char* text) {
    std::fprintf(stderr, "tray icon: %s\n", text);
    std::fflush(stderr);
}

}  // namespace

QImage tray_qimage(bool badge) {
    const TrayImage rgba = tray_icon_rgba(badge);
    // copy(): the QImage must own its pixels, the array goes out of scope.
    return QImage(rgba.data(), kTrayIconSize, kTrayIconSize, kTrayIconSize * 4, QImage::Format_RGBA8888).copy();
}

std::unique_ptr<Tray> Tray::install(const AppHandle& app) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        report("no system tray is available");
        return nullptr;
    }
    const AppState& state = app->read();
    auto tray = std::unique_ptr<Tray>(new Tray());
    tray->menu_ = std::make_unique<QMenu>();
    const bool has_backend = state.host_backend != nullptr;
    for (size_t i = 0; i < kTrayMenu.size(); ++i) {
        const TrayMenuEntry& entry = kTrayMenu[i];
        if (!entry.command) {
            tray->actions_[i] = tray->menu_->addSeparator();
            continue;
        }
        QAction* action =
            tray->menu_->addAction(QString::fromUtf8(entry.text.data(), static_cast<qsizetype>(entry.text.size())));
        action->setCheckable(entry.checkable);
        if (entry.checkable) action->setChecked(state.host_running);
        action->setEnabled(entry.enabled_at_start && (!entry.needs_backend || has_backend));
        QObject::connect(action, &QAction::triggered,
                         [tx = state.events_tx, command = *entry.command] { tx.post(event::Tray{command}); });
        tray->actions_[i] = action;
    }
    tray->icon_ = std::make_unique<QSystemTrayIcon>();
    tray->icon_->setIcon(QIcon(QPixmap::fromImage(tray_qimage(false))));
    tray->icon_->setToolTip(QString::fromUtf8(kTrayTooltip.data(), static_cast<qsizetype>(kTrayTooltip.size())));
    tray->icon_->setContextMenu(tray->menu_.get());  // Qt opens it on a right click only
    QObject::connect(tray->icon_.get(), &QSystemTrayIcon::activated,
                     [tx = state.events_tx](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                             tx.post(event::Tray{TrayCommand::Open});
                     });
    tray->icon_->show();
    Tray* raw = tray.get();
    tray->observer_ = app->observe([raw](AppModel& model) { return raw->sync(model.read()); });
    return tray;
}

Tray::~Tray() {
    observer_.reset();
    if (icon_) icon_->hide();
}

bool Tray::sync(const AppState& state) {
    const TrayView view = tray_view(state);
    actions_[2]->setChecked(view.hosting_checked);
    actions_[4]->setEnabled(view.disconnect_enabled);
    icon_->setToolTip(QString::fromStdString(view.tooltip));
    if (badge_.change_to(view.badge)) {
        icon_->setIcon(QIcon(QPixmap::fromImage(tray_qimage(view.badge))));
        ++redraws_;
    }
    return true;
}

}  // namespace vesko::ui
