// The frame a window manager would give the session window, which has none of its
// own: a press on a strip along an edge or a corner resizes the window, and the
// pointer over a strip takes the matching shape. The top strip and the band's sides
// are the view's; the sides and bottom over the picture are the video window's: the
// host's pointer still follows the pointer onto them (its screen's edges stay within
// reach), but a press there is the frame's and does not reach the host. A
// maximised or fullscreen window has no frame, nor one in game mode or while a
// button is held on the host.
//
// GUI thread only. Installed after the session's input and chrome, so that it sees
// the video window's events before they do.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointF>

class QEvent;
class QMouseEvent;
class QWindow;

namespace vesko {

class SessionWidget;

class FrameResize final : public QObject {
public:
    // show_video_shape shows a resize shape on the video window in place of the
    // host's cursor, or (none) the host's cursor again.
    using VideoShape = std::function<void(std::optional<Qt::CursorShape>)>;
    FrameResize(SessionWidget& view, QWindow& video, VideoShape show_video_shape);
    ~FrameResize() override;
    FrameResize(const FrameResize&) = delete;
    FrameResize& operator=(const FrameResize&) = delete;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool has_frame() const;
    // The frame's edges under a point of the view, in its logical pixels.
    uint8_t edges_at(QPointF at_view) const;
    bool on_view_event(QEvent& event);
    bool on_video_event(QEvent& event);
    bool start_resize(const QMouseEvent& event, uint8_t edges);
    void clear_view_shape();
    void clear_video_shape();

    SessionWidget& view_;
    QWindow& video_;
    VideoShape show_video_shape_;
    bool view_shape_shown_ = false;
    bool video_shape_shown_ = false;
};

}  // namespace vesko
