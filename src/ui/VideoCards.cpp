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
#include "shell/SharingCardTexts.h"
#include "ui/ObservedBinding.h"
#include "ui/SharingCards.h"
#include "webrtc/WebRTCFeed.h"

namespace jx::ui {

namespace {

// The picker of a "Maximum Bitrate" row over `options`, telling `choose` the ceiling chosen.
template <class T>
Picker<T>* makeBitratePicker(const cards::RowText& row, std::vector<labels::Option<T>> options,
                             std::function<void(T)> choose, QWidget* parent) {
  // The row's title is also the picker's accessible name, since the visible title belongs to the
  // row and not to the picker.
  auto* picker = new Picker<T>(parent);
  picker->setAccessibleName(qt(row.title));
  picker->setFixedWidth(160);
  picker->setOptions(std::move(options));
  picker->onChoose(std::move(choose));
  return picker;
}

// A row without a symbol at the end of `rows`.
SettingRow* addRow(QBoxLayout* rows, QWidget* parent, const cards::RowText& text, QWidget* control,
                   bool detailFollowsState = false) {
  auto* row = new SettingRow(qt(text.title), rowDetail(text, detailFollowsState), std::nullopt, control, parent);
  rows->addWidget(row);
  return row;
}

// The divider and the defaults footer at the end of `rows`; its button calls `restore`.
DefaultsFooter* addFooter(QBoxLayout* rows, QWidget* parent, const std::string& defaults,
                          std::function<void()> restore) {
  rows->addWidget(divider(parent));
  auto* footer = new DefaultsFooter(qt(defaults), parent);
  // The parent is the context object, so the connection ends with it. Whatever `restore` captured
  // by reference must live as long.
  QObject::connect(footer->button(), &QPushButton::clicked, parent, std::move(restore));
  rows->addWidget(footer);
  return footer;
}

}  // namespace

QString ReceiverAppCard::codecDetail(bool hardwareHEVC) {
  return qt(cards::receiverCodecDetail(hardwareHEVC));
}

// Each control's callback writes to the server or its coordinator, and the function given to
// bindObserved reads the state back into the controls, so the card stores no setting itself. The
// callbacks hold references, so the server must outlive the card.
ReceiverAppCard::ReceiverAppCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  const auto& texts = cards::kReceiverAppTexts;
  auto* rows = content();
  rows->setSpacing(16);
  auto& coordinator = server.coordinator();
  rows->addWidget(new CardTitle(qt(texts.card.title), "ipad.and.iphone", qt(texts.card.detail), this));
  rows->addWidget(divider(this));

  codec_ = new Picker<ReceiverCodec>(this);
  codec_->setAccessibleName(qt(texts.codec.title));
  codec_->setOptions(cards::receiverCodecOptions());
  codec_->onChoose([&server](ReceiverCodec codec) { server.setReceiverCodec(codec); });
  // Hardware support is read here and not in the binding, so this detail keeps the text it gets
  // now.
  addRow(rows, this, texts.codec, codec_, true)->setDetail(codecDetail(server.hardwareHEVCAvailable()));

  frameRate_ = new Segments<std::int64_t>(0, this);
  frameRate_->onChoose([&coordinator](std::int64_t rate) { coordinator.setReceiverStreamFrameRate(rate); });
  addRow(rows, this, texts.frameRate, frameRate_);

  bitrate_ = makeBitratePicker<cards::Limit>(
      texts.maxBitrate, cards::receiverBitrateOptions(),
      [&coordinator](cards::Limit ceiling) { coordinator.setReceiverStreamMaxBitrate(ceiling); }, this);
  addRow(rows, this, texts.maxBitrate, bitrate_);

  delay_ = new Switch(qt(texts.reduceDelay.title), this);
  delay_->onSwitch([&server](bool on) { server.setReceiverLowestLatency(on); });
  addRow(rows, this, texts.reduceDelay, delay_);

  quality_ = new Segments<bool>(0, this);
  quality_->setOptions(cards::qualityOptions());
  quality_->onChoose([&server](bool retina) { server.setScreensRetina(retina); });
  qualityRow_ = addRow(rows, this, texts.quality, quality_);

