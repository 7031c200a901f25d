/*
 * Builds the page that lists connected viewers and redraws it from state values. The page's
 * constructor gives bindObserved a callback that reads a ViewersPageState and passes it to
 * present(), which either swaps single rows or empties body_ and builds one of three bodies. A row
 * is never edited once built: a change means a new ViewerRow in the old one's place. shown_ holds
 * the state on screen, and rows_ runs parallel to its rows. The other widget pointers lead into
 * body_, so clearBody() resets them before a new body is built.
 */
#include "ui/ViewersPage.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "sharing/ServerController.h"
#include "shell/DisplayMenu.h"
#include "shell/SharingCardTexts.h"
#include "shell/ViewerTexts.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/ObservedBinding.h"
#include "ui/QRCodeView.h"
#include "ui/StatusDot.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

QColor tintOf(ViewerTransport transport) {
  switch (transport) {
    case ViewerTransport::webRTC:
      return QColor(0xaf, 0x52, 0xde);  // purple
    case ViewerTransport::jpeg:
      return colors::orange;
    case ViewerTransport::h264:
      return QColor(0x00, 0x7a, 0xff);  // blue
    case ViewerTransport::hevc:
      return QColor(0x58, 0x56, 0xd6);  // indigo
    case ViewerTransport::streamLink:
      return QColor(0x30, 0xb0, 0xc7);  // teal
  }
  return colors::gray;
}

// The device's icon on a rounded tile of the accent at 12 percent.
class DeviceIcon final : public QWidget {
 public:
  DeviceIcon(const std::string& symbol, QWidget* parent) : QWidget(parent), symbol_(symbol) { setFixedSize(40, 40); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(tintColor(this), 0.12));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
    const auto pixmap = symbolPixmap(symbol_, 22, tintColor(this), devicePixelRatioF());
    // (40 - 22) / 2 = 9 centres the icon in the fixed 40 by 40 tile; the three numbers change
    // together.
    painter.drawPixmap(QRect(9, 9, 22, 22), pixmap);
  }

 private:
  std::string symbol_;
};

// The pixmap is drawn once, in the given colour and at the parent's pixel ratio, and is not drawn
// anew at each paint as DeviceIcon's is. The parent must not be null.
QLabel* symbolLabel(const std::string& symbol, const QColor& color, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(symbolPixmap(symbol, size, color, parent->devicePixelRatioF()));
  return label;
}

// The picker's items: "Use Default (…)" for none, a separator, then the values; the current one chosen (the first
// when none matches).
QComboBox* limitPicker(const QString& title, const std::vector<labels::Option<DeviceLimits::Limit>>& options,
                       DeviceLimits::Limit current, QWidget* parent) {
  auto* picker = new QComboBox(parent);
  picker->setAccessibleName(title);
  picker->setToolTip(title);
  for (const auto& option : options) {
    // An option without a tag stores an invalid QVariant, which chosen() turns back into none; the
    // others are stored as qlonglong, the type findData() is asked for below.
    picker->addItem(text(option.text), option.tag ? QVariant::fromValue<qlonglong>(*option.tag) : QVariant());
    // The separator takes an index of its own: none, 30 and 60 end up at 0, 2 and 3. Positions in
    // options and in the picker therefore differ, and the current value is found by its data
    // instead.
    if (!option.tag) picker->insertSeparator(picker->count());
  }
  picker->setCurrentIndex(0);
  if (current)
    if (int found = picker->findData(QVariant::fromValue<qlonglong>(*current)); found >= 0)
      picker->setCurrentIndex(found);
  picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  return picker;
}

// Reverses what limitPicker stored: an item without data means no limit, so picking the default
// hands std::nullopt to the feed.
DeviceLimits::Limit chosen(const QComboBox* picker, int index) {
  const auto data = picker->itemData(index);
  if (!data.isValid()) return std::nullopt;
  return data.toLongLong();
}

}  // namespace

ViewerCaps::ViewerCaps(WindowModels& models, const DeviceLimits& limits, QWidget* parent) : QWidget(parent) {
  auto& feed = models.server.webRTC();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  // A WebRTC viewer's own limits, under the titles of the WebRTC card's settings.
  const auto& titles = cards::kWebRTCTexts;
  frameRate_ = limitPicker(qt(titles.frameRate.title), limits.frameRateOptions, limits.frameRate, this);
  maxBitrate_ = limitPicker(qt(titles.maxBitrate.title), limits.bitrateOptions, limits.maxBitrate, this);
  row->addWidget(frameRate_);
  row->addWidget(maxBitrate_);
  // A choice keeps the other value as it was read.
  connect(frameRate_, &QComboBox::activated, this,
          [&feed, limits, this](int index) { limits.chooseFrameRate(feed, chosen(frameRate_, index)); });
  // activated comes only from the user's choice, not from setCurrentIndex(), so filling the
  // pickers writes nothing back. limits is captured by value, since the state it came from may be
  // gone by then; feed is a reference and has to outlive this widget.
  connect(maxBitrate_, &QComboBox::activated, this,
          [&feed, limits, this](int index) { limits.chooseMaxBitrate(feed, chosen(maxBitrate_, index)); });
  if (limits.custom) {
    customMark_ = symbolLabel("slider.horizontal.3", colors::orange, 16, this);
    customMark_->setToolTip(QStringLiteral("Custom Settings for This Device"));
    customMark_->setAccessibleName(QStringLiteral("Custom Settings for This Device"));
    row->addWidget(customMark_);
  }
}

