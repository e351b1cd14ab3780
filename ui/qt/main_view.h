// The main window: a frameless top level, 980 x 700 centred on the primary screen, at least
// 820 x 560, titled "vesko 远程桌面", whose content draws its own title bar (breadcrumb,
// appearance button, minimise, maximise, close), the sidebar, the page stack and the status
// bar. The widgets are built once from the widget kit; each AppState notify sets their
// texts, visibility and states from the view models, and each theme apply replaces the
// style sheet and repaints the widgets, which look their colours up as they paint. One window at a time;
// closing it deletes it, and whether the application then quits is AppState's decision.
// GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "ui/qt/devices_page.h"
#include "ui/qt/theme_applier.h"
#include "ui/qt/widgets/builders.h"
#include "ui/qt/widgets/controls.h"
#include "ui/qt/widgets/painted.h"
#include "ui/state/app_state.h"

class QWindowStateChangeEvent;

namespace vesko::ui {

class HostPage;
class SettingsPage;
class AboutPage;

inline constexpr const char* kMainTitle = "vesko 远程桌面";
inline constexpr int kTitleBarHeight = 34;
inline constexpr int kResizeBorder = 5;  // px inside the window's edge that start a resize

class MainView : public QWidget {
public:
    MainView(AppHandle app, ThemeApplier& theme);
    ~MainView() override;

    // The colours in force changed: the style sheet, then a render.
    void restyle();
    // Sets every widget from AppState and the view's own fields.
    void render();
    // Brings the window back (the tray, a second start, the end of a session): only a
    // minimised state is undone, so a maximised window comes back maximised; raised and
    // made active.
    void bring_back();
    // A new appearance choice: stored and saved, then put in force.
    void set_appearance(Appearance value);

    // The connect form's operations, shared by the handlers.
    void fill_form_from_host(std::string_view address, uint16_t port);
    void refresh_display_select();
    std::optional<std::pair<std::string, uint16_t>> parsed_address() const;
    void submit_connect();

    DevicesPage* devices_page() const { return devices_; }
    QWidget* page_widget(Page page) const { return pages_[static_cast<size_t>(page)]; }
    const std::vector<uint32_t>& display_ids() const { return display_ids_; }
    bool window_hidden() const { return window_hidden_; }
    uint64_t last_session_events() const { return last_session_events_; }
    const AppHandle& app() const { return app_; }
    ThemeApplier& theme_applier() const { return theme_; }
    // The theme in force (the built-in light one when none has been applied yet).
    const Theme& theme() const;

protected:
    void closeEvent(class QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void note_shown_state(const QWindowStateChangeEvent* event);
    void build_title_bar();
    void build_body();
    void build_status_bar();
    void wire_devices_page();
    void on_app_state_changed();
    void render_frame(const AppState& s);
    void render_devices(const AppState& s);
    // The edges a press at a point of one of the window's widgets resizes; none while maximised.
    Qt::Edges resize_edges_at(const QWidget& widget, QPointF at) const;
    void show_resize_cursor(Qt::Edges edges);
    template <class F>
    void update_and_save(F&& change);

    AppHandle app_;
    ThemeApplier& theme_;
    ThemeSource theme_source_;
    std::vector<uint32_t> display_ids_;
    uint64_t last_session_events_ = 0;
    bool window_hidden_ = false;
    // Maximised or full screen as last seen while the window was shown: what bring_back
    // restores. Qt's own state is not used for that while the window is minimised, since
    // it follows every passing _NET_WM_STATE the window manager writes while it iconifies
    // the window (openbox has been seen to report a maximised window as neither maximised
    // nor minimised for a moment), and restoring from such a state un-maximises it.
    Qt::WindowStates shown_state_ = Qt::WindowNoState;
    bool rendering_ = false;
    bool resize_cursor_shown_ = false;  // the application's override cursor is ours

    QWidget* title_bar_ = nullptr;
    QLabel* crumb_page_ = nullptr;
    Button* appearance_ = nullptr;
    std::array<CaptionButton*, 3> captions_{};  // minimise, maximise or restore, close
    QWidget* sidebar_ = nullptr;
    std::array<NavButton*, 4> nav_{};
    QWidget* content_ = nullptr;  // the scroll area
    QWidget* column_ = nullptr;   // the centred column inside it
    QWidget* pages_box_ = nullptr;
    std::array<QWidget*, 4> pages_{};
    DevicesPage* devices_ = nullptr;
    HostPage* host_page_ = nullptr;
    SettingsPage* settings_page_ = nullptr;
    AboutPage* about_page_ = nullptr;
    QWidget* status_bar_ = nullptr;
    StatusLine host_line_;
    StatusLine session_line_;
    QLabel* version_ = nullptr;
    Subscription observer_;
};

// Activates the open main window, or opens a new one.
void open_main_window(const AppHandle& app, ThemeApplier& theme);
// The open main window, or null.
MainView* main_view();

// The main view's style sheet for a theme: every colour it holds is the theme's.
QString main_view_style_sheet(const Theme& theme);

}  // namespace vesko::ui
