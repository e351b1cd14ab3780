#include "viewer/qt/session_chrome.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "core/config/appearance.h"
#include "platform/qt/portal_color_scheme.h"
#include "viewer/chrome/window_geometry.h"
#include "viewer/qt/chrome_painter.h"
#include "viewer/qt/edge_toolbar.h"
#include "viewer/qt/glyphs.h"
#include "viewer/qt/screen_position.h"
#include "viewer/qt/session_input.h"
#include "viewer/qt/session_menu.h"
#include "viewer/qt/session_widget.h"
#include "viewer/qt/toast_window.h"
#include "viewer/session/session_texts.h"
#include "viewer/session/view_commands.h"

namespace vesko {

namespace {

int32_t to_device(double logical, double dpr) { return static_cast<int32_t>(std::lround(logical * dpr)); }

}  // namespace

SessionChrome::SessionChrome(SessionWidget& view, ToastWindow& toast, EdgeToolbar& edge)
    : view_(view), toast_(toast), edge_(edge) {
    edge_.set_chrome(this);
    // A change of the desktop's scheme repaints the band at once.
    connect(&desktop_color_scheme(), &PortalColorScheme::changed, this, [this](bool) { invalidate_band(); });
    if (QWindow* video = view_.video_window()) video->installEventFilter(this);
}

bool SessionChrome::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Enter && window() != nullptr && !title_.hover.is_nothing()) {
        title_.hover = {};
        invalidate_band();
    }
    return false;
}

SessionChrome::~SessionChrome() {
    edge_.set_chrome(nullptr);
    if (QMenu* menu = open_menu_) {
        menu->disconnect();
        delete menu;
    }
}

SessionWindowState* SessionChrome::window() const { return view_.window(); }
bool SessionChrome::alive() const { return view_.view_alive(); }
double SessionChrome::dpr() const { return view_.devicePixelRatioF(); }
double SessionChrome::scale() const { return view_.scale(); }

const ChromePalette& SessionChrome::palette() const {
    return choose_palette(global_appearance(), desktop_color_scheme().prefers_dark());
}

const QFont& SessionChrome::ui_font() {
    const double s = scale();
    if (s != font_scale_) {
        ui_font_ = chrome_ui_font(s);
        font_scale_ = s;
    }
    return ui_font_;
}

int32_t SessionChrome::measure(std::string_view text) { return measure_text(ui_font(), text); }

QRect SessionChrome::to_logical(const ChromeRect& r) const {
    const double d = dpr();
    return QRect(static_cast<int>(std::lround(r.left / d)), static_cast<int>(std::lround(r.top / d)),
                 static_cast<int>(std::lround((r.right - r.left) / d)),
                 static_cast<int>(std::lround((r.bottom - r.top) / d)));
}

const std::string& shown_host_name(const SessionWindowState& window) {
    return window.attached ? window.attached->host().host_name : window.params.host;
}

std::string SessionChrome::title_text() const {
    const SessionWindowState* w = window();
    if (w == nullptr) return {};
    return shown_host_name(*w);
}

std::string SessionChrome::status_text() const {
    const SessionWindowState* w = window();
    if (w == nullptr) return {};
    return title_status_text(w->game_mode, w->params.settings.show_stats, stats_short_);
}

BandLayout SessionChrome::band_layout() {
    const int32_t w = client_width(to_device(view_.width(), dpr()));
    return caption_buttons(w, scale(), view_.isMaximized(), menu_context(*window()),
                           [this](std::string_view t) { return measure(t); });
}

ChipLayout SessionChrome::band_chips(const BandLayout& band) {
    return title_bar_chips(title_text(), display_chip_labels(*window()), band.title.left, band.title.right, scale(),
                           window()->fullscreen, [this](std::string_view t) { return measure(t); });
}

void SessionChrome::invalidate_band() {
    const SessionWindowState* w = window();
    if (w == nullptr || w->fullscreen) return;
    const int32_t h = title_bar_height(scale(), false);
    if (h < 1) return;
    view_.update(QRect(0, 0, view_.width(), static_cast<int>(std::ceil(h / dpr()))));
}

