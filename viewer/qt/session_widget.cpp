#include "viewer/qt/session_widget.h"

#include <algorithm>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QExposeEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QScreen>
#include <QStyleHints>

#include <fmt/format.h>

#include "core/base/clock.h"
#include "core/config/appearance.h"
#include "core/log/logs.h"
#include "platform/qt/x11_move_resize.h"
#include "viewer/chrome/chrome_layout.h"
#include "viewer/chrome/chrome_palette.h"
#include "viewer/chrome/window_geometry.h"
#include "viewer/qt/callback_crumbs.h"
#include "viewer/qt/clipboard_bridge.h"
#include "viewer/qt/edge_toolbar.h"
#include "viewer/qt/frame_resize.h"
#include "viewer/qt/host_cursor.h"
#include "viewer/qt/session_chrome.h"
#include "viewer/qt/session_input.h"
#include "viewer/qt/toast_window.h"
#include "viewer/qt/x11_window_class.h"
#include "viewer/session/connection.h"
#include "viewer/session/session_texts.h"
#include "viewer/session/view_commands.h"

namespace vesko {

namespace {

// Breadcrumb ids of the session's window callbacks.
constexpr uint32_t kViewCallback = 1;
// Which of the view's timers a breadcrumb names.
constexpr uintptr_t kStatsTimer = 1;
constexpr uintptr_t kStopTimer = 2;
constexpr uintptr_t kViewportTimer = 3;
constexpr uint32_t kVideoCallback = 4;

constexpr int kStatsIntervalMs = 1000;
constexpr int kStopIntervalMs = 200;
constexpr int kViewportDebounceMs = 400;
// A host may send a new cursor shape every few milliseconds, and making the largest into
// a cursor takes about 3.5 ms: the cursor changes at most this often, the newest shape
// winning, so a flood of shapes cannot keep the GUI thread busy.
constexpr uint64_t kCursorSpacingUs = 16'000;

// A worker's post, carried to the GUI thread.
const QEvent::Type kViewPostEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
// A close asked for from inside a handler or by the rules.
const QEvent::Type kDestroyEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

class ViewPostEvent final : public QEvent {
public:
    explicit ViewPostEvent(ViewPost post) : QEvent(kViewPostEvent), post_(post) {}
    const ViewPost& post() const { return post_; }

private:
    ViewPost post_;
};

QRect logical(const PixelRect& r, double s) {
    return QRect(static_cast<int>(r.x / s), static_cast<int>(r.y / s), static_cast<int>(r.width / s),
                 static_cast<int>(r.height / s));
}

}  // namespace

// The video child: an OpenGL surface that "render" draws into. Whatever the window
// system uncovers (a closed menu, a window moved away) it fills with the black
// background; on_redraw has "render" show the last picture there again.
class VideoWindow final : public QWindow {
public:
    VideoWindow(std::function<void()> on_resize, std::function<void()> on_redraw)
        : on_resize_(std::move(on_resize)), on_redraw_(std::move(on_redraw)) {
        setSurfaceType(QSurface::OpenGLSurface);
    }

protected:
    bool event(QEvent* event) override {
        const CallbackScope scope = event_crumb(kVideoCallback, static_cast<uintptr_t>(winId()), *event);
        return QWindow::event(event);
    }
    void resizeEvent(QResizeEvent* event) override {
        QWindow::resizeEvent(event);
        on_resize_();
    }
    void exposeEvent(QExposeEvent* event) override {
        QWindow::exposeEvent(event);
        if (isExposed()) on_redraw_();
    }

private:
    std::function<void()> on_resize_;
    std::function<void()> on_redraw_;
};

SessionWidget::SessionWidget(std::shared_ptr<ViewerShared> shared, std::function<void()> on_closed)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint),
      shared_(std::move(shared)),
      on_closed_(std::move(on_closed)) {
    setAttribute(Qt::WA_DeleteOnClose, false);
    // The view's own background is black; the title band is drawn over it.
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
    setAutoFillBackground(true);
    clipboard_ = std::make_unique<ClipboardBridge>([this] { return window_.get(); });
}

SessionWidget::~SessionWidget() { shared_->mailbox.close(); }

double SessionWidget::scale() const { return view_scale(devicePixelRatioF()); }

