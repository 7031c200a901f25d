/*
 * Builds the window's frame once, then swaps what lies under the toolbar between the first-run
 * setup and the pages. An observed binding on the onboarding step decides which: a step present
 * means setup, none means pages. At most one of pages_ and onboarding_ is set, and a null pointer
 * there also tells the binding that the view still has to be built. How the window closes and
 * whether it owns the quit key depend on whether it carries the menu.
 */
#include "ui/MainWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "sharing/ServerController.h"
#include "shell/DisplayMenu.h"
#include "shell/LocalNetworkCheck.h"
#include "shell/Onboarding.h"
#include "shell/PermissionRows.h"
#include "ui/MainPages.h"
#include "ui/ObservedBinding.h"
#include "ui/OnboardingView.h"
#include "ui/ServerStatus.h"
#include "ui/Styles.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

const QString kApplicationTitle = QStringLiteral("Vellumar Redozo");

// An opaque bar in the window's colour with a divider under it.
class TitleBar final : public QWidget {
 public:
  explicit TitleBar(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Window));
    painter.fillRect(QRect(0, height() - 1, width(), 1), quaternaryColor(this));
  }
};

}  // namespace

MainWindow::MainWindow(WindowModels models) : models_(std::move(models)) {
  setObjectName("main");
  setWindowTitle(kApplicationTitle);

  auto* root = new QWidget(this);
  auto* stack = new QVBoxLayout(root);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  toolbar_ = new TitleBar(root);
  auto* bar = new QHBoxLayout(toolbar_);
  // The bottom margin of 1 keeps the contents off the divider that TitleBar paints in its last row
  // of pixels.
  bar->setContentsMargins(16, 0, 12, 1);
  toolbar_->setFixedHeight(48);
  bar->setSpacing(12);
  title_ = new QLabel(toolbar_);
  title_->setTextFormat(Qt::PlainText);
  setTextStyle(title_, TextStyle::headline);
  bar->addWidget(title_);
  bar->addStretch(1);
  if (models_.canAddDisplays) {
    addDisplay_ = new QToolButton(toolbar_);
    addDisplay_->setText(QStringLiteral("Add Display\u2026"));
    addDisplay_->setIcon(symbolIcon("plus", primaryColor(this)));
    addDisplay_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    addDisplay_->setAutoRaise(true);
    connect(addDisplay_, &QToolButton::clicked, this, [this] {
      // The button outlives the pages, and pages_ is null while the setup is shown.
      if (pages_) pages_->addDisplay();
    });
    bar->addWidget(addDisplay_);
  }
  status_ = new ServerStatus(models_, toolbar_);
  bar->addWidget(status_);
  stack->addWidget(toolbar_);
  // Until the window carries the menu, the key is the window's own.
  quitKey_ = new QShortcut(QKeySequence(QString::fromUtf8(kQuitShortcut.data(), kQuitShortcut.size())), this);
  connect(quitKey_, &QShortcut::activated, this, [this] {
    if (models_.quit) models_.quit();
  });
  content_ = new QVBoxLayout;
  content_->setContentsMargins(0, 0, 0, 0);
  stack->addLayout(content_, 1);
  setCentralWidget(root);

  auto& onboarding = models_.onboarding;
  bindObserved(this, models_.mainActor, [this, &onboarding] {
    // The pointer checks let this run again without rebuilding: going from one setup step to the
    // next leaves the same view in place.
    const bool settingUp = onboarding.step().has_value();
    if (settingUp && !onboarding_) showOnboarding();
    if (!settingUp && !pages_) showPages();
  });
}

void MainWindow::closeEvent(QCloseEvent* event) {
  // Only the user's close (the window manager's close button) minimises: the application's own close while it
  // quits must go through, or the quit would be cancelled.
  if (!closeMinimises_ || !event->spontaneous()) return QMainWindow::closeEvent(event);
  event->ignore();
  showMinimized();
}

void MainWindow::carryMenu(QMenu* menu) {
  // Replaces whatever setCloseMinimises set earlier, so a caller that wants another value must set
  // it after this call.
  closeMinimises_ = menu != nullptr;
  menuBar()->clear();
  if (menu) menuBar()->addMenu(menu);
  menuBar()->setVisible(menu != nullptr);
  // One owner of the key at a time: with two, Qt finds it ambiguous and neither acts.
  quitKey_->setEnabled(menu == nullptr);
}

void MainWindow::replaceContent(QWidget* content) {
  if (content_->count() > 0) {
    auto* old = content_->takeAt(0)->widget();
    // Deletion waits for the event loop, so the old view has to leave the screen now.
    old->hide();
    old->deleteLater();
  }
  content_->addWidget(content);
}

void MainWindow::showOnboarding() {
  // Cleared before replaceContent schedules the pages for deletion, so nothing reaches them
  // through pages_ afterwards.
  pages_ = nullptr;
  toolbar_->hide();
  setWindowTitle(kApplicationTitle);
  onboarding_ = new OnboardingView(models_.onboarding, models_.mainActor, centralWidget(),
                                   [&check = models_.localNetworkCheck, &server = models_.server] {
                                     return localNetworkProblem(check.result(), localNetworkContext(server));
                                   });
  replaceContent(onboarding_);
  resizeWindow(false, OnboardingView::kWidth, OnboardingView::kHeight);
}

void MainWindow::showPages() {
  onboarding_ = nullptr;
  toolbar_->show();
  pages_ = new MainPages(models_, centralWidget());
  // Registering calls the handler at once, so both titles are right before the pages appear.
  pages_->onTitleChange([this](const QString& title) {
    setWindowTitle(title);
    title_->setText(title);
  });
  replaceContent(pages_);
  resizeWindow(true, kWidth, kHeight);
}

void MainWindow::resizeWindow(bool resizable, int width, int height) {
  if (resizable) {
    // The setup's fixed-size constraint pins the window's minimum and maximum. The constraint and
    // both limits are lifted before resize, or the new size would be clamped to the old one.
    layout()->setSizeConstraint(QLayout::SetDefaultConstraint);
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    resize(width, height);
  } else {
    // The setup view has its own fixed size; the window follows it.
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    adjustSize();
  }
  // Subtracting the window's own centre gives its top left corner: a free area of 1920 by 1040 at
  // the origin has its centre at (959, 519), a 1080 by 720 window at (539, 359), so it moves to
  // (420, 160).
  if (auto* shown = screen()) move(shown->availableGeometry().center() - rect().center());
}

}  // namespace jx::ui