void SessionChrome::paint_band(QPainter& painter) {
    SessionWindowState* w = window();
    if (w == nullptr || w->fullscreen) return;
    const double s = scale();
    const int32_t band_height = title_bar_height(s, false);
    const int32_t width = client_width(to_device(view_.width(), dpr()));
    if (width < 1 || band_height < 1) return;
    const ChromePalette& colours = palette();
    painter.scale(1.0 / dpr(), 1.0 / dpr());
    painter.fillRect(QRect(0, 0, width, band_height), chrome_colour(colours.background));
    const QFont& font = ui_font();
    const BandLayout band = band_layout();
    for (const ChromeItem& item : band.items) {
        draw_chrome_item(painter, item, title_.hover == item.key(), title_.pressed == item.key(), w->window_active,
                         colours, font, s);
    }
    draw_chrome_text(painter, font, title_text(), band.title,
                     chrome_colour(title_text_color(w->window_active, colours)), TextAlign::Ellipsis);
    const ChipLayout chips = band_chips(band);
    for (const DisplayChip& chip : chips.chips) {
        const ChromeKey key{kChipItem, 0, chip.index};
        draw_chip(painter, chip, title_.hover == key, title_.pressed == key, colours, font, s);
    }
    const std::string status = status_text();
    if (!status.empty() && band.title.right - chips.x_end > 40) {
        draw_chrome_text(painter, font, status, {chips.x_end, band.title.top, band.title.right, band.title.bottom},
                         chrome_colour(colours.text_dim), TextAlign::Ellipsis);
    }
}

ChromeKey SessionChrome::band_hit(QPointF at) {
    SessionWindowState* w = window();
    if (w == nullptr || w->fullscreen) return {};
    const BandLayout band = band_layout();
    const ChipLayout chips = band_chips(band);
    return title_hit_test(band, chips, title_bar_height(scale(), false), to_device(at.x(), dpr()),
                          to_device(at.y(), dpr()));
}

void SessionChrome::band_move(QPointF at) {
    if (title_.set_hover(band_hit(at))) invalidate_band();
}

bool SessionChrome::band_press(QPointF at) {
    const ChromeKey hit = band_hit(at);
    title_.press(hit);
    invalidate_band();
    return !hit.is_nothing();
}

void SessionChrome::band_release(QPointF at) {
    const auto key = title_.release(band_hit(at));
    title_.pressed = {};
    invalidate_band();
    if (key) run_chrome_item(*key, item_screen_point(*key));
}

void SessionChrome::band_leave() {
    const QPointF at = QCursor::pos() - screen_origin(view_);
    const ChromeKey hit = band_hit(at);
    if (title_.set_hover(hit)) invalidate_band();
    if (hit.is_nothing()) title_.pressed = {};
}

QPoint SessionChrome::item_screen_point(const ChromeKey& key) {
    const QPoint origin = screen_origin(view_);
    const double d = dpr();
    const QPoint device_origin(to_device(origin.x(), d), to_device(origin.y(), d));
    if (window() == nullptr) return device_origin;
    for (const ChromeItem& item : band_layout().items) {
        if (item.key() == key) return device_origin + QPoint(item.rect.left, item.rect.bottom);
    }
    return device_origin;
}

void SessionChrome::run_chrome_item(const ChromeKey& key, QPoint at, std::function<void()> after) {
    SessionWindowState* w = window();
    if (w == nullptr) return;
    const ChromeAction action = chrome_item_action(key, view_.isMaximized());
    switch (action.kind) {
        case ChromeAction::Kind::Command: run_view_command(*w, action.command); break;
        case ChromeAction::Kind::Menu:
            // The menu shows past this handler; after runs once it closed.
            show_context_menu(action.menu_mode, at + QPoint(0, scaled(2, scale())), std::move(after));
            return;
        case ChromeAction::Kind::CollapseEdge: collapse_edge(); break;
        case ChromeAction::Kind::Maximize: view_.showMaximized(); break;
        case ChromeAction::Kind::Restore: view_.showNormal(); break;
        case ChromeAction::Kind::Nothing: break;
    }
    if (after && alive()) after();
}

