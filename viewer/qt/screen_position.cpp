#include "viewer/qt/screen_position.h"

#include <cstdlib>

#include <QWindow>

#include <xcb/xcb.h>

#include "platform/qt/qt_x11_connection.h"

namespace vesko {

QPoint screen_origin(const QWidget& widget) {
    xcb_connection_t* c = qt_x11_connection();
    const QWidget* top = widget.window();
    if (c == nullptr || top->windowHandle() == nullptr || !top->testAttribute(Qt::WA_WState_Created)) {
        return widget.mapToGlobal(QPoint(0, 0));
    }
    const xcb_window_t window = static_cast<xcb_window_t>(top->winId());
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* reply = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr);
    if (reply == nullptr) return widget.mapToGlobal(QPoint(0, 0));
    const double dpr = top->devicePixelRatioF();
    const QPoint top_origin(static_cast<int>(reply->dst_x / dpr), static_cast<int>(reply->dst_y / dpr));
    std::free(reply);
    return top_origin + widget.mapTo(top, QPoint(0, 0));
}

QRect screen_rect(const QWidget& widget) { return QRect(screen_origin(widget), widget.size()); }

}  // namespace vesko
