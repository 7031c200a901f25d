#pragma once
// The "Preview" window of one virtual display: the display live, letterboxed on black, with the captured
// image's size and the measured frame rate in a status strip under it (X11 windows have no subtitle). Frames
// come from the capture's queue through a one-slot mailbox; the window paints the newest and never queues
// more. Closing the window gives the capture back, also when it is still being acquired.

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

#include "core/Uuid.h"
#include "ui/WindowPlacing.h"

class QLabel;

namespace jx {
class CaptureController;
class MainActor;
class PreviewSession;
class ScreenCaptureAccess;
class VirtualDisplayManager;
struct Environment;
}  // namespace jx

namespace jx::ui {

// Paints the newest frame of the mailbox, scaled to fit with its aspect kept.
class FrameView final : public QWidget {
 public:
  explicit FrameView(QWidget* parent = nullptr);
  // Takes the newest frame from the session's mailbox and shows it.
  void showNewest(PreviewSession& session);
  void clear();
  const QImage& image() const { return image_; }
  int framesShown() const { return shown_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
  int shown_ = 0;
};

class CapturePreviewWindow final : public QWidget {
 public:
  static constexpr int kDefaultWidth = 960;
  static constexpr int kDefaultHeight = 540;

  CapturePreviewWindow(Environment& env, VirtualDisplayManager& manager, CaptureController& controller,
                       ScreenCaptureAccess& access, Uuid configurationID, QWidget* parent = nullptr);
  ~CapturePreviewWindow() override;

  const Uuid& configurationID() const { return configurationID_; }
  // The configuration's name, or "Preview".
  QString title() const;
  PreviewSession& session() const { return *session_; }
  FrameView* frameView() const { return view_; }
  QLabel* messageLabel() const { return message_; }
  QLabel* statisticsLabel() const { return statistics_; }
  // Closed: its capture is given back and it goes at the next turn of the event loop.
  bool closed() const { return closed_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void addMessageBox();
  QWidget* statusStrip();
  void addCloseKeys();
  // Frames, the title, the message and the statistics follow the session from now on; the capture starts.
  void followSession(MainActor& mainActor);

  VirtualDisplayManager& manager_;
  Uuid configurationID_;
  std::shared_ptr<PreviewSession> session_;
  FrameView* view_;
  QWidget* messageBox_;
  QLabel* message_;
  QLabel* statistics_;
  bool closed_ = false;
  bool closeKeysArmed_ = false;
};

// One preview window per display: opening an open one brings it to the front. A new one opens over the main
// window (`mainWindow`, when it shows), else on the primary screen, unless a window manager places it.
class PreviewWindows {
 public:
  PreviewWindows(Environment& env, VirtualDisplayManager& manager, CaptureController& controller,
                 ScreenCaptureAccess& access, WindowPlacing placing = {},
                 std::function<const QWidget*()> mainWindow = {});
  ~PreviewWindows();
  PreviewWindows(const PreviewWindows&) = delete;
  PreviewWindows& operator=(const PreviewWindows&) = delete;

  CapturePreviewWindow* open(const Uuid& configurationID);
  // The open window of a display, or none (also while a closed one waits for its deletion).
  CapturePreviewWindow* window(const Uuid& configurationID) const;

 private:
  void placeNew(QWidget& window) const;

  Environment& env_;
  VirtualDisplayManager& manager_;
  CaptureController& controller_;
  ScreenCaptureAccess& access_;
  WindowPlacing placing_;
  std::function<const QWidget*()> mainWindow_;
  std::map<Uuid, QPointer<CapturePreviewWindow>> windows_;
};

}  // namespace jx::ui