ViewerRow::ViewerRow(WindowModels& models, const ClientSummary& client, QWidget* parent)
    : ViewerRow(models, readViewerRow(models.server, client), parent) {}

// Lays out the icon, two lines of text that take the spare width, then the controls this viewer
// has. An optional part is created only when its condition holds; otherwise its member stays null,
// which is what the accessor returns.
ViewerRow::ViewerRow(WindowModels& models, const ViewerRowState& state, QWidget* parent) : QWidget(parent) {
  auto& server = models.server;
  const auto& client = state.client;
  symbol_ = viewerSymbol(client);
  const auto transport = viewerTransport(client);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 10);
  row->setSpacing(14);
  row->addWidget(new DeviceIcon(symbol_, this));

  auto* lines = new QVBoxLayout;
  lines->setSpacing(3);
  auto* title = new QHBoxLayout;
  title->setSpacing(8);
  name_ = textLabel(text(viewerName(client)), TextStyle::headline, this);
  title->addWidget(name_);
  if (transport) {
    badge_ = new Badge(text(transportBadge(*transport)), std::nullopt, tintOf(*transport), this);
    title->addWidget(badge_);
  }
  title->addStretch(1);
  lines->addLayout(title);

  auto* detail = new QHBoxLayout;
  detail->setSpacing(6);
  const QColor secondary = secondaryColor(this);
  detail->addWidget(symbolLabel(client.watching ? "play.display" : "hourglass", secondary, 14, this));
  activity_ = textLabel(text(state.activity), TextStyle::callout, this);
  auto* dot = textLabel(QStringLiteral("\u00B7"), TextStyle::callout, this);
  detail->addWidget(activity_);
  detail->addWidget(dot);
  if (client.encrypted) {
    lock_ = symbolLabel("lock.fill", secondary, 12, this);
    lock_->setToolTip(QStringLiteral("Encrypted connection"));
    lock_->setAccessibleName(QStringLiteral("Encrypted connection"));
    detail->addWidget(lock_);
  }
  address_ = textLabel(text(client.address), TextStyle::callout, this);
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  detail->addWidget(address_);
  for (auto* label : {activity_, dot, address_}) setTextColor(label, secondary);
  detail->addStretch(1);
  lines->addLayout(detail);
  row->addLayout(lines, 1);
  row->addSpacing(12);

  if (client.fileTarget) {
    sendFiles_ = textButton(QStringLiteral("Send File\u2026"), this);
    sendFiles_->setToolTip(QStringLiteral("Send files or folders to that computer."));
    // client is copied into the handler although it is a reference here, because state need not
    // outlive the constructor; a click sends to the client as it was when the row was built.
    // server is held by reference and must outlive the row.
    connect(sendFiles_, &QPushButton::clicked, this, [&server, client] { server.sendFiles(client); });
    row->addWidget(sendFiles_);
  }
  if (state.limits) {
    caps_ = new ViewerCaps(models, *state.limits, this);
    row->addWidget(caps_);
  }
}

