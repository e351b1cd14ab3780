// The video window of the presenter tests, made as the session window makes it.
#pragma once

#include <QGuiApplication>
#include <QWindow>

namespace vesko::testing {

// Shows window and runs events until it is exposed (2 s at most).
inline void show_until_exposed(QWindow& window) {
    window.show();
    for (int i = 0; i < 200 && !window.isExposed(); ++i) QGuiApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Makes window a frameless OpenGL window of width x height at (0, 0) and shows it.
inline void show_gl_window(QWindow& window, int width, int height) {
    window.setSurfaceType(QSurface::OpenGLSurface);
    window.setFlags(Qt::FramelessWindowHint);
    window.setGeometry(0, 0, width, height);
    show_until_exposed(window);
}

}  // namespace vesko::testing