  footer_ = addFooter(rows, this, cards::receiverDefaultsText(), [&server] { server.restoreReceiverDefaults(); });

  bindObserved(this, mainActor, [this, &server] {
    // One reading serves all the controls, so they agree with each other. The frame rate was
    // created without options; they go in here, before the selection that is taken from them.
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

// A single row without a card title: the row carries the symbol and title itself. The binding
// takes the switch's state, whether it can be used, and the detail from the same view.
BrowserEncryptionCard::BrowserEncryptionCard(ServerController& server, MainActor& mainActor, QWidget* parent)
    : Card(18, parent) {
  const auto& texts = cards::kBrowserEncryptionTexts;
  content()->setSpacing(16);
  switch_ = new Switch(qt(texts.encrypt.title), this);
  switch_->onSwitch([&server](bool on) { server.setEncryptsBrowsers(on); });
  row_ = new SettingRow(qt(texts.encrypt.title), rowDetail(texts.encrypt, true), "lock", switch_, this);
  content()->addWidget(row_);
  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::browserEncryptionView(cards::readBrowserEncryption(server));
    switch_->setOn(view.on);
    switch_->setEnabled(view.switchEnabled);
    row_->setDetail(qt(view.detail));
  });
}

// Needs only the coordinator, not the whole server. The options and the frame rate's detail are
// fixed and set once here; the binding moves the selections and shows or hides that detail.
JPEGCard::JPEGCard(StreamCoordinator& coordinator, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  const auto& texts = cards::kJPEGTexts;
  auto* rows = content();
  rows->setSpacing(16);
  rows->addWidget(new CardTitle(qt(texts.card.title), "photo.stack", qt(texts.card.detail), this));
  rows->addWidget(divider(this));

  frameRate_ = new Segments<std::int64_t>(220, this);
  frameRate_->setOptions(cards::jpegFrameRateOptions());
  frameRate_->onChoose([&coordinator](std::int64_t rate) { coordinator.setJPEGStreamFrameRate(rate); });
  frameRateRow_ = addRow(rows, this, texts.frameRate, frameRate_, true);
  frameRateRow_->setDetail(qt(cards::jpegFrameRateDetail()));

  bitrate_ = makeBitratePicker<cards::Limit>(
      texts.maxBitrate, cards::jpegBitrateOptions(),
      [&coordinator](cards::Limit ceiling) { coordinator.setJPEGStreamMaxBitrate(ceiling); }, this);
  addRow(rows, this, texts.maxBitrate, bitrate_);

  footer_ = addFooter(rows, this, cards::jpegDefaultsText(), [&coordinator] { coordinator.restoreJPEGDefaults(); });

  bindObserved(this, mainActor, [this, &coordinator] {
    const auto view = cards::jpegView(cards::readJPEG(coordinator));
    frameRate_->select(view.frameRate);
    frameRateRow_->detailLabel()->setVisible(view.frameRateDetailShown);
    bitrate_->select(view.maxBitrate);
    footer_->button()->setEnabled(view.restoreEnabled);
  });
}

// The enabling switch sits in the card itself and the rest in details_, so one call can hide the
// other rows with their divider and footer while the switch stays in reach. Settings are written
// straight to the feed but read back through the server.
WebRTCCard::WebRTCCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  const auto& texts = cards::kWebRTCTexts;
  auto& feed = server.webRTC();
  content()->setSpacing(16);
  enabled_ = new Switch(qt(texts.enabled.title), this);
  enabled_->onSwitch([&feed](bool on) { feed.setIsEnabled(on); });
  content()->addWidget(new SettingRow(qt(texts.enabled.title), rowDetail(texts.enabled), "video", enabled_, this));

  details_ = new QWidget(this);
  auto* rows = new QVBoxLayout(details_);
  // With no margins of its own and the card's spacing of 16, the nested rows line up with the
  // switch's row above.
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(16);
  rows->addWidget(divider(details_));

  // Its options say what encodes each codec here.
  codec_ = new Segments<WebRTCCodec>(280, details_);
  codec_->onChoose([&feed](WebRTCCodec codec) { feed.setCodec(codec); });
  addRow(rows, details_, texts.codec, codec_);

