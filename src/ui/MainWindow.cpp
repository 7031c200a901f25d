#include "ui/MainWindow.h"

#include <QLabel>
#include <QVBoxLayout>

#include "sharing/ServerController.h"
#include "ui/ObservedBinding.h"

namespace jx::ui {

MainWindow::MainWindow(ServerController& controller, MainActor& mainActor) {
  setObjectName("main");
  setWindowTitle("Vellumar Redozo");
  resize(1080, 720);
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  status_ = new QLabel(central);
  status_->setTextFormat(Qt::PlainText);
  status_->setAlignment(Qt::AlignCenter);
  layout->addWidget(status_);
  setCentralWidget(central);
  bindObserved(this, mainActor, [this, &controller] {
    QString text = controller.isRunning() ? "Display Sharing is on." : "Display Sharing is off.";
    if (controller.isRunning()) {
      text += "\nPairing code: " + QString::fromStdString(controller.pinDisplayText());
      if (auto url = controller.serverURL()) text += "\n" + QString::fromStdString(*url);
    }
    if (auto error = controller.lastError()) text += "\n" + QString::fromStdString(*error);
    status_->setText(text);
  });
}

}  // namespace jx::ui
