// Qt's own connection to the X server, for the few requests about Qt's windows that Qt
// does not make itself (window class, confinement, coordinates, the window manager's drag).
#pragma once

struct xcb_connection_t;

namespace vesko {

// Null when the platform is not X11 or no application is running yet.
xcb_connection_t* qt_x11_connection();

}  // namespace vesko
