// The cards that set how video reaches viewers: the viewer app's, and for browsers HTTPS, WebRTC, JPEG and
// the preset menu.

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "capture/StreamCoordinator.h"
#include "core/MainActor.h"
#include "sharing/ServerController.h"
#include "shell/SharingCardModels.h"
#include "ui/ObservedBinding.h"
#include "ui/SharingCards.h"
#include "webrtc/WebRTCFeed.h"

namespace jx::ui {

namespace {

// A "Maximum Bitrate" picker over `options`, telling `choose` the ceiling chosen.
template <class T>
Picker<T>* makeBitratePicker(std::vector<labels::Option<T>> options, std::function<void(T)> choose, QWidget* parent) {
  auto* picker = new Picker<T>(parent);
  picker->setAccessibleName(QStringLiteral("Maximum Bitrate"));
  picker->setFixedWidth(160);
  picker->setOptions(std::move(options));
  picker->onChoose(std::move(choose));
  return picker;
}

SettingRow* addRow(Card* card, const QString& title, std::optional<QString> detail, QWidget* control) {
  auto* row = new SettingRow(title, std::move(detail), std::nullopt, control, card);
  card->content()->addWidget(row);
  return row;
}

}  // namespace

QString ReceiverAppCard::codecDetail(bool hardwareHEVC) {
  return qt(cards::receiverCodecDetail(hardwareHEVC));
}

ReceiverAppCard::ReceiverAppCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  content()->setSpacing(16);
  auto& coordinator = server.coordinator();
  content()->addWidget(
      new CardTitle(QStringLiteral("Video Settings"), "ipad.and.iphone",
                    QStringLiteral("These settings apply to devices viewing through the Vellumar app."), this));
  content()->addWidget(divider(this));

  codec_ = new Picker<ReceiverCodec>(this);
  codec_->setAccessibleName(QStringLiteral("Codec"));
  codec_->setOptions(cards::receiverCodecOptions());
  codec_->onChoose([&server](ReceiverCodec codec) { server.setReceiverCodec(codec); });
  addRow(this, QStringLiteral("Codec"), codecDetail(server.hardwareHEVCAvailable()), codec_);

  frameRate_ = new Segments<std::int64_t>(0, this);
  frameRate_->onChoose([&coordinator](std::int64_t rate) { coordinator.setReceiverStreamFrameRate(rate); });
  addRow(this, QStringLiteral("Frame Rate"),
         QStringLiteral("Higher frame rates make motion smoother but use more resources. The source display limits "
                        "the frame rate. To view 120 fps, both displays must support 120 Hz."),
         frameRate_);

  bitrate_ = makeBitratePicker<cards::Limit>(
      cards::receiverBitrateOptions(),
      [&coordinator](cards::Limit ceiling) { coordinator.setReceiverStreamMaxBitrate(ceiling); }, this);
  addRow(this, QStringLiteral("Maximum Bitrate"),
         QStringLiteral("Automatic adjusts for the display's resolution and frame rate. Choose a lower limit if your "
                        "Wi-Fi is slow."),
         bitrate_);

  delay_ = new Switch(QStringLiteral("Reduce Delay"), this);
  delay_->onSwitch([&server](bool on) { server.setReceiverLowestLatency(on); });
  addRow(this, QStringLiteral("Reduce Delay"),
         QStringLiteral("Shows frames as soon as they arrive for faster response. Turn off for smoother video "
                        "playback. This setting is shared by iPhone and iPad viewers connected to this computer. On a "
                        "Mac, the Vellumar app saves it for each connection."),
         delay_);

  quality_ = new Segments<bool>(0, this);
  quality_->setOptions(cards::qualityOptions());
  quality_->onChoose([&server](bool retina) { server.setScreensRetina(retina); });
  qualityRow_ = addRow(this, QStringLiteral("Shared Screen Quality"),
                       QStringLiteral("Standard uses less data. Retina makes text and details sharper but sends four "
                                      "times as many pixels."),
                       quality_);

