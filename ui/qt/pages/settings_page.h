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

class SettingsPage : public ThemedPage {
public:
    // set_appearance applies and saves an appearance choice (the title bar's button does
    // the same).
    SettingsPage(AppHandle app, ThemeSource theme, std::function<void(Appearance)> set_appearance,
                 QWidget* parent = nullptr);

    void render();

private:
    void on_setting_switch_click(size_t index, bool on);
    void on_appearance_chip_click(int index);

    AppHandle app_;
    std::function<void(Appearance)> set_appearance_;
    std::array<ToggleSwitch*, 10> switches_{};
    SegmentedControl* appearance_ = nullptr;
};

}  // namespace vesko::ui