  frameRate_ = new Segments<std::int64_t>(160, details_);
  frameRate_->setOptions(cards::webRTCFrameRateOptions());
  frameRate_->onChoose([&feed](std::int64_t rate) { feed.setFrameRate(rate); });
  addRow(rows, details_, texts.frameRate, frameRate_);

  // Its options follow the codec.
  bitrate_ = makeBitratePicker<std::int64_t>(
      texts.maxBitrate, {}, [&feed](std::int64_t ceiling) { feed.setMaxBitrate(ceiling); }, details_);
  addRow(rows, details_, texts.maxBitrate, bitrate_);

  quality_ = new Segments<bool>(160, details_);
  quality_->setOptions(cards::qualityOptions());
  quality_->onChoose([&feed](bool retina) { feed.setRetina(retina); });
  qualityRow_ = addRow(rows, details_, texts.quality, quality_, true);

  delay_ = new Switch(qt(texts.reduceDelay.title), details_);
  delay_->onSwitch([&feed](bool on) { feed.setLowestLatency(on); });
  addRow(rows, details_, texts.reduceDelay, delay_);

  footer_ = addFooter(rows, details_, cards::webRTCDefaultsText(), [&feed] { feed.resetToDefaults(); });
  content()->addWidget(details_);

  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::webRTCView(cards::readWebRTC(server));
    enabled_->setOn(view.enabled);
    details_->setVisible(view.detailsShown);
    // The codec and bitrate options are replaced on each run, unlike the fixed ones of frame rate
    // and quality. Each list goes in before its selection, which is meant to be one of its
    // entries.
    codec_->setOptions(view.codecOptions);
    codec_->select(view.codec);
    frameRate_->select(view.frameRate);
    bitrate_->setOptions(view.bitrateOptions);
    bitrate_->select(view.maxBitrate);
    quality_->select(view.retina);
    // The row stays in place and only its control is disabled, with a detail from the view beside
    // it; the viewer app's card hides its quality row instead.
    quality_->setEnabled(view.qualityEnabled);
    qualityRow_->setDetail(qt(view.qualityDetail));
    delay_->setOn(view.lowestLatency);
    footer_->button()->setEnabled(view.restoreEnabled);
  });
}

// A label and a button with a drop-down menu. The binding rebuilds the whole menu on each run
// instead of changing single items, so marks, tips and callbacks come from one view.
BrowserPresetMenu::BrowserPresetMenu(ServerController& server, MainActor& mainActor, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  row->addWidget(textLabel(qt(cards::kBrowserPreset), TextStyle::body, this));
  button_ = new QPushButton(this);
  auto* menu = new QMenu(button_);
  // Qt doesn't show the tooltips of menu actions by default, so without this the descriptions set
  // below would not appear.
  menu->setToolTipsVisible(true);
  button_->setMenu(menu);
  row->addWidget(button_);

  bindObserved(this, mainActor, [this, menu, &server] {
    const auto view = cards::presetMenuView(server.browserPreset());
    // clear() deletes the actions the menu owns, and their connections with them, so repeated runs
    // don't pile up items or callbacks.
    menu->clear();
    for (const auto& item : view.items) {
      auto* action = menu->addAction(qt(item.title));
      // Choosing a checkable action flips its mark before triggered is sent. The item without a
      // preset therefore puts its mark back itself; setChecked sends toggled and not triggered, so
      // that doesn't loop.
      action->setCheckable(true);
      action->setChecked(item.checked);
      // The preset is copied into the callback, because `item` belongs to a view that is gone once
      // this function returns.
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

// Reads the live menu, in menu order, so the marks are those of the last rebuild or of a click
// since then.
std::vector<std::pair<QString, bool>> BrowserPresetMenu::items() const {
  std::vector<std::pair<QString, bool>> items;
  for (auto* action : button_->menu()->actions()) items.emplace_back(action->text(), action->isChecked());
  return items;
}

// Triggers the action, so it takes the same path as a click. The first action with exactly this
// text is used, and nothing happens when there is none. Returning at once keeps the loop away from
// the other actions, which a rebuild set off by the trigger could delete.
void BrowserPresetMenu::choose(const QString& text) {
  for (auto* action : button_->menu()->actions())
    if (action->text() == text) return action->trigger();
}

}  // namespace jx::ui
