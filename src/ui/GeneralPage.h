#pragma once
// The Permissions page: opening at login, the state of local-network access, screen recording and remote
// control with a way to grant each where this system has one, and quitting, with the application's name and
// version. While it shows, the local-network probe runs; when the application becomes active, screen
// recording and the login item are read again.

#include "ui/Card.h"
#include "ui/WindowModels.h"

class QLabel;
class QPushButton;

namespace jx::ui {

class Switch;
class StatusDot;

class GeneralPage : public ScrollingPage {
 public:
  GeneralPage(WindowModels& models, QWidget* parent = nullptr);
  ~GeneralPage() override;

  // "1.0" without a short version; the build in parentheses when there is one.
  static QString versionText(const QString& shortVersion, const QString& build);
  // Ends open dialogs, then the application.
  static void quit(const std::function<void()>& quitApplication);
  // Screen recording and the login item read again.
  void refresh();

  // For tests: what each part shows.
  Switch* loginSwitch() const { return loginSwitch_; }
  QLabel* loginError() const { return loginError_; }
  SettingRow* localNetworkRow() const { return localNetworkRow_; }
  StatusDot* localNetworkDot() const { return localNetworkDot_; }
  QLabel* localNetworkState() const { return localNetworkState_; }
  SettingRow* screenRecordingRow() const { return screenRecordingRow_; }
  StatusDot* screenRecordingDot() const { return screenRecordingDot_; }
  QLabel* screenRecordingState() const { return screenRecordingState_; }
  SettingRow* remoteControlRow() const { return remoteControlRow_; }
  StatusDot* remoteControlDot() const { return remoteControlDot_; }
  QLabel* remoteControlState() const { return remoteControlState_; }
  QPushButton* reopenButton() const { return reopenButton_; }
  QLabel* aboutText() const { return aboutText_; }
  QPushButton* quitButton() const { return quitButton_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* loginCard(QWidget* parent);
  QWidget* permissionsCard(QWidget* parent);
  void addLocalNetworkRow(Card* card);
  void addScreenRecordingRow(Card* card);
  void addRemoteControlRow(Card* card);
  QWidget* aboutCard(QWidget* parent);
  void showScreenRecording();

  WindowModels& models_;
  // Whether screen recording is allowed, as last read.
  bool permitted_;
  Switch* loginSwitch_ = nullptr;
  QWidget* loginErrorRow_ = nullptr;
  QLabel* loginError_ = nullptr;
  SettingRow* localNetworkRow_ = nullptr;
  StatusDot* localNetworkDot_ = nullptr;
  QLabel* localNetworkState_ = nullptr;
  SettingRow* screenRecordingRow_ = nullptr;
  StatusDot* screenRecordingDot_ = nullptr;
  QLabel* screenRecordingState_ = nullptr;
  QPushButton* screenRecordingSettings_ = nullptr;
  SettingRow* remoteControlRow_ = nullptr;
  StatusDot* remoteControlDot_ = nullptr;
  QLabel* remoteControlState_ = nullptr;
  QPushButton* reopenButton_ = nullptr;
  QLabel* aboutText_ = nullptr;
  QPushButton* quitButton_ = nullptr;
};

}  // namespace jx::ui
