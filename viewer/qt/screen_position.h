// Where a window's client area lies on the screen, as the X server says. Qt keeps
// a top level's position from the window manager's notices, which can lag behind a
// reparenting manager's moves (and then mapToGlobal and geometry lag too); the
// chrome anchors its popups and places its toast from the server's answer.
#pragma once

#include <QPoint>
#include <QRect>
#include <QWidget>

namespace vesko {

// The top-left of widget's client area on the screen, in logical pixels; Qt's own
// idea of it where the server cannot be asked.
QPoint screen_origin(const QWidget& widget);

// widget's rectangle on the screen: screen_origin and its size.
QRect screen_rect(const QWidget& widget);

}  // namespace vesko