void SessionChrome::show_context_menu(uint8_t mode, QPoint at, std::function<void()> after) {
    SessionWindowState* w = window();
    if (w == nullptr || menu_showing()) return;
    const std::vector<MenuItem> items = open_context_menu(*w, mode);
    auto* menu = new QMenu(&view_);
    build_popup_menu(*menu, items);
    open_menu_ = menu;
    auto chosen = std::make_shared<uint32_t>(0);
    connect(menu, &QMenu::triggered, menu, [chosen](QAction* action) { *chosen = menu_id_of(action); });
    // The menu shows without a nested event loop: the window may end while it is
    // open, and the chosen action is triggered just after the menu hides.
    connect(menu, &QMenu::aboutToHide, this, [this, menu, chosen, after = std::move(after)]() mutable {
        QTimer::singleShot(0, this, [this, menu, chosen, after = std::move(after)] {
            menu->deleteLater();
            if (!alive()) return;
            close_context_menu(*window(), *chosen);
            if (after && alive()) after();
        });
    });
    const double d = dpr();
    // The window's own keyboard grab lets go first (menu_open is set): the menu takes it
    // while it shows, and letting go later would end the menu's grab too.
    if (SessionInput* input = view_.input()) input->refresh();
    menu->popup(QPoint(static_cast<int>(std::lround(at.x() / d)), static_cast<int>(std::lround(at.y() / d))));
}

void SessionChrome::show_full_menu() {
    SessionWindowState* w = window();
    if (w == nullptr) return;
    QPoint at;
    if (!w->fullscreen) {
        at = item_screen_point({kToolbarItem, kMoreButton, 0});
    } else if (edge_.isVisible()) {
        const QRect g = screen_rect(edge_);
        at = QPoint(to_device(g.left(), dpr()), to_device(g.top() + g.height(), dpr()));
    } else {
        const QRect g = screen_rect(view_);
        at = QPoint(to_device(g.left() + g.width() / 2.0, dpr()), to_device(g.top(), dpr()));
    }
    show_context_menu(kFullMenu, at + QPoint(0, scaled(2, scale())));
}

void SessionChrome::toggle_fullscreen() {
    SessionWindowState* w = window();
    if (w == nullptr) return;
    if (!fullscreen_saved_) {
        fullscreen_saved_ =
            SavedPlacement{view_.isMaximized() ? view_.normalGeometry() : screen_rect(view_), view_.isMaximized()};
        w->fullscreen = true;
        QScreen* screen = view_.screen() != nullptr ? view_.screen() : QGuiApplication::primaryScreen();
        view_.showFullScreen();
        // A window manager honours the state; without one the geometry does it.
        if (screen != nullptr) view_.setGeometry(screen->geometry());
    } else {
        const SavedPlacement saved = *fullscreen_saved_;
        fullscreen_saved_.reset();
        w->fullscreen = false;
        view_.showNormal();
        view_.setGeometry(saved.geometry);
        if (saved.maximized) view_.showMaximized();
    }
    w->params.settings.fullscreen = w->fullscreen;
    edge_expanded_ = false;
    edge_size_ = {};
    view_.layout_video();
    view_.clip_cursor_to_video();
    layout_overlays();
    view_.update();
}

void SessionChrome::minimize() { view_.showMinimized(); }

void SessionChrome::on_second() {
    SessionWindowState* w = window();
    if (w == nullptr) return;
    if (w->attached) {
        const StatsSnapshot stats = stats_snapshot(*w->attached->session.stats);
        const auto [width, height] = unpack_size(w->shared->stream_size.load());
        const HostInfoSnapshot host = clone_host_info(w->attached->host(), {});
        const StreamNow now = stream_now(stats, host, width, height);
        w->last_second = SessionWindowState::SecondOfStream{w->attached->generation, now};
        stats_short_ = stats_summary(now, host);
    }
    view_.update_title();
    layout_overlays();
}

void SessionChrome::layout_overlays() {
    if (window() == nullptr) return;
    if (scale() != overlay_scale_) {
        // A new dpi: the regions are made afresh.
        overlay_scale_ = scale();
        edge_size_ = {};
        toast_size_ = {};
    }
    invalidate_band();
    layout_edge_toolbar();
    layout_toast();
}