Result<VideoSurface> SessionWidget::create(SessionParams params, ViewerSession session, SessionHandles handles,
                                           Sender<RenderStream> render_tx) {
    // The four windows; the popups are owned by the view and stay hidden until shown.
    resize(800, 600);
    video_ = new VideoWindow([this] { on_video_resized(); }, [this] { shared_->resize.store(1); });
    container_ = QWidget::createWindowContainer(video_, this);
    container_->setGeometry(0, 0, 10, 10);
    auto* toast = new ToastWindow(this);
    auto* edge = new EdgeToolbar(this);
    toast_ = toast;
    edge_ = edge;
    setWindowTitle(QString::fromStdString(window_title(session.host.host_name)));
    winId();
    toast_->winId();
    edge_->winId();
    if (windowHandle() == nullptr || toast_->windowHandle() == nullptr || edge_->windowHandle() == nullptr) {
        return fail("QWidget::winId: no native window");
    }
    set_x11_window_class(*windowHandle(), "vesko.view");
    set_x11_window_class(*video_, "vesko.video");
    set_x11_black_background(*video_);
    set_x11_window_class(*toast_->windowHandle(), "vesko.bar");
    set_x11_window_class(*edge_->windowHandle(), "vesko.edge");

    window_ = std::make_unique<SessionWindowState>(handles, shared_, std::move(render_tx), std::move(params), *this);
    cursor_ = std::make_unique<HostCursor>(*video_);
    input_ = std::make_unique<SessionInput>(*this, *video_, *window_);
    chrome_ = std::make_unique<SessionChrome>(*this, *toast, *edge);
    frame_ = std::make_unique<FrameResize>(*this, *video_, [this](std::optional<Qt::CursorShape> shape) {
        if (cursor_) cursor_->set_frame_shape(shape);
        update_cursor();
    });
    setMouseTracking(true);
    // Hotkeys and commands run the window's command table.
    input_->set_command_handler([this](const HotkeyOutcome& outcome) {
        if (window_) run_hotkey_outcome(*window_, outcome);
    });

    fit_to_stream(session.host.width, session.host.height);
    layout_video();

    // A move to another screen stands for a DPI change: the band and the video are laid out anew.
    connect(windowHandle(), &QWindow::screenChanged, this, [this](QScreen*) {
        CallbackScope scope(kViewCallback, native_id(*this), kCrumbScaleChanged, 0, 0);
        layout_video();
        layout_overlays();
    });

    stats_timer_.setInterval(kStatsIntervalMs);
    connect(&stats_timer_, &QTimer::timeout, this, [this] { on_stats_timer(); });
    stats_timer_.start();
    stop_timer_.setInterval(kStopIntervalMs);
    connect(&stop_timer_, &QTimer::timeout, this, [this] { on_stop_timer(); });
    stop_timer_.start();
    cursor_timer_.setSingleShot(true);
    connect(&cursor_timer_, &QTimer::timeout, this, [this] { update_cursor(); });
    viewport_timer_.setSingleShot(true);
    viewport_timer_.setInterval(kViewportDebounceMs);
    connect(&viewport_timer_, &QTimer::timeout, this, [this] {
        const CallbackScope scope = timer_crumb(kViewCallback, native_id(*this), kViewportTimer);
        if (window_) send_viewport(*window_);
    });

    shared_->mailbox.open([this](ViewPost post) { QCoreApplication::postEvent(this, new ViewPostEvent(post)); });

    install_session(*window_, std::move(session), 1);
    trace("window_create_ok");
    trace("renderer_new_start");

    auto surface = create_video_surface();
    if (!surface) return fail(std::move(surface.error()));
    return surface;
}

void SessionWidget::show_session() {
    if (!window_) return;
    const SessionHandles& handles = window_->handles;
    handles.connected->store(true);
    if (handles.event_sink && *handles.event_sink) (*handles.event_sink)();

    show();
    // The container turns native as the view shows; Qt placed the video window inside
    // it while it was not (the event loop ran in between), at the container's offset in
    // the view, a band's height too low. Inside a native container it fills it.
    if (video_->parent() != windowHandle()) video_->setGeometry(QRect(QPoint(0, 0), container_->size()));
    if (window_->params.settings.fullscreen) toggle_fullscreen();
    trace("show_window_ok");
    // Keys reach the view through Qt's own events; there is no hook to install.
    trace("kb_hook_ok");
    ui_stamp().store(now_micros());
}

Result<VideoSurface> SessionWidget::create_video_surface() {
    video_->create();
    auto context = std::make_unique<QOpenGLContext>();
    context->setFormat(video_->requestedFormat());
    if (!context->create()) return fail("QOpenGLContext::create (video surface)");
    trace("d3d11_device_ok");
    if (!context->makeCurrent(video_)) return fail("QOpenGLContext::makeCurrent (video surface)");
    context->doneCurrent();
    const auto [w, h] = video_client_size();
    VideoSurface surface;
    surface.width = std::max(w, 1);
    surface.height = std::max(h, 1);
    trace(fmt::format("swapchain_ok {}x{} tearing=false", surface.width, surface.height));
    // Released from the GUI thread so that "render" can take it.
    context->moveToThread(nullptr);
    surface.context = std::move(context);
    surface.window = video_;
    return surface;
}

