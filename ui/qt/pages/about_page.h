// The about page (关于): product and protocol, the viewer window's hotkeys, and the data
// folder with a button that copies its path. It reads nothing of AppState; the folder is
// looked up again at each render. GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

#include "ui/qt/widgets/builders.h"
#include "ui/state/app_state.h"

namespace vesko::ui {

class AboutPage : public ThemedPage {
public:
    AboutPage(AppHandle app, ThemeSource theme, QWidget* parent = nullptr);

    void render();
    // The folder text as shown (and copied).
    const std::string& path_text() const { return path_text_; }

private:
    void on_copy_dir_click();

    AppHandle app_;
    QLabel* path_ = nullptr;
    std::string path_text_;
};

}  // namespace vesko::ui