void SessionChrome::layout_toast() {
    SessionWindowState* w = window();
    const bool shown = view_.isVisible() && !view_.isMinimized();
    if (!toast_wanted(w->status.has_value(), shown) || view_.container_ == nullptr) {
        toast_.hide();
        return;
    }
    const std::string& text = w->status->text;
    toast_.set_text(qt_text(text), ui_font());
    const double d = dpr();
    const QPoint origin = screen_origin(*view_.container_);
    const ChromeRect video{to_device(origin.x(), d), to_device(origin.y(), d),
                           to_device(origin.x() + view_.container_->width(), d),
                           to_device(origin.y() + view_.container_->height(), d)};
    const ChromeRect r = place_toast(video, measure(text), w->fullscreen, scale());
    toast_.setGeometry(to_logical(r));
    const OverlaySize size{r.right - r.left, r.bottom - r.top};
    if (!(size == toast_size_)) {
        toast_size_ = size;
        toast_.round_corners(to_logical(r).size(), d);
    }
    toast_.show();
    toast_.raise();
    toast_.update();
}

ChromeRect SessionChrome::monitor_rect() const {
    QScreen* screen = view_.screen() != nullptr ? view_.screen() : QGuiApplication::primaryScreen();
    const QRect g = screen != nullptr ? screen->geometry() : QRect(0, 0, 1, 1);
    const double d = dpr();
    return {to_device(g.left(), d), to_device(g.top(), d), to_device(g.left() + g.width(), d),
            to_device(g.top() + g.height(), d)};
}

EdgePanelLayout SessionChrome::edge_panel() {
    return edge_panel_items(display_chip_labels(*window()), status_text(), menu_context(*window()), scale(),
                            [this](std::string_view t) { return measure(t); });
}

void SessionChrome::layout_edge_toolbar() {
    SessionWindowState* w = window();
    const Settings& settings = w->params.settings;
    const bool shown = view_.isVisible() && !view_.isMinimized();
    if (!edge_toolbar_wanted(w->fullscreen, settings.show_toolbar, w->game_mode, shown)) {
        edge_expanded_ = false;
        edge_.hide();
        return;
    }
    const ChromeRect monitor = monitor_rect();
    const int32_t panel_width = edge_expanded_ ? edge_panel().width : 0;
    std::optional<int32_t> stats_width;
    if (settings.show_stats && !stats_short_.empty()) stats_width = measure(stats_short_);
    const OverlaySize size = edge_toolbar_size(edge_expanded_, panel_width, stats_width, scale());
    const ChromeRect r = place_edge_toolbar(monitor, size, settings.edge_pos);
    edge_.setGeometry(to_logical(r));
    if (!(size == edge_size_)) {
        edge_size_ = size;
        const int corner = edge_corner(edge_expanded_);
        edge_.setMask(
            rounded_region(size.width, size.height, 0, -corner, size.width + 1, size.height + 1, corner, dpr()));
    }
    edge_.show();
    edge_.raise();
    edge_.update();
}

void SessionChrome::paint_edge(QPainter& painter) {
    SessionWindowState* w = window();
    if (w == nullptr) return;
    const double d = dpr();
    const double s = scale();
    painter.scale(1.0 / d, 1.0 / d);
    const int32_t width = to_device(edge_.width(), d);
    const int32_t height = to_device(edge_.height(), d);
    const QFont& font = ui_font();
    if (edge_expanded_) {
        painter.fillRect(QRect(0, 0, width, height), chrome_colour(kOverlayBackground));
        const EdgePanelLayout panel = edge_panel();
        for (const DisplayChip& chip : panel.chips) {
            const ChromeKey key{kChipItem, 0, chip.index};
            draw_chip(painter, chip, edge_hover_ == key, edge_pressed_ == key, kDarkPalette, font, s);
        }
        if (panel.status_shown) {
            draw_chrome_text(painter, font, status_text(), panel.status_rect, chrome_colour(kOverlayTextDim),
                             TextAlign::Left);
        }
        for (const ChromeItem& item : panel.items) {
            draw_chrome_item(painter, item, edge_hover_ == item.key(), edge_pressed_ == item.key(), true, kDarkPalette,
                             font, s);
        }
        return;
    }
    const ChromeKey tab{kToolbarItem, kMoreButton, 0};
    painter.fillRect(QRect(0, 0, width, height),
                     chrome_colour(edge_hover_ == tab ? kEdgeTabHover : kOverlayBackground));
    const double small = std::trunc(10 * s);
    if (w->params.settings.show_stats && !stats_short_.empty()) {
        draw_chrome_text(painter, font, stats_short_, {0, 0, width - scaled(18, s), height},
                         chrome_colour(kOverlayText), TextAlign::Centre);
        draw_glyph(painter, kEdgeTabGlyph, QRectF(width - scaled(24, s), 0, scaled(18, s), height), small,
                   chrome_colour(kOverlayTextDim));
    } else {
        draw_glyph(painter, kEdgeTabGlyph, QRectF(0, 0, width, height), small, chrome_colour(kOverlayText));
    }
}

