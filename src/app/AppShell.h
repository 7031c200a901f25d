#pragma once
// The application with windows: the tray icon and its menu, and the main window, which opens at launch unless
// the launch was at login. Without a tray host (no StatusNotifier watcher, no XEmbed system tray) the window
// carries the menu in its menu bar, so the application is never out of reach once its window was shown.

#include <QIcon>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace jx {

class AppEnvironment;

namespace ui {
class MainWindow;
class FileTransferPanel;
}

class AppShell {
 public:
  AppShell(AppEnvironment& app, std::function<void()> quit);
  ~AppShell();
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // At the end of launching: the window opens unless the launch was at login.
  void finishLaunching(bool launchedAsLoginItem);
  // Creates the window on first use and brings it to the front.
  void showMainWindow();
  bool hasTray() const { return tray_ != nullptr; }

 private:
  void buildMenu();

  AppEnvironment& app_;
  std::function<void()> quit_;
  QIcon icon_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<ui::MainWindow> window_;
  // Made once launching has finished; it shows and hides itself with what it has to show.
  std::unique_ptr<ui::FileTransferPanel> transferPanel_;
};

}  // namespace jx
