// The settings page (设置): the appearance choice, eight switches for the next viewer
// session and two for the main window. Every change is saved at once; the ten switches are
// off limits while a viewer session runs.
//
// Built once; render() applies the page model of the AppState current at each notify.
// GUI thread only.
#pragma once

#include <array>
#include <functional>

#include <QWidget>

#include "ui/qt/widgets/builders.h"
#include "ui/state/app_state.h"

namespace vesko::ui {

class SettingsPage : public QWidget {
public:
    // set_appearance applies and saves an appearance choice (the title bar's button does
    // the same).
    SettingsPage(AppHandle app, ThemeSource theme, std::function<void(Appearance)> set_appearance,
                 QWidget* parent = nullptr);

    void render();

protected:
    // A new theme in force (the application style sheet changes with it) restyles the page at
    // once, also when no AppState notify follows (the desktop switched light and dark).
    void changeEvent(QEvent* event) override;

private:
    void on_setting_switch_click(size_t index, bool on);
    void on_appearance_chip_click(int index);

    AppHandle app_;
    ThemeSource theme_;
    std::function<void(Appearance)> set_appearance_;
    std::array<ToggleSwitch*, 10> switches_{};
    SegmentedControl* appearance_ = nullptr;
};

}  // namespace vesko::ui