ChromeKey SessionChrome::edge_hit(QPointF at) {
    if (window() == nullptr) return {};
    const double d = dpr();
    const EdgePanelLayout panel = edge_expanded_ ? edge_panel() : EdgePanelLayout{};
    return edge_hit_test(panel, edge_expanded_, to_device(at.x(), d), to_device(at.y(), d));
}

void SessionChrome::edge_move(QPointF at, QPointF global) {
    SessionWindowState* w = window();
    if (w == nullptr) return;
    edge_.collapse_timer().stop();
    if (!edge_drag_.idle()) {
        const double d = dpr();
        const int32_t width = to_device(edge_.width(), d);
        const ChromeRect monitor = monitor_rect();
        if (auto moved = edge_drag_.move(to_device(global.x(), d), monitor, width, scale())) {
            edge_pressed_ = {};
            edge_.move(static_cast<int>(std::lround(moved->x / d)), static_cast<int>(std::lround(monitor.top / d)));
            w->params.settings.edge_pos = moved->edge_pos;
            return;
        }
    }
    const ChromeKey hit = edge_hit(at);
    if (!(hit == edge_hover_)) {
        edge_hover_ = hit;
        edge_.update();
    }
}

void SessionChrome::edge_press(QPointF at, QPointF global) {
    const double d = dpr();
    edge_drag_.press(to_device(global.x(), d), to_device(screen_origin(edge_).x(), d));
    edge_pressed_ = edge_hit(at);
    edge_.update();
}

void SessionChrome::edge_release(QPointF at) {
    if (window() == nullptr) return;
    const bool was_dragging = edge_drag_.release();
    const ChromeKey pressed = std::exchange(edge_pressed_, ChromeKey{});
    edge_.update();
    const EdgeClick click = edge_click(was_dragging, pressed, edge_hit(at), edge_expanded_);
    switch (click) {
        case EdgeClick::None: return;
        case EdgeClick::Open:
            edge_expanded_ = true;
            edge_hover_ = {};
            layout_edge_toolbar();
            return;
        case EdgeClick::Run: run_chrome_item(pressed, edge_item_screen_point(pressed)); return;
        case EdgeClick::RunThenCollapse:
            // The command may end the window: the collapse runs only while it lives.
            run_chrome_item(pressed, edge_item_screen_point(pressed), [this] {
                if (edge_expanded_) {
                    edge_hover_ = {};
                    collapse_edge();
                }
            });
            return;
    }
}

void SessionChrome::edge_leave() {
    const bool had = !edge_hover_.is_nothing();
    edge_hover_ = {};
    if (had) edge_.update();
    if (edge_expanded_ && edge_drag_.idle()) edge_.collapse_timer().start();
}

void SessionChrome::edge_timer() {
    SessionWindowState* w = window();
    if (w == nullptr) return;
    const bool inside = screen_rect(edge_).contains(QCursor::pos());
    if (edge_timer_collapses(edge_expanded_, w->menu_open, inside)) collapse_edge();
}

void SessionChrome::collapse_edge() {
    edge_expanded_ = false;
    if (window() != nullptr) layout_edge_toolbar();
}

QPoint SessionChrome::edge_item_screen_point(const ChromeKey& key) {
    const double d = dpr();
    const QRect g = screen_rect(edge_);
    QPoint origin(to_device(g.left(), d), to_device(g.top(), d));
    if (edge_expanded_ && window() != nullptr) {
        for (const ChromeItem& item : edge_panel().items) {
            if (item.key() == key) return origin + QPoint(item.rect.left, item.rect.bottom);
        }
    }
    return QPoint(origin.x(), to_device(g.top() + g.height(), d));
}

}  // namespace vesko
