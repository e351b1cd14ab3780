#include "viewer/qt/x11_window_class.h"

#include <string>

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

namespace vesko {

void set_x11_window_class(QWindow& window, std::string_view name) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    window.create();
    std::string value(name);
    value.push_back('\0');
    value.append(name);
    value.push_back('\0');
    xcb_connection_t* c = x11->connection();
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()), XCB_ATOM_WM_CLASS,
                        XCB_ATOM_STRING, 8, static_cast<uint32_t>(value.size()), value.data());
    xcb_flush(c);
}

void set_x11_black_background(QWindow& window) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    window.create();
    xcb_connection_t* c = x11->connection();
    const uint32_t black = 0;
    xcb_change_window_attributes(c, static_cast<xcb_window_t>(window.winId()), XCB_CW_BACK_PIXEL, &black);
    xcb_flush(c);
}

}  // namespace vesko
