// The host's cursor shape as the pointer of the video window: the scaled shape of
// the current id becomes a QCursor, the arrow stands for id 0 and for shapes that
// cannot be shown, and a blank cursor for game mode and a cursor drawn into the
// picture. Qt shows a window's cursor only while the pointer is over it.
#pragma once

#include <memory>

#include <QCursor>

#include "client/src/viewer/cursor_scaler.h"

class QWindow;

namespace vesko {

struct ViewerWindow;

// Straight BGRA, rows top-down, as a premultiplied image and its hot spot.
QCursor cursor_from_scaled(const ScaledCursor& cursor, double device_pixel_ratio);

class HostCursor {
public:
    explicit HostCursor(QWindow& video) : video_(video) {}

    // Sets the video window's cursor for the window's current state; nothing when it is
    // the one already set.
    void apply(const ViewerWindow& window);

private:
    QWindow& video_;
    CursorScaler scaler_;
    // What the video window shows now.
    enum class Shown { Nothing, Blank, Arrow, Shape };
    Shown shown_ = Shown::Nothing;
    std::shared_ptr<const ScaledCursor> shown_shape_;
};

}  // namespace vesko
