#pragma once
// Who places the application's top-level windows: a window manager where one runs; without one the application
// itself (a new window opens over the main one, and each window follows its screen when the arrangement moves
// it). The desktop's answers come from the application; windows built without them are placed by nothing else.

#include <QRect>
#include <QWidget>

#include <functional>

namespace jx::ui {

struct WindowPlacing {
  // Whether a window manager places top-level windows now; none: none does.
  std::function<bool()> windowManagerRuns;
  // Whether a native window stands by itself on the desktop rather than inside another program's window (a
  // tray's slot, where that program places it); none: every one does.
  std::function<bool(WId)> standsAlone;

  bool placedByWindowManager() const { return windowManagerRuns && windowManagerRuns(); }
  bool isEmbedded(WId window) const { return standsAlone && !standsAlone(window); }
};

// Where a new window of `size` opens where nothing else places it: centred over `anchor` (the frame of the window
// it belongs with), then moved as little as needed to lie within `area` (the anchor's screen, less its panels),
// its top-left corner kept inside when it is larger; centred in `area` without an anchor.
QRect openingFrame(const QRect& anchor, const QRect& area, QSize size);

}  // namespace jx::ui
