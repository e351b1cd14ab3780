// The host's cursor shape as the pointer of the video window: the scaled shape of
// the current id becomes a QCursor, the arrow stands for id 0 and for shapes that
// cannot be shown, and a blank cursor for game mode and a cursor drawn into the
// picture. Qt shows a window's cursor only while the pointer is over it.
#pragma once

#include <memory>
#include <optional>

#include <QCursor>

#include "viewer/render/cursor_scaler.h"

class QWindow;

namespace vesko {

struct SessionWindowState;

// Straight BGRA, rows top-down, as a premultiplied image and its hot spot.
QCursor cursor_from_scaled(const ScaledCursor& cursor, double device_pixel_ratio);

class HostCursor {
public:
    explicit HostCursor(QWindow& video) : video_(video) {}

    // Sets the video window's cursor for the window's current state; nothing when it is
    // the one already set.
    void apply(const SessionWindowState& window);
    // The frame's resize shape while the pointer is on the frame over the picture
    // (none: the host's cursor again); apply shows it in place of the host's.
    void set_frame_shape(std::optional<Qt::CursorShape> shape) { frame_shape_ = shape; }

private:
    QWindow& video_;
    CursorScaler scaler_;
    // What the video window shows now.
    enum class Shown { Nothing, Blank, Arrow, Shape, Frame };
    Shown shown_ = Shown::Nothing;
    std::optional<Qt::CursorShape> frame_shape_;
    std::shared_ptr<const ScaledCursor> shown_shape_;
};

}  // namespace vesko