void SessionWidget::fit_to_stream(uint32_t stream_width, uint32_t stream_height) {
    QScreen* screen = this->screen() != nullptr ? this->screen() : QGuiApplication::primaryScreen();
    const double s = view_scale(screen != nullptr ? screen->devicePixelRatio() : 1.0);
    const QRect avail = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1280, 720);
    const PixelRect work{static_cast<int32_t>(avail.x() * s), static_cast<int32_t>(avail.y() * s),
                         static_cast<int32_t>(avail.width() * s), static_cast<int32_t>(avail.height() * s)};
    const FittedView fitted = fit_view_to_stream(work, stream_width, stream_height, s);
    setGeometry(logical(fitted.window, s));
}

void SessionWidget::layout_video() {
    if (container_ == nullptr) return;
    const double s = scale();
    const int32_t w = static_cast<int32_t>(width() * s);
    const int32_t h = static_cast<int32_t>(height() * s);
    const bool fullscreen = window_ && window_->fullscreen;
    container_->setGeometry(logical(layout_video_child(w, h, title_bar_height(s, fullscreen)), s));
    on_video_resized();
}

void SessionWidget::on_video_resized() {
    if (video_ == nullptr) return;
    const auto [w, h] = video_client_size();
    shared_->client_size.store(pack_size(static_cast<uint32_t>(std::max(w, 0)), static_cast<uint32_t>(std::max(h, 0))));
    shared_->resize.store(1);
    if (window_) viewport_timer_.start();
    // The host's cursor keeps its size relative to the picture.
    update_cursor();
}

QPoint SessionWidget::video_offset() const { return container_ != nullptr ? container_->pos() : QPoint(); }

std::pair<int32_t, int32_t> SessionWidget::video_client_size() const {
    if (container_ == nullptr) return {0, 0};
    const double s = scale();
    return {static_cast<int32_t>(container_->width() * s), static_cast<int32_t>(container_->height() * s)};
}

QWindow* SessionWidget::video_window() const { return video_; }

uint32_t SessionWidget::clipboard_sequence() const { return clipboard_ ? clipboard_->sequence() : 0; }

std::optional<uint32_t> SessionWidget::write_clipboard_text(std::string_view text) {
    if (!clipboard_) return std::nullopt;
    return clipboard_->write_host_text(text);
}

void SessionWidget::update_cursor() {
    if (!cursor_ || !window_) return;
    const uint64_t now = now_micros();
    if (cursor_applied_us_ != 0 && now - cursor_applied_us_ < kCursorSpacingUs) {
        if (!cursor_timer_.isActive()) {
            cursor_timer_.start(static_cast<int>((kCursorSpacingUs - (now - cursor_applied_us_)) / 1000 + 1));
        }
        return;
    }
    cursor_applied_us_ = now;
    cursor_->apply(*window_);
}

void SessionWidget::set_clipboard_listening(bool) {
    // The forwarding of local clipboard changes reads window_->clipboard_listening.
}

void SessionWidget::update_title() {
    if (!window_) return;
    setWindowTitle(QString::fromStdString(window_title(shown_host_name(*window_))));
}

void SessionWidget::destroy_view() { QCoreApplication::postEvent(this, new QEvent(kDestroyEvent)); }

void SessionWidget::destroy_now() { on_destroyed(); }

bool SessionWidget::event(QEvent* event) {
    const auto type = event->type();
    const CallbackScope scope = event_crumb(kViewCallback, native_id(*this), *event);
    if (type == kViewPostEvent) {
        on_post(static_cast<ViewPostEvent*>(event)->post());
        return true;
    }
    if (type == kDestroyEvent) {
        on_destroyed();
        return true;
    }
    if (window_ && (type == QEvent::WindowActivate || type == QEvent::WindowDeactivate)) {
        window_->window_active = type == QEvent::WindowActivate;
        update();  // the title and caption glyphs dim while inactive
    }
    return QWidget::event(event);
}

void SessionWidget::on_post(const ViewPost& post) {
    if (!window_) return;  // the window state is gone: teardown runs
    switch (post.message) {
        case ViewMessage::SessionEvents: drain_session_events(*window_); break;
        case ViewMessage::RenderFailed: on_destroyed(); break;
        case ViewMessage::Hotkey:
            if (input_) input_->on_hotkey(static_cast<uint16_t>(post.param));
            break;
        case ViewMessage::ConnectResult: on_connect_result(*window_); break;
        case ViewMessage::Liveness: ui_stamp().store(now_micros()); break;
    }
}

void SessionWidget::closeEvent(QCloseEvent* event) {
    // A close from the window system ends the session; the widget itself stays until teardown.
    event->ignore();
    on_destroyed();
}

void SessionWidget::on_destroyed() {
    if (destroyed_) return;
    destroyed_ = true;
    if (input_) input_->shutdown();
    shared_->stop.store(1);
    stats_timer_.stop();
    stop_timer_.stop();
    viewport_timer_.stop();
    cursor_timer_.stop();
    shared_->mailbox.close();
    toast_->hide();
    edge_->hide();
    hide();
    if (on_closed_) on_closed_();
}

