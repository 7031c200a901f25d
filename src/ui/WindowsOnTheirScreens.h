#pragma once
// Keeps the application's windows on the screen they are on when the arrangement moves that screen, where no
// window manager does. X keeps a window at its root-window coordinates, and the root window's origin is the
// arrangement's top-left corner: a display put left of or above the others (as on the arrangement map) moves
// every other screen in those coordinates. Without a window manager to follow, a window would stay behind where
// no screen is, out of the pointer's reach, so each window moves with its screen. Where a window manager runs the
// windows are its to place, and a move of ours would fight its own. A window embedded in another program's (the
// tray icon in its tray's slot) never moves: its position is within that program's window, which places it; nor
// does one that bypasses the window manager, which whoever made it places.

#include <QObject>
#include <QPoint>

#include <map>

#include "ui/WindowPlacing.h"

class QScreen;

namespace jx::ui {

class WindowsOnTheirScreens final : public QObject {
 public:
  explicit WindowsOnTheirScreens(WindowPlacing placing, QObject* parent = nullptr);

  // `screen`'s top-left corner is now at `origin`: the windows on it move by as much as the corner did, unless
  // something else places them.
  void screenMoved(QScreen* screen, QPoint origin);

 private:
  void watch(QScreen* screen);
  bool followsItsScreen(const QWidget& window, const QScreen* screen) const;

  WindowPlacing placing_;
  // Where each screen's top-left corner was last.
  std::map<QScreen*, QPoint> origins_;
};

}  // namespace jx::ui