ViewersPage::ViewersPage(WindowModels& models, QWidget* parent)
    : ScrollingPage(QString(), parent), models_(models), body_(new QWidget(page())) {
  auto* stack = new QVBoxLayout(body_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(20);
  addPart(body_);
  // Bound last, because present() needs body_ with its layout in place as soon as the callback can
  // run.
  bindObserved(this, models_.mainActor, [this] { present(readViewersPage(models_.server)); });
}

// The page keeps no pointer to its header: it is looked up below page() at each call, so a
// PageHeader has to be there before present() first runs.
QLabel* ViewersPage::summary() const {
  return page()->findChild<PageHeader*>()->subtitleLabel();
}

QStringList ViewersPage::emptyTexts() const {
  QStringList texts;
  if (!empty_) return texts;
  for (auto* label : empty_->findChildren<QLabel*>())
    if (!label->text().isEmpty()) texts << label->text();
  return texts;
}

void ViewersPage::present(const ViewersPageState& state) {
  summary()->setText(text(viewersSummary(state.running, state.rows.size())));
  // Rows can be swapped singly only while the same kind of body stands. The address counts as
  // well, because the empty card and its QR code are built from it once. On the first call shown_
  // is empty, so the body is built from scratch.
  if (shown_ && shown_->shows() == state.shows() && shown_->serverURL == state.serverURL) {
    const auto changes = viewerRowChanges(shown_->rows, state.rows);
    if (changes.sameViewers) {
      for (auto index : changes.changed) replaceRow(index, state.rows[index]);
      // Differences are taken against the last state presented, so it is stored on this path too;
      // otherwise the same rows would be replaced again next time.
      shown_ = state;
      return;
    }
  }
  clearBody();
  switch (state.shows()) {
    case ViewersPageState::Shows::sharingOff:
      showSharingOff();
      break;
    case ViewersPageState::Shows::nobody:
      showNobody(state.serverURL);
      break;
    case ViewersPageState::Shows::viewers:
      showViewers(state.rows);
      break;
  }
  shown_ = state;
}

void ViewersPage::clearBody() {
  auto* stack = static_cast<QVBoxLayout*>(body_->layout());
  // takeAt() hands over the layout item but leaves the widget a child of body_, so the two are
  // disposed of separately.
  while (auto* item = stack->takeAt(0)) {
    if (auto* widget = item->widget()) {
      // deleteLater() waits for the event loop, which lets a widget whose signal is still being
      // handled live until then. Hiding it at once keeps it from showing beside the new body
      // meanwhile.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  turnOn_ = nullptr;
  empty_ = nullptr;
  qrCode_ = nullptr;
  note_ = nullptr;
  list_ = nullptr;
  // showViewers() tells the first row by rows_ being empty, so old entries would give it a
  // divider.
  rows_.clear();
  dividers_ = 0;
}

void ViewersPage::showSharingOff() {
  auto* card = new Card(18, body_);
  turnOn_ = textButton(QStringLiteral("Turn On Sharing"), card);
  makeProminent(turnOn_);
  // The handler keeps a weak reference: once the controller is gone a click does nothing, and
  // while it exists lock() keeps it alive through turnOn().
  std::weak_ptr<ServerController> weak = models_.server.weak_from_this();
  connect(turnOn_, &QPushButton::clicked, this, [weak] {
    if (auto controller = weak.lock()) controller->turnOn();
  });
  card->content()->addWidget(new SettingRow(QStringLiteral("Display Sharing Is Off"),
                                            QStringLiteral("Turn it on to let devices connect."), std::nullopt, turnOn_,
                                            card));
  body_->layout()->addWidget(card);
}

void ViewersPage::showNobody(const std::optional<std::string>& url) {
  auto* card = new Card(28, body_);
  empty_ = card;
  auto* row = new QHBoxLayout;
  row->setSpacing(28);
  if (url) {
    qrCode_ = new QRCodeView(text(*url), card);
    qrCode_->setFixedSize(140, 140);
    row->addWidget(qrCode_, 0, Qt::AlignVCenter);
  }
  auto* words = new QVBoxLayout;
  words->setSpacing(8);
  words->addWidget(textLabel(QStringLiteral("No Devices Connected"), TextStyle::title2, card));
  static_cast<QLabel*>(words->itemAt(0)->widget())->setFont(textFont(TextStyle::title2, QFont::DemiBold));
  auto secondaryText = [&](const QString& value, TextStyle style) {
    auto* label = wrappingLabel(value, style, card);
    setTextColor(label, secondaryColor(card));
    words->addWidget(label);
  };
  if (url) {
    secondaryText(QStringLiteral("Scan the QR code or open this address in a browser on another device on the same "
                                 "network:"),
                  TextStyle::body);
    auto* address = textLabel(text(*url), TextStyle::title3, card);
    address->setFont(monospacedFont(TextStyle::title3));
    address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    words->addWidget(address);
  } else {
    secondaryText(QStringLiteral("Connect this computer to Wi-Fi or Ethernet so other devices can connect."),
                  TextStyle::body);
  }
  secondaryText(QStringLiteral("You can also connect using the Vellumar app on iPhone, iPad, or Mac."),
                TextStyle::callout);
  row->addLayout(words, 1);
  card->content()->addLayout(row);
  body_->layout()->addWidget(card);
}

void ViewersPage::showViewers(const std::vector<ViewerRowState>& rows) {
  list_ = new Card(6, body_);
  list_->content()->setSpacing(0);
  for (const auto& state : rows) {
    // A divider goes before each row but the first, so three viewers give two dividers and a
    // single one gives none.
    if (!rows_.empty()) {
      auto* line = new QHBoxLayout;
      line->setContentsMargins(64, 0, 0, 0);
      line->addWidget(divider(list_));
      list_->content()->addLayout(line);
      ++dividers_;
    }
    auto* row = new ViewerRow(models_, state, list_);
    rows_.push_back(row);
    list_->content()->addWidget(row);
  }
  body_->layout()->addWidget(list_);
  note_ = wrappingLabel(QStringLiteral("WebRTC browsers can have individual frame-rate and bitrate settings. Changes "
                                       "are saved for each device."),
                        TextStyle::callout, body_);
  setTextColor(note_, secondaryColor(body_));
  body_->layout()->addWidget(note_);
}

void ViewersPage::replaceRow(std::size_t index, const ViewerRowState& state) {
  auto* old = rows_.at(index);
  auto* row = new ViewerRow(models_, state, list_);
  // replaceWidget() puts the new row at the old one's position, so dividers and order stay. It
  // returns the old layout item, which is ours to delete; that does not delete the widget, which
  // is hidden and then removed by the event loop.
  delete list_->content()->replaceWidget(old, row);
  old->hide();
  old->deleteLater();
  rows_[index] = row;
}

}  // namespace jx::ui
