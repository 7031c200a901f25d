// The cards that set how video reaches viewers: the viewer app's, and for browsers HTTPS, WebRTC, JPEG and
// the preset menu.

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "capture/StreamCoordinator.h"
#include "capture/VideoEncoder.h"
#include "core/MainActor.h"
#include "sharing/ServerController.h"
#include "ui/ObservedBinding.h"
#include "ui/SharingCards.h"
#include "webrtc/WebRTCFeed.h"

namespace jx::ui {

namespace {

constexpr std::int64_t kDefaultFrameRate = 30;

std::vector<labels::Option<std::int64_t>> frameRateOptions(const std::vector<std::int64_t>& rates) {
  std::vector<labels::Option<std::int64_t>> options;
  for (auto rate : rates) options.push_back(labels::frameRateOptionLabel(rate));
  return options;
}

// "Automatic" or "No Limit" for none, then each ceiling.
std::vector<labels::Option<std::optional<std::int64_t>>> ceilingOptions(const char* none,
                                                                        std::initializer_list<std::int64_t> ceilings) {
  std::vector<labels::Option<std::optional<std::int64_t>>> options{{std::nullopt, none}};
  for (auto ceiling : ceilings) options.push_back(labels::bitrateOptionLabel(ceiling));
  return options;
}

std::vector<labels::Option<bool>> qualityOptions() { return labels::WebRTCCard::qualityOptions(); }

SettingRow* addRow(Card* card, const QString& title, std::optional<QString> detail, QWidget* control) {
  auto* row = new SettingRow(title, std::move(detail), std::nullopt, control, card);
  card->content()->addWidget(row);
  return row;
}

}  // namespace

QString ReceiverAppCard::codecDetail(bool hardwareHEVC) {
  const QString common = QStringLiteral(
      "Automatic chooses a format supported by both devices. HEVC can provide better image quality at the same data "
      "rate.");
  if (hardwareHEVC) return common;
  return common + QStringLiteral(
                      " This computer has no hardware HEVC encoder, so Automatic sends H.264. HEVC is slow here.");
}

ReceiverAppCard::ReceiverAppCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  content()->setSpacing(16);
  auto& coordinator = server.coordinator();
  content()->addWidget(new CardTitle(QStringLiteral("Video Settings"), "ipad.and.iphone",
                                     QStringLiteral("These settings apply to devices viewing through the Vellumar app."),
                                     this));
  content()->addWidget(divider(this));

  codec_ = new Picker<ReceiverCodec>(this);
  codec_->setAccessibleName(QStringLiteral("Codec"));
  std::vector<labels::Option<ReceiverCodec>> codecs;
  for (auto codec : {ReceiverCodec::automatic, ReceiverCodec::h264, ReceiverCodec::hevc})
    codecs.push_back(labels::ReceiverAppCard::codecLabel(codec));
  codec_->setOptions(codecs);
  codec_->onChoose([&server](ReceiverCodec codec) { server.setReceiverCodec(codec); });
  addRow(this, QStringLiteral("Codec"), codecDetail(VideoEncoder::hardwareHEVCAvailable()), codec_);

  frameRate_ = new Segments<std::int64_t>(0, this);
  frameRate_->onChoose([&coordinator](std::int64_t rate) {
    labels::JPEGCard::frameRateBindingSet(
        [&coordinator](std::int64_t value) { coordinator.setReceiverStreamFrameRate(value); }, rate);
  });
  addRow(this, QStringLiteral("Frame Rate"),
         QStringLiteral("Higher frame rates make motion smoother but use more resources. The source display limits "
                        "the frame rate. To view 120 fps, both displays must support 120 Hz."),
         frameRate_);

  bitrate_ = new Picker<std::optional<std::int64_t>>(this);
  bitrate_->setAccessibleName(QStringLiteral("Maximum Bitrate"));
  bitrate_->setFixedWidth(160);
  bitrate_->setOptions(ceilingOptions("Automatic", {3, 5, 8, 15, 25, 40}));
  bitrate_->onChoose([&coordinator](std::optional<std::int64_t> ceiling) {
    coordinator.setReceiverStreamMaxBitrate(ceiling);
  });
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
  quality_->setOptions(qualityOptions());
  quality_->onChoose([&server](bool retina) { server.setScreensRetina(retina); });
  qualityRow_ = addRow(this, QStringLiteral("Shared Screen Quality"),
                       QStringLiteral("Standard uses less data. Retina makes text and details sharper but sends four "
                                      "times as many pixels."),
                       quality_);

  content()->addWidget(divider(this));
  footer_ = new DefaultsFooter(QStringLiteral("Defaults: Automatic codec, ") + QString::number(kDefaultFrameRate) +
                                   QStringLiteral(" fps, Automatic bitrate, Reduce Delay on, Standard shared screen "
                                                  "quality"),
                               this);
  connect(footer_->button(), &QPushButton::clicked, this, [&server] { server.restoreReceiverDefaults(); });
  content()->addWidget(footer_);

