#pragma once
// The application with windows: the tray icon and its menu, and the main window, which opens at launch unless
// the launch was at login. A left click on the tray icon opens the same menu as the right click. Without a
// tray host (no StatusNotifier watcher, no XEmbed system tray) the window carries the menu in its menu bar and
// its close button minimises it, so the application is never out of reach; a tray host that comes up later
// gets the icon, and one that goes away hands the menu back to the window.

#include <QIcon>
#include <QTimer>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace jx {

class AppEnvironment;

namespace ui {
class MainWindow;
class FileTransferPanel;
class DisplayMenuPresenter;
class PreviewWindows;
class WindowsOnTheirScreens;
}  // namespace ui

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
  QMenu* menu() const;
  ui::MainWindow* window() const { return window_.get(); }

 private:
  // Every second: shows the icon once a tray host is there (until then the window stands in for it), and hands
  // the menu back to the window when the XEmbed tray that took the icon has gone.
  void followTray();
  void showTray();
  void loseTray();
  // The window's menu bar and close button for the tray's absence.
  void fitWindowToTray();
  // The main window, made on first use.
  ui::MainWindow& mainWindow();

  AppEnvironment& app_;
  std::function<void()> quit_;
  // The windows move with their screen when the arrangement moves it.
  std::unique_ptr<ui::WindowsOnTheirScreens> windowsOnScreens_;
  QIcon icon_;
  std::unique_ptr<ui::DisplayMenuPresenter> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  bool trayShown_ = false;
  // Whether an XEmbed tray runs; none where the windows are not on X.
  std::function<bool()> xembedTrayRuns_;
  // The icon went to an XEmbed tray, whose end is watched for.
  bool trayOnX_ = false;
  // Ticks since that tray was last seen.
  int trayMissing_ = 0;
  QTimer trayWatch_;
  // One window per previewed display.
  std::unique_ptr<ui::PreviewWindows> previews_;
  std::unique_ptr<ui::MainWindow> window_;
  // Made once launching has finished; it shows and hides itself with what it has to show.
  std::unique_ptr<ui::FileTransferPanel> transferPanel_;
};

}  // namespace jx
