#include "ui/WindowsOnTheirScreens.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <utility>

#include "core/Log.h"

namespace jx::ui {

WindowsOnTheirScreens::WindowsOnTheirScreens(WindowPlacing placing, QObject* parent)
    : QObject(parent), placing_(std::move(placing)) {
  for (auto* screen : QGuiApplication::screens()) watch(screen);
  connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) { watch(screen); });
  connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this](QScreen* screen) { origins_.erase(screen); });
}

void WindowsOnTheirScreens::watch(QScreen* screen) {
  origins_[screen] = screen->geometry().topLeft();
  connect(screen, &QScreen::geometryChanged, this,
          [this, screen](const QRect& geometry) { screenMoved(screen, geometry.topLeft()); });
}

void WindowsOnTheirScreens::screenMoved(QScreen* screen, QPoint origin) {
  const QPoint by = origin - std::exchange(origins_[screen], origin);
  if (by.isNull()) return;
  // Asked at each move, so a window manager that started or ended since is followed.
  if (placing_.placedByWindowManager()) {
    log::logger("app")->debug("screen {} moved by {},{}: the window manager places the windows",
                              screen->name().toStdString(), by.x(), by.y());
    return;
  }
  for (auto* window : QApplication::topLevelWidgets()) {
    if (!followsItsScreen(*window, screen)) continue;
    window->move(window->pos() + by);
    log::logger("app")->debug("window {} moved by {},{} with its screen", window->objectName().toStdString(), by.x(),
                              by.y());
  }
}

bool WindowsOnTheirScreens::followsItsScreen(const QWidget& window, const QScreen* screen) const {
  // Menus and tooltips close or place themselves; hidden windows move too, to come back where they were.
  const auto type = window.windowType();
  if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::Desktop) return false;
  if (!window.windowHandle() || window.windowHandle()->screen() != screen) return false;
  // One that bypasses the window manager is placed by whoever made it: the toolkit's tray icon, which its tray takes
  // into a slot, also before the tray has done so.
  if (window.windowFlags().testFlag(Qt::BypassWindowManagerHint)) return false;
  // Without a native window of its own a widget cannot sit in another program's window.
  return !window.internalWinId() || !placing_.isEmbedded(window.internalWinId());
}

}  // namespace jx::ui
