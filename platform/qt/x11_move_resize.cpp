#include "platform/qt/x11_move_resize.h"

#include <cmath>
#include <cstdint>

#include <QPointF>
#include <QWindow>

#include <xcb/xcb.h>

#include "platform/qt/qt_x11_connection.h"

namespace vesko {

namespace {

// The directions of _NET_WM_MOVERESIZE (EWMH 1.5, "_NET_WM_MOVERESIZE").
constexpr uint32_t kSizeTopLeft = 0, kSizeTop = 1, kSizeTopRight = 2, kSizeRight = 3, kSizeBottomRight = 4,
                   kSizeBottom = 5, kSizeBottomLeft = 6, kSizeLeft = 7, kMove = 8;
constexpr uint32_t kSourceApplication = 1;

uint32_t direction_for(Qt::Edges edges) {
    const bool left = edges.testFlag(Qt::LeftEdge), right = edges.testFlag(Qt::RightEdge);
    const bool top = edges.testFlag(Qt::TopEdge), bottom = edges.testFlag(Qt::BottomEdge);
    if (top) return left ? kSizeTopLeft : right ? kSizeTopRight : kSizeTop;
    if (bottom) return left ? kSizeBottomLeft : right ? kSizeBottomRight : kSizeBottom;
    if (left) return kSizeLeft;
    if (right) return kSizeRight;
    return kMove;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name, uint16_t length) {
    auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, length, name), nullptr);
    const xcb_atom_t found = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return found;
}

}  // namespace

bool start_window_manager_drag(QWindow& top_level, const QPointF& press_at, Qt::Edges edges) {
    xcb_connection_t* c = qt_x11_connection();
    if (c == nullptr) return edges ? top_level.startSystemResize(edges) : top_level.startSystemMove();
    static const xcb_atom_t move_resize = atom(c, "_NET_WM_MOVERESIZE", 18);
    if (move_resize == XCB_ATOM_NONE) return false;
    const double ratio = top_level.devicePixelRatio();
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(top_level.winId());
    message.type = move_resize;
    message.data.data32[0] = static_cast<uint32_t>(std::lround(press_at.x() * ratio));
    message.data.data32[1] = static_cast<uint32_t>(std::lround(press_at.y() * ratio));
    message.data.data32[2] = direction_for(edges);
    message.data.data32[3] = XCB_BUTTON_INDEX_1;
    message.data.data32[4] = kSourceApplication;
    // The press's implicit grab is ours until now: the window manager grabs next.
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(c);
    return true;
}

Qt::CursorShape resize_cursor_for(Qt::Edges edges) {
    const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
    const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
    if (horizontal && vertical) {
        const bool falling = edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge);
        return falling ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor;
    }
    return horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor;
}

}  // namespace vesko
