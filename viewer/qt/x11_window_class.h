// Qt gives every window the application's WM_CLASS; the session's windows carry
// their own ("vesko.view", "vesko.video", ...) so tools and tests can tell them apart.
#pragma once

#include <string_view>

class QWindow;

namespace vesko {

// Sets WM_CLASS (instance and class both `name`) on the window's native X window;
// nothing on a platform other than X11. The window is created if it was not yet.
void set_x11_window_class(QWindow& window, std::string_view name);

// The X server fills the window black wherever nothing has been drawn yet (before the
// first picture and on every exposure), as a black window background brush would.
void set_x11_black_background(QWindow& window);

}  // namespace vesko
