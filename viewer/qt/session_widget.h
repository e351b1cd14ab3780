// The session's top-level view on the GUI thread: a frameless widget whose top
// is the title band, the video QWindow below it in a window container, and the
// status toast and edge toolbar as frameless tool windows. The view owns the
// session's SessionWindowState and answers the workers' mailbox posts, its timers and
// the window system's events; each handler runs inside a CallbackScope so crash
// records name it. The view is never deleted inside one of its own handlers: a
// close only hides it, stops the workers and tells the session thread, which has
// it deleted once "render" (drawing into the video window) has been joined.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QTimer>
#include <QWidget>
#include <QWindow>

#include "viewer/qt/render_thread_input.h"
#include "viewer/session/session_runner.h"
#include "viewer/session/session_window_state.h"

namespace vesko {

class ClipboardBridge;
class FrameResize;
class HostCursor;
class SessionInput;
class VideoWindow;
class SessionChrome;

class SessionWidget final : public QWidget, public ViewSurface {
public:
    SessionWidget(std::shared_ptr<ViewerShared> shared, std::function<void()> on_closed);
    ~SessionWidget() override;
    SessionWidget(const SessionWidget&) = delete;
    SessionWidget& operator=(const SessionWidget&) = delete;

    // Creation on the GUI thread: windows, window state, fit to the stream, timers,
    // the first connection, the video surface. On an error the caller deletes the view.
    Result<VideoSurface> create(SessionParams params, ViewerSession session, SessionHandles handles,
                                Sender<RenderStream> render_tx);
    // The rest of creation, once "render" has built the presenter on that surface: the
    // session counts as connected and the view shows (fullscreen when set).
    void show_session();

    // The window half of the teardown; runs once (later calls give none).
    std::optional<WindowOutcome> close_session_window();
    // Closes the view from outside a handler (the teardown after a failed start).
    void destroy_now();

    SessionWindowState* window() const { return window_.get(); }
    // The window state is there and the view has not been closed.
    bool view_alive() const { return window_ != nullptr && !destroyed_; }
    SessionInput* input() { return input_.get(); }
    QWindow* video_window() const;
    // Where the video window's top left corner is in the view, in logical pixels.
    QPoint video_offset() const;
    double scale() const;
    SessionChrome* chrome() const { return chrome_.get(); }

    // ViewSurface
    std::pair<int32_t, int32_t> video_client_size() const override;
    void set_clipboard_listening(bool listen) override;
    uint32_t clipboard_sequence() const override;
    std::optional<uint32_t> write_clipboard_text(std::string_view text) override;
    void update_title() override;
    void layout_overlays() override;
    void update_cursor() override;
    void destroy_view() override;
    void toggle_fullscreen() override;
    void minimize() override;
    void show_full_menu() override;
    void apply_game_mode(bool on) override;
    void clip_cursor_to_video() override;

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    friend class SessionChrome;

    void on_post(const ViewPost& post);
    void on_destroyed();
    void on_stats_timer();
    void on_stop_timer();
    void layout_video();
    void on_video_resized();
    void fit_to_stream(uint32_t stream_width, uint32_t stream_height);
    Result<VideoSurface> create_video_surface();
    // A left press on the band where no item is (an item's press is taken here).
    bool band_empty_press(const QMouseEvent& event);

    std::shared_ptr<ViewerShared> shared_;
    std::function<void()> on_closed_;
    std::unique_ptr<SessionWindowState> window_;  // emptied by close_session_window
    std::unique_ptr<SessionChrome> chrome_;
    VideoWindow* video_ = nullptr;  // owned by the container
    QWidget* container_ = nullptr;
    QWidget* toast_ = nullptr;
    QWidget* edge_ = nullptr;
    QTimer stats_timer_;
    QTimer stop_timer_;
    QTimer viewport_timer_;
    QTimer cursor_timer_;             // a cursor change held back by kCursorSpacingUs
    uint64_t cursor_applied_us_ = 0;  // when the cursor was last set, 0 for never
    std::unique_ptr<ClipboardBridge> clipboard_;
    std::unique_ptr<HostCursor> cursor_;  // both go with the window state
    std::unique_ptr<SessionInput> input_;
    std::unique_ptr<FrameResize> frame_;
    // Where a press on the empty band was, until the pointer moves far enough to drag the window.
    std::optional<QPointF> band_drag_from_;
    bool destroyed_ = false;
    bool closed_once_ = false;
};

}  // namespace vesko
