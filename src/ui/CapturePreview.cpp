#include "ui/CapturePreview.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

#include "capture/CaptureController.h"
#include "capture/PreviewSession.h"
#include "displays/VirtualDisplayManager.h"
#include "ui/Card.h"
#include "ui/ObservedBinding.h"
#include "ui/Styles.h"

namespace jx::ui {

FrameView::FrameView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(320, 180);
}

void FrameView::showNewest(PreviewSession& session) {
  auto frame = session.frames()->take();
  if (!frame || frame->format() != media::PixelFormat::bgra) return;
  // BGRA bytes are 0xAARRGGBB words on this machine; the copy lets the capture's buffer go back to its pool.
  image_ = QImage(frame->plane(0), frame->width(), frame->height(), frame->bytesPerRow(0), QImage::Format_RGB32).copy();
  ++shown_;
  update();
}

void FrameView::clear() {
  image_ = QImage();
  update();
}

void FrameView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::black);
  if (image_.isNull()) return;
  QSizeF fitted = QSizeF(image_.size()).scaled(QSizeF(size()), Qt::KeepAspectRatio);
  const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                      fitted.height());
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, image_);
}

CapturePreviewWindow::CapturePreviewWindow(Environment& env, VirtualDisplayManager& manager,
                                           CaptureController& controller, ScreenCaptureAccess& access,
                                           Uuid configurationID, QWidget* parent)
    : QWidget(parent, Qt::Window),
      manager_(manager),
      configurationID_(configurationID),
      session_(PreviewSession::create(env, controller, access, configurationID)) {
  setObjectName("preview");
  setAttribute(Qt::WA_DeleteOnClose);
  setMinimumSize(320, 180);
  resize(kDefaultWidth, kDefaultHeight);
  // The picture's own view paints black under the picture; the strip keeps the window's colours.

  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  view_ = new FrameView(this);
  stack->addWidget(view_, 1);
  addMessageBox();
  stack->addWidget(statusStrip());
  addCloseKeys();
  followSession(env.mainActor);
}

void CapturePreviewWindow::addMessageBox() {
  // The message box floats over the picture, centred.
  messageBox_ = new QWidget(view_);
  auto* boxLayout = new QVBoxLayout(messageBox_);
  boxLayout->setContentsMargins(24, 24, 24, 24);
  boxLayout->setSpacing(12);
  message_ = wrappingLabel(QString(), TextStyle::body, messageBox_);
  message_->setAlignment(Qt::AlignCenter);
  boxLayout->addWidget(message_);
  messageBox_->setAutoFillBackground(true);
  messageBox_->hide();
  // At most 480 wide and as tall as its wrapped lines: a small window wraps the text further, never cuts it.
  messageBox_->setMaximumWidth(480);
  QSizePolicy boxPolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  boxPolicy.setHeightForWidth(true);
  messageBox_->setSizePolicy(boxPolicy);
  auto* viewLayout = new QVBoxLayout(view_);
  viewLayout->addStretch(1);
  auto* centred = new QHBoxLayout;
  centred->addStretch(1);
  centred->addWidget(messageBox_, 100);
  centred->addStretch(1);
  viewLayout->addLayout(centred);
  viewLayout->addStretch(1);
}

QWidget* CapturePreviewWindow::statusStrip() {
  // The status strip, in the window's own colours under the black picture.
  auto* strip = new QWidget(this);
  strip->setAutoFillBackground(true);
  auto* stripLayout = new QHBoxLayout(strip);
  stripLayout->setContentsMargins(12, 4, 12, 4);
  statistics_ = textLabel(QString(), TextStyle::callout, strip);
  statistics_->setObjectName("statistics");
  setTextColor(statistics_, secondaryColor(strip));
  stripLayout->addWidget(statistics_);
  stripLayout->addStretch(1);
  return strip;
}

void CapturePreviewWindow::addCloseKeys() {
  // The desktop's Close keys (Ctrl+W), as in other viewers' windows. Keys still held from closing another
  // preview repeat into this one as soon as it takes the focus (X does not mark those presses as repeats): a
  // Ctrl held since before the window showed has to be let go first.
  auto* closeKeys = new QShortcut(QKeySequence::Close, this);
  closeKeys->setAutoRepeat(false);
  connect(closeKeys, &QShortcut::activated, this, [this] {
    if (closeKeysArmed_) close();
  });
}

