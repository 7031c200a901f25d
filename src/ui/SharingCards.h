#pragma once
// The setting cards of the Display Sharing page. Settings for all devices: pairing, shared screens, remote
// control, received files and clipboard sync. The viewer app: its video settings. Web browsers: HTTPS, the
// WebRTC feed, the JPEG feed and the preset menu of the group. Each card reads its model on every change and
// writes through the model's setters, which persist and apply the value; a card keeps nothing itself.

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/SharingOptions.h"
#include "ui/Card.h"
#include "ui/Controls.h"

class QPushButton;

namespace jx {
class MainActor;
class ServerController;
class StreamCoordinator;
class WebRTCFeed;
}  // namespace jx

namespace jx::ui {

// A model's text as the widgets take it.
inline QString qt(const std::string& text) {
  return QString::fromStdString(text);
}

class PINDigits;

// A drop-down list of options tagged with model values: it shows the model's value and tells the handler
// which tag the user chose.
template <class T>
class Picker : public QComboBox {
 public:
  explicit Picker(QWidget* parent = nullptr) : QComboBox(parent) {
    setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(this, &QComboBox::activated, this, [this](int index) {
      if (handler_ && index >= 0 && index < static_cast<int>(options_.size())) handler_(options_[index].tag);
    });
  }
  void onChoose(std::function<void(T)> handler) { handler_ = std::move(handler); }
  void setOptions(std::vector<labels::Option<T>> options) {
    if (options == options_) return;
    options_ = std::move(options);
    clear();
    for (const auto& option : options_) addItem(QString::fromStdString(option.text));
  }
  const std::vector<labels::Option<T>>& options() const { return options_; }
  void select(const T& tag) {
    for (std::size_t index = 0; index < options_.size(); ++index)
      if (options_[index].tag == tag) return setCurrentIndex(static_cast<int>(index));
    setCurrentIndex(-1);
  }
  // The tag shown; none when nothing is.
  std::optional<T> selectedTag() const {
    const int index = currentIndex();
    if (index < 0 || index >= static_cast<int>(options_.size())) return std::nullopt;
    return options_[index].tag;
  }
  // What choosing the option of `tag` does, as a click would.
  void choose(const T& tag) {
    for (std::size_t index = 0; index < options_.size(); ++index)
      if (options_[index].tag == tag) Q_EMIT activated(static_cast<int>(index));
  }

 private:
  std::vector<labels::Option<T>> options_;
  std::function<void(T)> handler_;
};

// A segmented control over options tagged with model values; its segments follow the options given.
template <class T>
class Segments : public QWidget {
 public:
  explicit Segments(int width = 0, QWidget* parent = nullptr) : QWidget(parent), width_(width) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  }
  void onChoose(std::function<void(T)> handler) { handler_ = std::move(handler); }
  void setOptions(std::vector<labels::Option<T>> options) {
    if (control_ && options == options_) return;
    options_ = std::move(options);
    QStringList texts;
    for (const auto& option : options_) texts << QString::fromStdString(option.text);
    delete control_;
    control_ = new SegmentedControl(texts, this);
    if (width_ > 0) control_->setFixedWidth(width_);
    control_->onSelect([this](int index) {
      if (handler_ && index >= 0 && index < static_cast<int>(options_.size())) handler_(options_[index].tag);
    });
    layout()->addWidget(control_);
  }
  void select(const T& tag) {
    int found = -1;
    for (std::size_t index = 0; index < options_.size(); ++index)
      if (options_[index].tag == tag) found = static_cast<int>(index);
    if (control_) control_->setSelected(found);
  }
  std::optional<T> selectedTag() const {
    const int index = control_ ? control_->selected() : -1;
    if (index < 0 || index >= static_cast<int>(options_.size())) return std::nullopt;
    return options_[index].tag;
  }
  const std::vector<labels::Option<T>>& options() const { return options_; }
  SegmentedControl* control() const { return control_; }
  // What a click on the segment of `tag` does.
  void choose(const T& tag) {
    if (handler_) handler_(tag);
  }

 private:
  int width_;
  std::vector<labels::Option<T>> options_;
  SegmentedControl* control_ = nullptr;
  std::function<void(T)> handler_;
};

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
  WebRTCCard(WebRTCFeed& feed, MainActor& mainActor, QWidget* parent = nullptr);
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
