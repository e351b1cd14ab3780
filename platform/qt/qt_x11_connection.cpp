#include "platform/qt/qt_x11_connection.h"

#include <QtGui/qguiapplication_platform.h>
#include <QGuiApplication>

namespace vesko {

xcb_connection_t* qt_x11_connection() {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

}  // namespace vesko