  content()->addWidget(divider(this));
  footer_ = new DefaultsFooter(qt(cards::receiverDefaultsText()), this);
  connect(footer_->button(), &QPushButton::clicked, this, [&server] { server.restoreReceiverDefaults(); });
  content()->addWidget(footer_);

  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::receiverAppView(cards::readReceiverApp(server));
    codec_->select(view.codec);
    frameRate_->setOptions(view.frameRateOptions);
    frameRate_->select(view.frameRate);
    bitrate_->select(view.maxBitrate);
    delay_->setOn(view.lowestLatency);
    qualityRow_->setVisible(view.qualityShown);
    quality_->select(view.screensRetina);
    footer_->button()->setEnabled(view.restoreEnabled);
  });
}

BrowserEncryptionCard::BrowserEncryptionCard(ServerController& server, MainActor& mainActor, QWidget* parent)
    : Card(18, parent) {
  content()->setSpacing(16);
  switch_ = new Switch(QStringLiteral("Encrypt Browser Connections"), this);
  switch_->onSwitch([&server](bool on) { server.setEncryptsBrowsers(on); });
  row_ = new SettingRow(QStringLiteral("Encrypt Browser Connections"), QString(), "lock", switch_, this);
  content()->addWidget(row_);
  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::browserEncryptionView(cards::readBrowserEncryption(server));
    switch_->setOn(view.on);
    switch_->setEnabled(view.switchEnabled);
    row_->setDetail(qt(view.detail));
  });
}

JPEGCard::JPEGCard(StreamCoordinator& coordinator, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  content()->setSpacing(16);
  content()->addWidget(new CardTitle(
      QStringLiteral("Compatibility Streaming (JPEG)"), "photo.stack",
      QStringLiteral("Used when WebRTC is unavailable or turned off. Uses more data, especially for video."), this));
  content()->addWidget(divider(this));

  frameRate_ = new Segments<std::int64_t>(220, this);
  frameRate_->setOptions(cards::jpegFrameRateOptions());
  frameRate_->onChoose([&coordinator](std::int64_t rate) { coordinator.setJPEGStreamFrameRate(rate); });
  frameRateRow_ = addRow(this, QStringLiteral("Frame Rate"), QString(), frameRate_);

  bitrate_ = makeBitratePicker<cards::Limit>(
      cards::jpegBitrateOptions(),
      [&coordinator](cards::Limit ceiling) { coordinator.setJPEGStreamMaxBitrate(ceiling); }, this);
  addRow(this, QStringLiteral("Maximum Bitrate"),
         QStringLiteral("Lower limits reduce data use but may reduce image quality and frame rate."), bitrate_);

  content()->addWidget(divider(this));
  footer_ = new DefaultsFooter(qt(cards::jpegDefaultsText()), this);
  connect(footer_->button(), &QPushButton::clicked, this, [&coordinator] { coordinator.restoreJPEGDefaults(); });
  content()->addWidget(footer_);

  bindObserved(this, mainActor, [this, &coordinator] {
    const auto view = cards::jpegView(cards::readJPEG(coordinator));
    frameRate_->select(view.frameRate);
    frameRateRow_->detailLabel()->setVisible(view.frameRateDetailShown);
    frameRateRow_->setDetail(qt(cards::jpegFrameRateDetail()));
    bitrate_->select(view.maxBitrate);
    footer_->button()->setEnabled(view.restoreEnabled);
  });
}

