#pragma once
// The main window ("main", 1080 by 720): opened from the tray menu, at start when there is no tray, and when a
// second launch asks for it. Closing it keeps the application running.

#include <QMainWindow>

namespace jx {
class ServerController;
class MainActor;
}  // namespace jx

class QLabel;

namespace jx::ui {

class MainWindow final : public QMainWindow {
 public:
  MainWindow(ServerController& controller, MainActor& mainActor);

 private:
  QLabel* status_;
};

}  // namespace jx::ui
