// The session window's own chrome on the GUI thread: the title band's painting,
// hover, press and clicks; the popup menus; fullscreen and minimise; the status
// toast and the fullscreen edge toolbar; the texts refreshed every second. It
// acts on the view's window state through run_view_command and may see the window
// end inside any of its handlers: after a command it touches the window state only
// while the view says it is alive.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QFont>
#include <QMenu>
#include <QObject>
#include <QPainter>
#include <QPointer>
#include <QRect>

#include "viewer/chrome/chrome_layout.h"
#include "viewer/chrome/chrome_palette.h"
#include "viewer/chrome/overlay_layout.h"

namespace vesko {

class SessionWidget;
class ToastWindow;
class EdgeToolbar;
struct SessionWindowState;

// The host's name as the window's title and title bar show it: the one it gave once a
// connection is attached, the address asked for before.
const std::string& shown_host_name(const SessionWindowState& window);

class SessionChrome final : public QObject {
public:
    SessionChrome(SessionWidget& view, ToastWindow& toast, EdgeToolbar& edge);
    ~SessionChrome() override;
    SessionChrome(const SessionChrome&) = delete;
    SessionChrome& operator=(const SessionChrome&) = delete;

    // The light or dark palette of the band: the appearance, or the desktop's scheme.
    const ChromePalette& palette() const;
    double scale() const;
    const QFont& ui_font();
    int32_t measure(std::string_view text);

    // The title band (view client coordinates, device pixels).
    BandLayout band_layout();
    void paint_band(QPainter& painter);
    void band_move(QPointF at);
    // Whether the press was on an item (else the band drags the window).
    bool band_press(QPointF at);
    void band_release(QPointF at);
    void band_leave();
    ChromeKey band_hover() const { return title_.hover; }
    ChromeKey band_pressed() const { return title_.pressed; }

    // A click on an item; at is the screen point (device pixels) a menu opens below.
    // after runs once the click's work is done (a menu's: when it closed), while the view lives.
    void run_chrome_item(const ChromeKey& key, QPoint at, std::function<void()> after = {});
    void show_context_menu(uint8_t mode, QPoint at, std::function<void()> after = {});
    void show_full_menu();
    bool menu_showing() const { return !open_menu_.isNull(); }
    QMenu* open_menu() const { return open_menu_; }

    void toggle_fullscreen();
    void minimize();

    void layout_overlays();
    // The one-second refresh: statistics summary, title, overlays.
    void on_second();
    const std::string& stats_short() const { return stats_short_; }
    std::string status_text() const;

    // The edge toolbar's painting and input (its client coordinates in logical
    // pixels, as Qt gives them).
    void paint_edge(QPainter& painter);
    void edge_move(QPointF at, QPointF global);
    void edge_press(QPointF at, QPointF global);
    void edge_release(QPointF at);
    void edge_leave();
    void edge_timer();
    bool edge_expanded() const { return edge_expanded_; }
    EdgeToolbar& edge_toolbar() { return edge_; }
    EdgePanelLayout edge_panel_layout() { return edge_panel(); }
    ToastWindow& toast() { return toast_; }
    void collapse_edge();

protected:
    // The pointer going down into the picture leaves the band.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SessionWindowState* window() const;
    bool alive() const;
    double dpr() const;
    ChipLayout band_chips(const BandLayout& band);
    std::string title_text() const;
    ChromeKey band_hit(QPointF at);
    void invalidate_band();
    QPoint item_screen_point(const ChromeKey& key);
    ChromeRect monitor_rect() const;
    EdgePanelLayout edge_panel();
    void layout_edge_toolbar();
    void layout_toast();
    ChromeKey edge_hit(QPointF at);
    QPoint edge_item_screen_point(const ChromeKey& key);
    QRect to_logical(const ChromeRect& r) const;

    SessionWidget& view_;
    ToastWindow& toast_;
    EdgeToolbar& edge_;
    QFont ui_font_;
    double font_scale_ = 0;

    ChromePointer title_;
    std::string stats_short_;
    OverlaySize toast_size_;
    double overlay_scale_ = 0;  // the scale the regions were made at

    bool edge_expanded_ = false;
    OverlaySize edge_size_;
    ChromeKey edge_hover_;
    ChromeKey edge_pressed_;
    EdgeDrag edge_drag_;

    struct SavedPlacement {
        QRect geometry;
        bool maximized = false;
    };
    std::optional<SavedPlacement> fullscreen_saved_;
    QPointer<QMenu> open_menu_;
};

}  // namespace vesko