WebRTCCard::WebRTCCard(WebRTCFeed& feed, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  content()->setSpacing(16);
  enabled_ = new Switch(QStringLiteral("Efficient Streaming (WebRTC)"), this);
  enabled_->onSwitch([&feed](bool on) { feed.setIsEnabled(on); });
  content()->addWidget(new SettingRow(QStringLiteral("Efficient Streaming (WebRTC)"),
                                      QStringLiteral("Uses less data than JPEG and adapts to your network connection."),
                                      "video", enabled_, this));

  details_ = new QWidget(this);
  auto* rows = new QVBoxLayout(details_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(16);
  auto add = [&](const QString& title, std::optional<QString> detail, QWidget* control) {
    auto* row = new SettingRow(title, std::move(detail), std::nullopt, control, details_);
    rows->addWidget(row);
    return row;
  };
  rows->addWidget(divider(details_));

  codec_ = new Segments<WebRTCCodec>(280, details_);
  codec_->setOptions(cards::webRTCCodecOptions());
  codec_->onChoose([&feed](WebRTCCodec codec) { feed.setCodec(codec); });
  add(QStringLiteral("Codec"), std::nullopt, codec_);

  frameRate_ = new Segments<std::int64_t>(160, details_);
  frameRate_->setOptions(cards::webRTCFrameRateOptions());
  frameRate_->onChoose([&feed](std::int64_t rate) { feed.setFrameRate(rate); });
  add(QStringLiteral("Frame Rate"), std::nullopt, frameRate_);

  // Its options follow the codec.
  bitrate_ = makeBitratePicker<std::int64_t>(
      {}, [&feed](std::int64_t ceiling) { feed.setMaxBitrate(ceiling); }, details_);
  add(QStringLiteral("Maximum Bitrate"),
      QStringLiteral("Each codec remembers its own limit. Choose a lower limit for slower Wi-Fi or older devices."),
      bitrate_);

  quality_ = new Segments<bool>(160, details_);
  quality_->setOptions(cards::qualityOptions());
  quality_->onChoose([&feed](bool retina) { feed.setRetina(retina); });
  qualityRow_ = add(QStringLiteral("Display Quality"), QString(), quality_);

  delay_ = new Switch(QStringLiteral("Reduce Delay"), details_);
  delay_->onSwitch([&feed](bool on) { feed.setLowestLatency(on); });
  add(QStringLiteral("Reduce Delay"),
      QStringLiteral("Shows frames as soon as they arrive for faster response. Turn off for smoother video playback. "
                     "Applies to browser viewers using WebRTC."),
      delay_);

  rows->addWidget(divider(details_));
  footer_ = new DefaultsFooter(qt(cards::webRTCDefaultsText()), details_);
  connect(footer_->button(), &QPushButton::clicked, this, [&feed] { feed.resetToDefaults(); });
  rows->addWidget(footer_);
  content()->addWidget(details_);

  bindObserved(this, mainActor, [this, &feed] {
    const auto view = cards::webRTCView(cards::readWebRTC(feed));
    enabled_->setOn(view.enabled);
    details_->setVisible(view.detailsShown);
    codec_->select(view.codec);
    frameRate_->select(view.frameRate);
    bitrate_->setOptions(view.bitrateOptions);
    bitrate_->select(view.maxBitrate);
    quality_->select(view.retina);
    quality_->setEnabled(view.qualityEnabled);
    qualityRow_->setDetail(qt(view.qualityDetail));
    delay_->setOn(view.lowestLatency);
    footer_->button()->setEnabled(view.restoreEnabled);
  });
}

BrowserPresetMenu::BrowserPresetMenu(ServerController& server, MainActor& mainActor, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(textLabel(QStringLiteral("Browser Preset"), TextStyle::body, this));
  button_ = new QPushButton(this);
  auto* menu = new QMenu(button_);
  menu->setToolTipsVisible(true);
  button_->setMenu(menu);
  row->addWidget(button_);

  bindObserved(this, mainActor, [this, menu, &server] {
    const auto view = cards::presetMenuView(server.browserPreset());
    menu->clear();
    for (const auto& item : view.items) {
      auto* action = menu->addAction(qt(item.title));
      action->setCheckable(true);
      action->setChecked(item.checked);
      if (item.preset) {
        action->setToolTip(qt(item.description));
        action->setStatusTip(qt(item.description));
        // Choosing the marked preset applies it again.
        connect(action, &QAction::triggered, this,
                [&server, preset = *item.preset] { server.applyBrowserPreset(preset); });
      } else {
        // Always marked; choosing it changes nothing.
        connect(action, &QAction::triggered, action, [action] { action->setChecked(true); });
      }
    }
    button_->setText(qt(view.buttonTitle));
  });
}

std::vector<std::pair<QString, bool>> BrowserPresetMenu::items() const {
  std::vector<std::pair<QString, bool>> items;
  for (auto* action : button_->menu()->actions()) items.emplace_back(action->text(), action->isChecked());
  return items;
}

void BrowserPresetMenu::choose(const QString& text) {
  for (auto* action : button_->menu()->actions())
    if (action->text() == text) return action->trigger();
}

}  // namespace jx::ui
