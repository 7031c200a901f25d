#include "ui/WindowsOnTheirScreens.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <utility>

#include "core/Log.h"

namespace jx::ui {

WindowsOnTheirScreens::WindowsOnTheirScreens(QObject* parent) : QObject(parent) {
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
  for (auto* window : QApplication::topLevelWidgets()) {
    // Menus and tooltips close or place themselves; hidden windows move too, to come back where they were.
    const auto type = window->windowType();
    if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::Desktop) continue;
    if (!window->windowHandle() || window->windowHandle()->screen() != screen) continue;
    window->move(window->pos() + by);
    log::logger("app")->debug("window {} moved by {},{} with its screen", window->objectName().toStdString(), by.x(),
                              by.y());
  }
}

}  // namespace jx::ui
