// The main window: one at a time, 980 x 700 centred on the primary screen, at least
// 820 x 560, titled "vesko 远程桌面". Until its pages are built it shows this PC's name and a
// status line. Closing it always closes it; whether the application then quits is
// AppState's decision (the tray may keep it running). GUI thread only.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include "ui/state/app_state.h"

namespace vesko::ui {

inline constexpr int kMainWidth = 980;
inline constexpr int kMainHeight = 700;
inline constexpr int kMainMinWidth = 820;
inline constexpr int kMainMinHeight = 560;
inline constexpr const char* kMainTitle = "vesko 远程桌面";

class MainWindow : public QWidget {
public:
    explicit MainWindow(AppHandle app);

    // Restyles the parts the palette does not reach.
    void restyle();

protected:
    void closeEvent(class QCloseEvent* event) override;

private:
    void render(const AppState& state);

    AppHandle app_;
    QLabel* title_;
    QLabel* status_;
    Subscription observer_;
};

// Activates the open main window, or opens a new one.
void open_main_window(const AppHandle& app);
// The open main window, or null.
MainWindow* main_window();

// The one line the stand-in window shows about the application's state.
std::string main_status_line(const AppState& state);

}  // namespace vesko::ui