void CapturePreviewWindow::followSession(MainActor& mainActor) {
  session_->frames()->onArrival([this] {
    // From the capture's queue: one wake-up per frame taken, so the event queue never fills with frames. The
    // window clears this callback (which waits for a call under way) before it goes, so `this` is alive here;
    // a wake-up still queued when it goes is dropped with it.
    QMetaObject::invokeMethod(
        this, [this] { view_->showNewest(*session_); }, Qt::QueuedConnection);
  });

  bindObserved(this, mainActor, [this] {
    setWindowTitle(title());
    const auto& text = session_->message();
    message_->setText(text ? QString::fromStdString(*text) : QString());
    messageBox_->setVisible(text.has_value());
    statistics_->setText(QString::fromStdString(session_->statistics()));
  });

  spawnDetached(mainActor.executor(), session_->start(PreviewSession::frameRateOf(manager_, configurationID_)),
                "preview start");
}

CapturePreviewWindow::~CapturePreviewWindow() {
  session_->frames()->onArrival(nullptr);
  session_->stop();
}

QString CapturePreviewWindow::title() const {
  for (const auto& configuration : manager_.configurations())
    if (configuration.id == configurationID_) return QString::fromStdString(configuration.name);
  return QStringLiteral("Preview");
}

void CapturePreviewWindow::showEvent(QShowEvent* event) {
  closeKeysArmed_ = !(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier);
  QWidget::showEvent(event);
}

bool CapturePreviewWindow::event(QEvent* event) {
  // Any sign that the keys were let go (or that the user acts in the window) arms the Close keys again.
  if (!closeKeysArmed_) {
    switch (event->type()) {
      case QEvent::KeyRelease:
      case QEvent::FocusIn:
      case QEvent::WindowActivate:
      case QEvent::MouseButtonPress:
        closeKeysArmed_ = !(QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier);
        break;
      default:
        break;
    }
  }
  return QWidget::event(event);
}

void CapturePreviewWindow::closeEvent(QCloseEvent* event) {
  closed_ = true;
  session_->frames()->onArrival(nullptr);
  session_->stop();
  view_->clear();
  QWidget::closeEvent(event);
}

PreviewWindows::PreviewWindows(Environment& env, VirtualDisplayManager& manager, CaptureController& controller,
                               ScreenCaptureAccess& access, WindowPlacing placing,
                               std::function<const QWidget*()> mainWindow)
    : env_(env),
      manager_(manager),
      controller_(controller),
      access_(access),
      placing_(std::move(placing)),
      mainWindow_(std::move(mainWindow)) {}

PreviewWindows::~PreviewWindows() {
  for (auto& [id, window] : windows_)
    if (window) delete window.data();
}

CapturePreviewWindow* PreviewWindows::open(const Uuid& configurationID) {
  auto& window = windows_[configurationID];
  // A closed window waits for its deletion with its capture given back: the display gets a new one.
  if (!window || window->closed()) {
    window = new CapturePreviewWindow(env_, manager_, controller_, access_, configurationID);
    placeNew(*window);
  }
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

void PreviewWindows::placeNew(QWidget& window) const {
  // Left to itself a window opens at the root window's corner, which a display put left of or above the main
  // one covers.
  if (placing_.placedByWindowManager()) return;
  const QWidget* main = mainWindow_ ? mainWindow_() : nullptr;
  const bool beside = main && main->isVisible();
  QScreen* screen = beside ? main->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  window.move(
      openingFrame(beside ? main->frameGeometry() : QRect(), screen->availableGeometry(), window.size()).topLeft());
}

CapturePreviewWindow* PreviewWindows::window(const Uuid& configurationID) const {
  auto found = windows_.find(configurationID);
  return found == windows_.end() || !found->second || found->second->closed() ? nullptr : found->second.data();
}

}  // namespace jx::ui