void SessionWidget::on_stats_timer() {
    const CallbackScope scope = timer_crumb(kViewCallback, native_id(*this), kStatsTimer);
    if (chrome_) chrome_->on_second();
}

void SessionWidget::layout_overlays() {
    if (chrome_ && window_) chrome_->layout_overlays();
}

void SessionWidget::toggle_fullscreen() {
    if (chrome_) chrome_->toggle_fullscreen();
}

void SessionWidget::minimize() {
    if (chrome_) chrome_->minimize();
}

void SessionWidget::show_full_menu() {
    if (chrome_) chrome_->show_full_menu();
}

void SessionWidget::apply_game_mode(bool on) {
    if (input_) input_->apply_game_mode(on);
}

void SessionWidget::clip_cursor_to_video() {
    // After a menu: the keyboard grab comes back along with the confinement.
    if (input_) input_->refresh();
}

void SessionWidget::on_stop_timer() {
    const CallbackScope scope = timer_crumb(kViewCallback, native_id(*this), kStopTimer);
    if (!window_) return;
    if (window_->handles.stop->load()) {
        on_destroyed();
        return;
    }
    if (status_expired(*window_, window_->time->now_us())) clear_status_text(*window_);
}

void SessionWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (window_ && !window_->minimized) layout_video();
    layout_overlays();
}

void SessionWidget::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    layout_overlays();  // the toast follows the picture
}

void SessionWidget::paintEvent(QPaintEvent*) {
    if (!chrome_) return;
    QPainter painter(this);
    chrome_->paint_band(painter);
}

void SessionWidget::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !window_) return;
    layout_overlays();  // no toast or edge toolbar over a minimised window
    const bool minimized = isMinimized();
    if (minimized == window_->minimized) return;
    window_->minimized = minimized;
    if (auto control = current_session(*window_)) control->send_visibility(minimized ? 0 : 1);
    if (!minimized) layout_video();
}

bool SessionWidget::band_empty_press(const QMouseEvent& event) {
    if (event.button() != Qt::LeftButton || windowHandle() == nullptr || (window_ && window_->fullscreen)) return false;
    const double s = scale();
    if (event.position().y() * s >= title_bar_height(s, false)) return false;
    // A press on an item waits for its release.
    return !(chrome_ && chrome_->band_press(event.position()));
}

void SessionWidget::mousePressEvent(QMouseEvent* event) {
    QWidget::mousePressEvent(event);
    band_drag_from_.reset();
    // The frame's strips were taken before (FrameResize). The empty band drags the
    // window once the pointer moves: a move the window manager started at the press
    // would take the pointer, and a second click would never make a double click.
    if (band_empty_press(*event)) band_drag_from_ = event->globalPosition();
}

void SessionWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    band_drag_from_.reset();
    if (!band_empty_press(*event)) return;
    if (isMaximized()) {
        showNormal();
    } else {
        showMaximized();
    }
}

void SessionWidget::mouseMoveEvent(QMouseEvent* event) {
    QWidget::mouseMoveEvent(event);
    CallbackScope scope(kViewCallback, native_id(*this), kCrumbPointerMove, 0, 0);
    if (band_drag_from_ && event->buttons().testFlag(Qt::LeftButton) &&
        (event->globalPosition() - *band_drag_from_).manhattanLength() >=
            QGuiApplication::styleHints()->startDragDistance()) {
        const QPointF from = *band_drag_from_;
        band_drag_from_.reset();
        if (input_) input_->yield_to_window_manager();
        start_window_manager_drag(*windowHandle(), from, {});
        return;
    }
    if (chrome_ && window_) chrome_->band_move(event->position());
}

void SessionWidget::mouseReleaseEvent(QMouseEvent* event) {
    QWidget::mouseReleaseEvent(event);
    band_drag_from_.reset();
    // The click may end the window: nothing of the view is touched after it.
    if (event->button() == Qt::LeftButton && chrome_ && window_) chrome_->band_release(event->position());
}

void SessionWidget::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (chrome_ && window_) chrome_->band_leave();
}

std::optional<WindowOutcome> SessionWidget::close_session_window() {
    if (closed_once_ || !window_) return std::nullopt;
    closed_once_ = true;
    if (auto attached = std::exchange(window_->attached, std::nullopt)) {
        attached->control()->release_all_keys();
        attached.reset();
    }
    WindowOutcome outcome;
    outcome.settings = window_->params.settings;
    outcome.display_id = window_->params.display_id;
    outcome.end_message = shared_->take_end_message();
    frame_.reset();
    input_.reset();
    cursor_.reset();
    window_.reset();
    return outcome;
}

}  // namespace vesko
