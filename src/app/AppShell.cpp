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
// Ticks an XEmbed tray is missing before the toolkit is asked: the toolkit hears of the tray's end through its own
// events, which it may not have read yet at the first tick.
constexpr int kTrayMissingTicks = 2;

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

// The same connection for the XEmbed tray: the one the toolkit puts the icon in is on its server.
std::function<bool()> xembedTrayWatch() {
  auto* onX = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!onX) return {};
  auto* connection = onX->connection();
  return [connection] { return x11::systemTrayRuns(connection); };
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

  xembedTrayRuns_ = xembedTrayWatch();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    showTray();
  } else {
    log::logger("app")->info("no system tray: the window stays open and carries the menu");
  }
  trayWatch_.setInterval(kTrayWatchInterval);
  QObject::connect(&trayWatch_, &QTimer::timeout, [this] { followTray(); });
  trayWatch_.start();
}

AppShell::~AppShell() = default;

QMenu* AppShell::menu() const {
  return menu_->menu();
}

void AppShell::followTray() {
  if (!trayShown_) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
    log::logger("app")->info("a system tray came up: the menu moves to the tray icon");
    showTray();
    return;
  }
  // Only an XEmbed tray's end is watched, by its selection: asking the toolkit every second costs session bus
  // round trips where it shows the icon through StatusNotifier, whose host it follows itself.
  if (!trayOnX_) return;
  if (xembedTrayRuns_()) {
    trayMissing_ = 0;
    return;
  }
  if (++trayMissing_ < kTrayMissingTicks) return;
  trayMissing_ = 0;
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    // The icon goes through StatusNotifier.
    trayOnX_ = false;
    return;
  }
  log::logger("app")->info("the system tray went away: the window carries the menu");
  loseTray();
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
  trayOnX_ = xembedTrayRuns_ && xembedTrayRuns_();
  trayMissing_ = 0;
  fitWindowToTray();
}

void AppShell::loseTray() {
  tray_.reset();
  trayShown_ = false;
  trayOnX_ = false;
  fitWindowToTray();
  // Nothing else leads back to a window closed to the tray (or never opened): it comes back minimised, as its close
  // button leaves it from now on.
  auto& window = mainWindow();
  if (!window.isVisible()) window.showMinimized();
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
  auto& window = mainWindow();
  if (window.isMinimized()) window.showNormal();
  window.show();
  window.raise();
  window.activateWindow();
}

ui::MainWindow& AppShell::mainWindow() {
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
  return *window_;
}

}  // namespace jx
