#pragma once
// The Display Sharing page: the sharing hero (the switch, the address to open on another device with its QR
// code, the pairing code, and buttons to copy and open the address), then, while sharing runs, the setting
// cards in three groups, and a line with the last error. Everything it shows is read from the sharing
// controller; every control writes through the controller or its components.

#include <QScrollArea>
#include <QWidget>

#include <optional>
#include <string>

#include "sharing/ServerAddresses.h"
#include "ui/WindowModels.h"

class QLabel;
class QLayout;
class QMessageBox;
class QPushButton;
class QTimer;

namespace jx::ui {

class BrowserEncryptionCard;
class BrowserPresetMenu;
class ClipboardCard;
class ControlCard;
class HeroButton;
class JPEGCard;
class PairingCard;
class ReceiveFilesCard;
class ReceiverAppCard;
class ScreensCard;
class WebRTCCard;
class PageHeader;
class PINDigits;
class QRCodeView;
class SettingsGroup;
class Switch;

class ServerHero : public QWidget {
 public:
  // How long "Copied" shows after the last press of "Copy Address".
  static constexpr int kCopiedMilliseconds = 1500;

  ServerHero(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);

  // The switch's setter: on clears the last error and starts sharing, off ends the streams and stops it.
  void setSharing(bool on);
  // The address to the clipboard, and "Copied" until 1.5 s after the last press.
  void copyAddress();
  // The page's address (on the LAN, else on loopback) in the default browser.
  void openOnThisComputer();
  bool copied() const { return copied_; }

  // For tests: what each part shows.
  Switch* sharingSwitch() const { return switch_; }
  QLabel* message() const { return message_; }
  QLabel* address() const { return address_; }
  QLabel* alternateAddress() const { return alternate_; }
  // Says that only this computer can open the address (a loopback address, without a LAN address).
  QLabel* thisComputerOnly() const { return thisComputerOnly_; }
  PINDigits* pinDigits() const { return pin_; }
  QWidget* pinRow() const { return pinRow_; }
  HeroButton* copyButton() const { return copyButton_; }
  // Shown in place of the copy button while "Copied" shows.
  HeroButton* copiedButton() const { return copiedButton_; }
  HeroButton* openButton() const { return openButton_; }
  QRCodeView* qrCode() const { return qrCode_; }
  QWidget* qrFrame() const { return qrFrame_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void showCopied();
  // The constructor's parts, top to bottom, and what follows the server.
  QLayout* makeTitle();
  QWidget* makeAddressBlock();
  QWidget* makePinRow();
  QWidget* makeButtons();
  QWidget* makeQRFrame();
  void showServer();
  void showAddress(const std::optional<PageAddress>& page);

  ServerController& server_;
  bool running_ = false;
  bool copied_ = false;
  Switch* switch_;
  QLabel* message_;
  QWidget* addressBlock_;
  QLabel* addressCaption_;
  QLabel* address_;
  QLabel* alternate_;
  QLabel* thisComputerOnly_;
  QWidget* pinRow_;
  PINDigits* pin_;
  QWidget* buttons_;
  QWidget* copyButtons_;
  HeroButton* copyButton_;
  HeroButton* copiedButton_;
  HeroButton* openButton_;
  QWidget* qrFrame_;
  QRCodeView* qrCode_;
  QTimer* copiedTimer_;
};

class StreamingPage : public QScrollArea {
 public:
  StreamingPage(WindowModels& models, QWidget* parent = nullptr);

  // The error line's text: the controller's last error, else the stream coordinator's, and below it the notice of
  // stored files left as they were; none when there is neither.
  static std::optional<std::string> errorText(const ServerController& server);
  // Asks whether to reset the settings (the "Reset All…" button); the dialog stays open until answered.
  QMessageBox* confirmReset();

  // For tests.
  PageHeader* header() const { return header_; }
  QPushButton* resetButton() const { return resetButton_; }
  ServerHero* hero() const { return hero_; }
  // The three groups, in a widget that shows only while sharing runs.
  QWidget* groups() const { return groups_; }
  QWidget* errorRow() const { return errorRow_; }
  QLabel* errorLabel() const { return errorLabel_; }
  struct Cards {
    PairingCard* pairing = nullptr;
    ScreensCard* screens = nullptr;
    ControlCard* control = nullptr;
    ReceiveFilesCard* receiveFiles = nullptr;
    ClipboardCard* clipboard = nullptr;
    ReceiverAppCard* receiverApp = nullptr;
    BrowserPresetMenu* browserPreset = nullptr;
    BrowserEncryptionCard* browserEncryption = nullptr;
    WebRTCCard* webRTC = nullptr;
    JPEGCard* jpeg = nullptr;
  };
  const Cards& cards() const { return cards_; }

 private:
  // The line that says what went wrong (hidden while nothing did); sets errorRow_ and errorLabel_.
  QWidget* makeErrorRow(QWidget* page);

  WindowModels& models_;
  PageHeader* header_;
  QPushButton* resetButton_;
  ServerHero* hero_;
  QWidget* groups_;
  QWidget* errorRow_;
  QLabel* errorLabel_;
  QMessageBox* resetDialog_ = nullptr;
  Cards cards_;
};

}  // namespace jx::ui
