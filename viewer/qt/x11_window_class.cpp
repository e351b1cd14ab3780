#include "viewer/qt/x11_window_class.h"

#include <string>

#include <QWindow>

#include <xcb/xcb.h>

#include "platform/qt/qt_x11_connection.h"

namespace vesko {

void set_x11_window_class(QWindow& window, std::string_view name) {
    xcb_connection_t* c = qt_x11_connection();
    if (c == nullptr) return;
    window.create();
    std::string value(name);
    value.push_back('\0');
    value.append(name);
    value.push_back('\0');
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()), XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, static_cast<uint32_t>(value.size()), value.data());
    xcb_flush(c);
}

void set_x11_black_background(QWindow& window) {
    xcb_connection_t* c = qt_x11_connection();
    if (c == nullptr) return;
    window.create();
    const uint32_t black = 0;
    xcb_change_window_attributes(c, static_cast<xcb_window_t>(window.winId()), XCB_CW_BACK_PIXEL, &black);
    xcb_flush(c);
}

}  // namespace vesko
