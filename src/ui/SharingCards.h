#pragma once
// The setting cards of the Display Sharing page. Settings for all devices: pairing, shared screens, remote
// control, received files and clipboard sync. The viewer app: its video settings. Web browsers: HTTPS, the
// WebRTC feed, the JPEG feed and the preset menu of the group. Each card reads its model on every change and
// writes through the model's setters, which persist and apply the value; a card keeps nothing itself.

#include <QPushButton>

#include <optional>
#include <string>
#include <vector>

#include "shell/SharingCardTexts.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/OptionControls.h"

class QPushButton;

namespace jx {
class MainActor;
class ServerController;
class StreamCoordinator;
}  // namespace jx

namespace jx::ui {

class PINDigits;

// A row's explanation as SettingRow takes it: none where the words have none, unless the state gives one.
std::optional<QString> rowDetail(const cards::RowText& text, bool followsState = false);

// A footer: the defaults in words, and "Restore Defaults".
class DefaultsFooter : public QWidget {
 public:
  DefaultsFooter(const QString& text, QWidget* parent = nullptr);
  QPushButton* button() const { return button_; }
  QLabel* label() const { return label_; }

 private:
  QLabel* label_;
  QPushButton* button_;
};

// The pairing code and "New Pairing Code", in the pairing card and the control card.
class PairingCodeRow : public QWidget {
 public:
  PairingCodeRow(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  PINDigits* digits() const { return digits_; }
  QPushButton* newCodeButton() const { return newCode_; }

 private:
  PINDigits* digits_;
  QPushButton* newCode_;
};

class PairingCard : public Card {
 public:
  PairingCard(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  SettingRow* pairingRow() const { return pairingRow_; }
  Switch* pairingSwitch() const { return pairingSwitch_; }
  PairingCodeRow* codeRow() const { return codeRow_; }
  SettingRow* forgetRow() const { return forgetRow_; }
  QPushButton* forgetButton() const { return forgetButton_; }

 private:
  SettingRow* pairingRow_;
  Switch* pairingSwitch_;
  PairingCodeRow* codeRow_;
  QWidget* forgetDivider_;
  SettingRow* forgetRow_;
  QPushButton* forgetButton_;
};

class ScreensCard : public Card {
 public:
  ScreensCard(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  Switch* screensSwitch() const { return switch_; }
  QLabel* sharedNames() const { return names_; }

 private:
  Switch* switch_;
  QLabel* names_;
};

class ControlCard : public Card {
 public:
  ControlCard(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  Switch* controlSwitch() const { return switch_; }
  QWidget* codeBlock() const { return codeBlock_; }
  PairingCodeRow* codeRow() const { return codeRow_; }

 private:
  Switch* switch_;
  QWidget* pointerDivider_;
  SettingRow* pointerRow_;
  Picker<JXProtocol::PointerMode>* pointerPicker_;
  QWidget* permissionDivider_;
  SettingRow* permissionRow_;
  QWidget* codeDivider_;
  QWidget* codeBlock_;
  PairingCodeRow* codeRow_;
};

class ReceiveFilesCard : public Card {
 public:
  ReceiveFilesCard(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  // "Use Downloads": the choice forgotten, the chosen folder and its error cleared.
  static void useDownloads(ServerController& server);
  Switch* receiveSwitch() const { return switch_; }
  SettingRow* saveToRow() const { return saveToRow_; }
  QPushButton* useDownloadsButton() const { return useDownloads_; }
  QLabel* chooseError() const { return chooseError_; }

 private:
  Switch* switch_;
  QWidget* folderDivider_;
  SettingRow* saveToRow_;
  QPushButton* useDownloads_;
  QPushButton* choose_;
  QLabel* chooseError_;
  QWidget* accessDivider_;
  SettingRow* accessRow_;
  QWidget* deniedDivider_;
  SettingRow* deniedRow_;
};

class ClipboardCard : public Card {
 public:
  ClipboardCard(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  Switch* clipboardSwitch() const { return switch_; }

 private:
  Switch* switch_;
  QWidget* accessDivider_;
  SettingRow* accessRow_;
  QPushButton* accessButton_;
};

class ReceiverAppCard : public Card {
 public:
  ReceiverAppCard(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  // The codec row's explanation, with or without a hardware HEVC encoder.
  static QString codecDetail(bool hardwareHEVC);
  Picker<ReceiverCodec>* codecPicker() const { return codec_; }
  Segments<std::int64_t>* frameRates() const { return frameRate_; }
  Picker<std::optional<std::int64_t>>* bitratePicker() const { return bitrate_; }
  Switch* delaySwitch() const { return delay_; }
  SettingRow* qualityRow() const { return qualityRow_; }
  Segments<bool>* quality() const { return quality_; }
  DefaultsFooter* footer() const { return footer_; }

 private:
  Picker<ReceiverCodec>* codec_;
  Segments<std::int64_t>* frameRate_;
  Picker<std::optional<std::int64_t>>* bitrate_;
  Switch* delay_;
  SettingRow* qualityRow_;
  Segments<bool>* quality_;
  DefaultsFooter* footer_;
};

class BrowserEncryptionCard : public Card {
 public:
  BrowserEncryptionCard(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  SettingRow* row() const { return row_; }
  Switch* encryptionSwitch() const { return switch_; }

 private:
  SettingRow* row_;
  Switch* switch_;
};

class JPEGCard : public Card {
 public:
  JPEGCard(StreamCoordinator& coordinator, MainActor& mainActor, QWidget* parent = nullptr);
  SettingRow* frameRateRow() const { return frameRateRow_; }
  Segments<std::int64_t>* frameRates() const { return frameRate_; }
  Picker<std::optional<std::int64_t>>* bitratePicker() const { return bitrate_; }
  DefaultsFooter* footer() const { return footer_; }

 private:
  SettingRow* frameRateRow_;
  Segments<std::int64_t>* frameRate_;
  Picker<std::optional<std::int64_t>>* bitrate_;
  DefaultsFooter* footer_;
};

class WebRTCCard : public Card {
 public:
  WebRTCCard(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  Switch* enabledSwitch() const { return enabled_; }
  // Everything below the first row, shown while WebRTC is on.
  QWidget* details() const { return details_; }
  Segments<WebRTCCodec>* codecs() const { return codec_; }
  Segments<std::int64_t>* frameRates() const { return frameRate_; }
  Picker<std::int64_t>* bitratePicker() const { return bitrate_; }
  SettingRow* qualityRow() const { return qualityRow_; }
  Segments<bool>* quality() const { return quality_; }
  Switch* delaySwitch() const { return delay_; }
  DefaultsFooter* footer() const { return footer_; }

 private:
  Switch* enabled_;
  QWidget* details_;
  Segments<WebRTCCodec>* codec_;
  Segments<std::int64_t>* frameRate_;
  Picker<std::int64_t>* bitrate_;
  SettingRow* qualityRow_;
  Segments<bool>* quality_;
  Switch* delay_;
  DefaultsFooter* footer_;
};

// The "Web Browsers" group's accessory: "Browser Preset" and a menu naming the current preset.
class BrowserPresetMenu : public QWidget {
 public:
  BrowserPresetMenu(ServerController& server, MainActor& mainActor, QWidget* parent = nullptr);
  QPushButton* button() const { return button_; }
  // The menu's items as they are now: text and whether marked.
  std::vector<std::pair<QString, bool>> items() const;
  // Chooses the item with `text`, as a click would.
  void choose(const QString& text);

 private:
  QPushButton* button_;
};

}  // namespace jx::ui