  bindObserved(this, mainActor, [this, &server, &coordinator] {
    codec_->select(server.receiverCodec());
    frameRate_->setOptions(frameRateOptions(coordinator.receiverFrameRateChoices()));
    frameRate_->select(labels::JPEGCard::frameRateBindingGet(
        [&coordinator] { return coordinator.storedReceiverFrameRate(); }));
    bitrate_->select(coordinator.storedReceiverMaxBitrate());
    delay_->setOn(server.receiverLowestLatency());
    qualityRow_->setVisible(server.sharesScreens());
    quality_->select(server.screensRetina());
    footer_->button()->setEnabled(!server.receiverSettingsAreDefault());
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
    const bool on = server.encryptsBrowsers();
    switch_->setOn(on);
    // Without the HTTPS listener there is nothing to switch to.
    switch_->setEnabled(server.secureHTTPPort().has_value());
    row_->setDetail(on ? QStringLiteral("Uses HTTPS to encrypt browser connections. Your browser may show a security "
                                        "warning because this computer creates its own certificate. Before "
                                        "continuing, check that the address matches the one shown here.")
                       : QStringLiteral("Browser connections use HTTP. WebRTC video remains encrypted, but the rest of "
                                        "the browser connection is not. The Vellumar app has a separate Encrypt "
                                        "Connection setting."));
  });
}

