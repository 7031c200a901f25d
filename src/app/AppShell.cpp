#include "app/AppShell.h"

#include <QApplication>
#include <QCursor>
#include <QDesktopServices>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QUrl>

#include "app/AppEnvironment.h"
#include "core/Log.h"
#include "core/Resources.h"
#include "platform/x11/WindowPlacement.h"
#include "ui/CapturePreview.h"
#include "ui/FileTransferPanel.h"
#include "ui/MainWindow.h"
#include "ui/MenuRenderer.h"
#include "ui/WindowsOnTheirScreens.h"

namespace jx {

namespace {

constexpr auto kTrayWatchInterval = std::chrono::milliseconds(1000);

// Asked over the toolkit's own X connection, so that the questions reach the server its windows are on. Elsewhere
// the platform places the windows (a Wayland compositor), or nobody sees them (offscreen).
ui::WindowPlacing desktopPlacing() {
  auto* onX = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!onX) return {.windowManagerRuns = [] { return true; }, .standsAlone = {}};
  auto* connection = onX->connection();
  return {.windowManagerRuns = [connection] { return x11::windowManagerRuns(connection); },
          .standsAlone =
              [connection](WId window) { return x11::isChildOfRoot(connection, static_cast<std::uint32_t>(window)); }};
}

}  // namespace

AppShell::AppShell(AppEnvironment& app, std::function<void()> quit) : app_(app), quit_(std::move(quit)) {
  icon_ = QIcon(QString::fromStdString((defaultResourcesFolder() / "vellumar-redozo.svg").string()));
  QApplication::setWindowIcon(icon_);
  const auto placing = desktopPlacing();
  windowsOnScreens_ = std::make_unique<ui::WindowsOnTheirScreens>(placing);
  auto& controller = app_.controller();
  previews_ = std::make_unique<ui::PreviewWindows>(app_.environment(), controller.manager(), controller.captures(),
                                                   app_.platform().services().captureAccess, placing,
                                                   [this] { return window_.get(); });
  menu_ = std::make_unique<ui::DisplayMenuPresenter>(
      app_.environment().mainActor,
      DisplayMenuModels{
          .mainActor = app_.environment().mainActor,
          .server = controller,
          .loginItem = app_.loginItem(),
          .bridgeAvailable = app_.platform().services().bridge.isAvailable(),
          .openMainWindow = [this] { showMainWindow(); },
          .openPreview = [this](const Uuid& id) { previews_->open(id); },
          .openURL = [](const std::string& url) { QDesktopServices::openUrl(QUrl(QString::fromStdString(url))); },
          .quit = [this] { quit_(); }});
  // In place of menu tracking: what the menu shows is read again as it opens.
  QObject::connect(menu_->menu(), &QMenu::aboutToShow, [this] { app_.menuWillOpen(); });

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    showTray();
  } else {
    log::logger("app")->info("no system tray: the window stays open and carries the menu");
    watchForTray();
  }
}

AppShell::~AppShell() = default;

QMenu* AppShell::menu() const {
  return menu_->menu();
}

void AppShell::watchForTray() {
  trayWatch_.setInterval(kTrayWatchInterval);
  QObject::connect(&trayWatch_, &QTimer::timeout, [this] {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    trayWatch_.stop();
    log::logger("app")->info("a system tray came up: the menu moves to the tray icon");
    showTray();
  });
  trayWatch_.start();
}

void AppShell::showTray() {
  // Made only once a tray host is there to take it.
  tray_ = std::make_unique<QSystemTrayIcon>(icon_);
  tray_->setToolTip("Vellumar Redozo");
  tray_->setContextMenu(menu_->menu());
  // A left click opens the menu too, where the right click would.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    menu_->menu()->popup(QCursor::pos());
  });
  tray_->show();
  trayShown_ = true;
  fitWindowToTray();
}

void AppShell::fitWindowToTray() {
  menu_->setPlace(trayShown_ ? ui::MenuPlace::tray : ui::MenuPlace::menuBar);
  if (!window_) return;
  window_->carryMenu(trayShown_ ? nullptr : menu_->menu());
}

void AppShell::finishLaunching(bool launchedAsLoginItem) {
  if (!transferPanel_)
    transferPanel_ = std::make_unique<ui::FileTransferPanel>(app_.controller(), app_.environment().mainActor);
  if (!launchedAsLoginItem) showMainWindow();
}

void AppShell::showMainWindow() {
  if (!window_) {
    auto platform = app_.platform().services();
    auto& env = app_.environment();
    std::function<std::shared_ptr<ThumbnailRounds>()> makeThumbnails;
    // Under the test runner the page takes no thumbnails.
    if (!env.isTestRunner) {
      makeThumbnails = [&env, &sharing = app_.platform()] { return sharing.makeThumbnails(env); };
    }
    window_ = std::make_unique<ui::MainWindow>(
        ui::WindowModels{.mainActor = app_.environment().mainActor,
                         .server = app_.controller(),
                         .loginItem = app_.loginItem(),
                         .onboarding = app_.onboarding(),
                         .localNetworkCheck = app_.localNetworkCheck(),
                         .captureAccess = platform.captureAccess,
                         .settings = app_.environment().settings,
                         .canAddDisplays = platform.bridge.isAvailable(),
                         .makeThumbnails = std::move(makeThumbnails),
                         .openPreview = [this](const Uuid& id) { previews_->open(id); },
                         .quit = quit_});
    fitWindowToTray();
  }
  if (window_->isMinimized()) window_->showNormal();
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace jx
