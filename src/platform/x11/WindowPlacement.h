#pragma once
// Who places top-level windows on an X server, and whether a tray takes icons. A window manager, where one runs,
// places the windows it manages and keeps them on its screens; without one each program places its own. The
// questions go over a connection the caller owns (the toolkit's own, so that they reach the server its windows are
// on), from the thread that uses it; each is a round trip or two, asked again every time, so a manager or a tray
// that starts or ends later is seen.

#include <cstdint>

struct xcb_connection_t;

namespace jx::x11 {

// Whether a window manager runs on any screen of the connection: one that says so the EWMH way
// (_NET_SUPPORTING_WM_CHECK on the root window names a window whose own property names it again; a manager that
// ended leaves the root's property behind, naming a window that is gone) or that owns the ICCCM selection
// WM_S<screen>.
bool windowManagerRuns(xcb_connection_t* connection);

// Whether an XEmbed system tray runs on any screen of the connection: a window owns the selection
// _NET_SYSTEM_TRAY_S<screen>, as a tray host does for as long as it takes icons.
bool systemTrayRuns(xcb_connection_t* connection);

// Whether `window` is a child of the root window: not embedded in another program's window (an XEmbed tray's
// slot) and not inside a window manager's frame. False for a window the server does not know.
bool isChildOfRoot(xcb_connection_t* connection, std::uint32_t window);

}  // namespace jx::x11
