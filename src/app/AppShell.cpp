#include "app/AppShell.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QMenuBar>
#include <QSystemTrayIcon>

#include "app/AppEnvironment.h"
#include "core/Log.h"
#include "core/Resources.h"
#include "ui/FileTransferPanel.h"
#include "ui/MainWindow.h"
#include "ui/ObservedBinding.h"

namespace jx {

AppShell::AppShell(AppEnvironment& app, std::function<void()> quit) : app_(app), quit_(std::move(quit)) {
  icon_ = QIcon(QString::fromStdString((defaultResourcesFolder() / "vellumar-redozo.svg").string()));
  QApplication::setWindowIcon(icon_);
  buildMenu();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = std::make_unique<QSystemTrayIcon>(icon_);
    tray_->setToolTip("Vellumar Redozo");
    tray_->setContextMenu(menu_.get());
    tray_->show();
  } else {
    log::logger("app")->info("no system tray: the window stays open and carries the menu");
  }
}

AppShell::~AppShell() = default;

void AppShell::buildMenu() {
  auto& controller = app_.controller();
  auto& mainActor = app_.environment().mainActor;
  menu_ = std::make_unique<QMenu>("Vellumar Redozo");
  auto* status = menu_->addAction(QString());
  status->setEnabled(false);
  auto* sharing = menu_->addAction("Display Sharing");
  sharing->setCheckable(true);
  QObject::connect(sharing, &QAction::triggered, [&controller](bool on) {
    if (on) {
      controller.turnOn();
    } else {
      controller.turnOff();
    }
  });
  auto* copyAddress = menu_->addAction("Copy Address");
  QObject::connect(copyAddress, &QAction::triggered, [&controller] { controller.copyServerURL(); });
  auto* newCode = menu_->addAction("New Pairing Code");
  QObject::connect(newCode, &QAction::triggered, [&controller, &mainActor] {
    spawnDetached(mainActor.executor(), controller.renewPin(), "new pairing code");
  });
  // One entry per Mac with a live file link.
  auto* sendTo = menu_->addMenu("Send File To");
  menu_->addSeparator();
  QObject::connect(menu_->addAction("Open Vellumar Redozo…"), &QAction::triggered, [this] { showMainWindow(); });
  QObject::connect(menu_->addAction("Quit Vellumar Redozo"), &QAction::triggered, [this] { quit_(); });
  // In place of menu tracking: what the menu shows is read again as it opens.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, [this] { app_.menuWillOpen(); });

  ui::bindObserved(menu_.get(), mainActor, [&controller, status, sharing, copyAddress, newCode, sendTo] {
    const bool running = controller.isRunning();
    status->setText(running ? "Pairing code: " + QString::fromStdString(controller.pinDisplayText())
                            : "Display Sharing is off");
    sharing->setChecked(running);
    copyAddress->setEnabled(controller.serverURL().has_value());
    newCode->setEnabled(running);
    const auto targets = controller.fileTargets();
    sendTo->clear();
    for (const auto& client : targets) {
      // A peer's name is shown as it is: "&" is no shortcut mark.
      const QString name =
          client.name.empty() ? QStringLiteral("Connecting…") : QString::fromStdString(client.name).replace('&', "&&");
      QObject::connect(sendTo->addAction(name + QStringLiteral("…")), &QAction::triggered,
                       [&controller, client] { controller.sendFiles(client); });
    }
    sendTo->menuAction()->setVisible(!targets.empty());
  });
}

void AppShell::finishLaunching(bool launchedAsLoginItem) {
  if (!transferPanel_)
    transferPanel_ = std::make_unique<ui::FileTransferPanel>(app_.controller(), app_.environment().mainActor);
  if (!launchedAsLoginItem) showMainWindow();
}

void AppShell::showMainWindow() {
  if (!window_) {
    auto platform = app_.platform().services();
    window_ = std::make_unique<ui::MainWindow>(ui::WindowModels{
        .mainActor = app_.environment().mainActor,
        .server = app_.controller(),
        .loginItem = app_.loginItem(),
        .onboarding = app_.onboarding(),
        .localNetworkCheck = app_.localNetworkCheck(),
        .captureAccess = platform.captureAccess,
        .settings = app_.environment().settings,
        .canAddDisplays = platform.bridge.isAvailable(),
        .quit = quit_});
    if (!tray_) window_->menuBar()->addMenu(menu_.get());
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
}

}  // namespace jx
