// Asks the window manager to move or resize a top-level window from where the
// pointer was pressed (EWMH _NET_WM_MOVERESIZE). Qt's own request names the last
// point the pointer was seen at on that very window, which is wrong for a press on
// a child window (the video) and for a drag that starts a few pixels after its
// press; the window would jump or trail the pointer.
#pragma once

#include <Qt>

class QPointF;
class QWindow;

namespace vesko {

// edges empty: a move. press_at is the press's position on the screen, in Qt's
// logical pixels. Falls back to Qt's request when the platform is not X11.
bool start_window_manager_drag(QWindow& top_level, const QPointF& press_at, Qt::Edges edges);

// The pointer shape over a window's edges that resize it (one edge, or a corner).
Qt::CursorShape resize_cursor_for(Qt::Edges edges);

}  // namespace vesko
