#include "viewer/qt/frame_resize.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QWindow>

#include "platform/qt/x11_move_resize.h"
#include "viewer/chrome/window_geometry.h"
#include "viewer/qt/session_input.h"
#include "viewer/qt/session_widget.h"

namespace vesko {

namespace {

Qt::Edges qt_edges(uint8_t edges) {
    Qt::Edges out;
    if ((edges & kFrameLeft) != 0) out |= Qt::LeftEdge;
    if ((edges & kFrameTop) != 0) out |= Qt::TopEdge;
    if ((edges & kFrameRight) != 0) out |= Qt::RightEdge;
    if ((edges & kFrameBottom) != 0) out |= Qt::BottomEdge;
    return out;
}

bool is_mouse(const QEvent& event) {
    switch (event.type()) {
        case QEvent::MouseMove:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: return true;
        default: return false;
    }
}

}  // namespace

FrameResize::FrameResize(SessionWidget& view, QWindow& video, VideoShape show_video_shape)
    : view_(view), video_(video), show_video_shape_(std::move(show_video_shape)) {
    // The session's input filters the whole application, which comes before any object's filter.
    QCoreApplication::instance()->installEventFilter(this);
}

FrameResize::~FrameResize() { QCoreApplication::instance()->removeEventFilter(this); }

bool FrameResize::has_frame() const {
    const SessionWindowState* window = view_.window();
    if (window == nullptr || window->fullscreen || window->game_mode || window->button_mask != 0) return false;
    return !view_.isMaximized() && !view_.isFullScreen() && view_.windowHandle() != nullptr;
}

uint8_t FrameResize::edges_at(QPointF at_view) const {
    if (!has_frame()) return 0;
    const double s = view_.scale();
    const QPointF at = at_view * s;
    return frame_edges_at(static_cast<int32_t>(at.x()), static_cast<int32_t>(at.y()),
                          static_cast<int32_t>(view_.width() * s), static_cast<int32_t>(view_.height() * s),
                          frame_thickness(s), side_frame_thickness(s));
}

bool FrameResize::eventFilter(QObject* watched, QEvent* event) {
    if (watched == &view_) return on_view_event(*event);
    if (watched == &video_) return on_video_event(*event);
    return false;
}

bool FrameResize::on_view_event(QEvent& event) {
    if (event.type() == QEvent::Leave) clear_view_shape();
    if (!is_mouse(event)) return false;
    const auto& mouse = static_cast<const QMouseEvent&>(event);
    const uint8_t edges =
        mouse.buttons() == Qt::NoButton || event.type() != QEvent::MouseMove ? edges_at(mouse.position()) : 0;
    if (event.type() == QEvent::MouseMove) {
        if (edges != 0) {
            view_.setCursor(resize_cursor_for(qt_edges(edges)));
            view_shape_shown_ = true;
        } else {
            clear_view_shape();
        }
        return false;  // the band's hover follows the pointer all the same
    }
    return edges != 0 && start_resize(mouse, edges);
}

bool FrameResize::on_video_event(QEvent& event) {
    if (event.type() == QEvent::Leave) clear_video_shape();
    if (!is_mouse(event)) return false;
    const auto& mouse = static_cast<const QMouseEvent&>(event);
    // Qt's idea of the window's place on the screen can lag the window manager's: the
    // video's place in the view is the view's own.
    const uint8_t edges = edges_at(mouse.position() + QPointF(view_.video_offset()));
    if (edges == 0) {
        clear_video_shape();
        return false;
    }
    if (event.type() == QEvent::MouseMove) {
        show_video_shape_(resize_cursor_for(qt_edges(edges)));
        video_shape_shown_ = true;
        // The host's pointer still goes as far as the picture's last pixel.
        return false;
    }
    start_resize(mouse, edges);
    return true;  // no press on the frame reaches the host
}

bool FrameResize::start_resize(const QMouseEvent& event, uint8_t edges) {
    if (event.button() != Qt::LeftButton) return false;
    if (SessionInput* input = view_.input()) input->yield_to_window_manager();
    return start_window_manager_drag(*view_.windowHandle(), event.globalPosition(), qt_edges(edges));
}

void FrameResize::clear_view_shape() {
    if (!view_shape_shown_) return;
    view_shape_shown_ = false;
    view_.unsetCursor();
}

void FrameResize::clear_video_shape() {
    if (!video_shape_shown_) return;
    video_shape_shown_ = false;
    show_video_shape_(std::nullopt);
}

}  // namespace vesko