JPEGCard::JPEGCard(StreamCoordinator& coordinator, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  content()->setSpacing(16);
  content()->addWidget(new CardTitle(
      QStringLiteral("Compatibility Streaming (JPEG)"), "photo.stack",
      QStringLiteral("Used when WebRTC is unavailable or turned off. Uses more data, especially for video."), this));
  content()->addWidget(divider(this));

  frameRate_ = new Segments<std::int64_t>(220, this);
  frameRate_->setOptions(frameRateOptions({15, 30, 60}));
  frameRate_->onChoose([&coordinator](std::int64_t rate) {
    labels::JPEGCard::frameRateBindingSet([&coordinator](std::int64_t value) { coordinator.setJPEGStreamFrameRate(value); },
                                          rate);
  });
  frameRateRow_ = addRow(this, QStringLiteral("Frame Rate"), QString(), frameRate_);

  bitrate_ = new Picker<std::optional<std::int64_t>>(this);
  bitrate_->setAccessibleName(QStringLiteral("Maximum Bitrate"));
  bitrate_->setFixedWidth(160);
  bitrate_->setOptions(ceilingOptions("No Limit", {5, 10, 20, 40}));
  bitrate_->onChoose([&coordinator](std::optional<std::int64_t> ceiling) {
    coordinator.setJPEGStreamMaxBitrate(ceiling);
  });
  addRow(this, QStringLiteral("Maximum Bitrate"),
         QStringLiteral("Lower limits reduce data use but may reduce image quality and frame rate."), bitrate_);

  content()->addWidget(divider(this));
  footer_ = new DefaultsFooter(
      QStringLiteral("Defaults: ") + QString::number(kDefaultFrameRate) + QStringLiteral(" fps, no bitrate limit"), this);
  connect(footer_->button(), &QPushButton::clicked, this, [&coordinator] {
    coordinator.setJPEGStreamFrameRate(kDefaultFrameRate);
    coordinator.setJPEGStreamMaxBitrate(std::nullopt);
  });
  content()->addWidget(footer_);

  bindObserved(this, mainActor, [this, &coordinator] {
    const auto rate = labels::JPEGCard::frameRateBindingGet(
        [&coordinator] { return static_cast<std::int64_t>(coordinator.jpegSettings().maxFrameRate); });
    frameRate_->select(rate);
    frameRateRow_->detailLabel()->setVisible(rate == 60);
    frameRateRow_->setDetail(QStringLiteral("Many browsers and TVs can't show 60 frames per second. They show fewer, "
                                            "without falling behind."));
    bitrate_->select(coordinator.storedJPEGMaxBitrate());
    footer_->button()->setEnabled(!(rate == kDefaultFrameRate && !coordinator.storedJPEGMaxBitrate()));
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
  codec_->setOptions({labels::WebRTCCard::codecLabel(WebRTCCodec::h264), labels::WebRTCCard::codecLabel(WebRTCCodec::vp8)});
  codec_->onChoose([&feed](WebRTCCodec codec) { feed.setCodec(codec); });
  add(QStringLiteral("Codec"), std::nullopt, codec_);

  frameRate_ = new Segments<std::int64_t>(160, details_);
  std::vector<std::int64_t> rates(WebRTCFeed::kFrameRates.begin(), WebRTCFeed::kFrameRates.end());
  frameRate_->setOptions(frameRateOptions(rates));
  frameRate_->onChoose([&feed](std::int64_t rate) { feed.setFrameRate(rate); });
  add(QStringLiteral("Frame Rate"), std::nullopt, frameRate_);

  bitrate_ = new Picker<std::int64_t>(details_);
  bitrate_->setAccessibleName(QStringLiteral("Maximum Bitrate"));
  bitrate_->setFixedWidth(160);
  bitrate_->onChoose([&feed](std::int64_t ceiling) { feed.setMaxBitrate(ceiling); });
  add(QStringLiteral("Maximum Bitrate"),
      QStringLiteral("Each codec remembers its own limit. Choose a lower limit for slower Wi-Fi or older devices."),
      bitrate_);

  quality_ = new Segments<bool>(160, details_);
  quality_->setOptions(qualityOptions());
  quality_->onChoose([&feed](bool retina) { feed.setRetina(retina); });
  qualityRow_ = add(QStringLiteral("Display Quality"), QString(), quality_);

  delay_ = new Switch(QStringLiteral("Reduce Delay"), details_);
  delay_->onSwitch([&feed](bool on) { feed.setLowestLatency(on); });
  add(QStringLiteral("Reduce Delay"),
      QStringLiteral("Shows frames as soon as they arrive for faster response. Turn off for smoother video playback. "
                     "Applies to browser viewers using WebRTC."),
      delay_);

  rows->addWidget(divider(details_));
  footer_ = new DefaultsFooter(QStringLiteral("Defaults: ") +
                                   QString::fromStdString(labels::WebRTCCard::codecLabel(WebRTCCodec::h264).text) +
                                   QStringLiteral(", ") + QString::number(WebRTCFeed::kDefaultFrameRate) +
                                   QStringLiteral(" fps, ") + QString::number(WebRTCFeed::kDefaultMaxBitrate) +
                                   QStringLiteral(" Mbps for each codec, Reduce Delay on, Standard quality"),
                               details_);
  connect(footer_->button(), &QPushButton::clicked, this, [&feed] { feed.resetToDefaults(); });
  rows->addWidget(footer_);
  content()->addWidget(details_);

  bindObserved(this, mainActor, [this, &feed] {
    enabled_->setOn(feed.isEnabled());
    details_->setVisible(feed.isEnabled());
    const auto codec = feed.codec();
    codec_->select(codec);
    frameRate_->select(feed.frameRate());
    std::vector<labels::Option<std::int64_t>> ceilings;
    for (auto ceiling : WebRTCFeed::maxBitrateChoices(codec)) ceilings.push_back(labels::WebRTCCard::bitrateLabel(ceiling));
    bitrate_->setOptions(ceilings);
    bitrate_->select(feed.maxBitrate());
    quality_->select(feed.retina());
    quality_->setEnabled(codec == WebRTCCodec::h264);
    qualityRow_->setDetail(codec == WebRTCCodec::vp8
                               ? QStringLiteral("Retina needs the H.264 codec.")
                               : QStringLiteral("Retina sends Retina displays at full detail, with four times the "
                                                "pixels, for sharper text in a browser on a computer. It uses much "
                                                "more data, so choose 25 Mbps or more, and it isn't suited to TVs."));
    delay_->setOn(feed.lowestLatency());
    footer_->button()->setEnabled(!feed.isAtDefaults());
  });
}

namespace {

struct PresetText {
  BrowserPreset preset;
  const char* title;
  const char* description;
};

constexpr PresetText kPresetTexts[] = {
    {BrowserPreset::standard, "Standard", "Default settings for most browsers. Applies to all browser viewers."},
    {BrowserPreset::tv, "TV Compatibility", "Lower WebRTC data use for TV browsers. Applies to all browser viewers."},
};

}  // namespace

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
    const auto current = server.browserPreset();
    QString label = QStringLiteral("Custom");
    menu->clear();
    for (const auto& text : kPresetTexts) {
      const QString title = QString::fromUtf8(text.title);
      if (current == text.preset) label = title;
      auto* action = menu->addAction(title);
      action->setToolTip(QString::fromUtf8(text.description));
      action->setStatusTip(QString::fromUtf8(text.description));
      action->setCheckable(true);
      action->setChecked(current == text.preset);
      // Choosing the marked preset applies it again.
      connect(action, &QAction::triggered, this, [&server, preset = text.preset] { server.applyBrowserPreset(preset); });
    }
    if (!current) {
      auto* custom = menu->addAction(QStringLiteral("Custom"));
      custom->setCheckable(true);
      custom->setChecked(true);
      // Always marked; choosing it changes nothing.
      connect(custom, &QAction::triggered, custom, [custom] { custom->setChecked(true); });
    }
    button_->setText(label);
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
