#pragma once
// Keeps the application's windows on the screen they are on when the arrangement moves that screen. X keeps a
// window at its root-window coordinates, and the root window's origin is the arrangement's top-left corner: a
// display put left of or above the others (as on the arrangement map) moves every other screen in those
// coordinates. Without a window manager to follow, a window would stay behind where no screen is, out of the
// pointer's reach. Each window moves with its screen (a window manager that moved it already asks for the same
// place).

#include <QObject>
#include <QPoint>

#include <map>

class QScreen;

namespace jx::ui {

class WindowsOnTheirScreens final : public QObject {
 public:
  explicit WindowsOnTheirScreens(QObject* parent = nullptr);

 private:
  void watch(QScreen* screen);
  void screenMoved(QScreen* screen, QPoint origin);

  // Where each screen's top-left corner was last.
  std::map<QScreen*, QPoint> origins_;
};

}  // namespace jx::ui
