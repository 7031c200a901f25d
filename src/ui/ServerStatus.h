#pragma once
// The sharing status in the window's toolbar: a dot, "Sharing On" / "This Computer Only" (no LAN address: the
// page answers on loopback) / "Sharing Off", the number of connected devices while sharing, the page's address,
// and the switch that turns Display Sharing on and off. The switch moves when sharing has actually started or
// stopped.

#include <QWidget>

#include "ui/WindowModels.h"

class QLabel;

namespace jx::ui {

class StatusDot;
class Switch;

class ServerStatus : public QWidget {
 public:
  ServerStatus(WindowModels& models, QWidget* parent = nullptr);

  // The switch's setter: on clears the last error and starts sharing; off stops the streams and WebRTC sends,
  // then the server.
  void setSharing(bool on);

  StatusDot* dot() const { return dot_; }
  QLabel* statusText() const { return status_; }
  // The viewer count (symbol and number); hidden without viewers or while sharing is off.
  QWidget* viewerCount() const { return viewerCount_; }
  QLabel* viewerNumber() const { return viewerNumber_; }
  QLabel* address() const { return address_; }
  Switch* sharingSwitch() const { return switch_; }

 private:
  void showServer();

  WindowModels& models_;
  StatusDot* dot_;
  QLabel* status_;
  QWidget* viewerCount_;
  QLabel* viewerNumber_;
  QLabel* address_;
  Switch* switch_;
};

}  // namespace jx::ui
