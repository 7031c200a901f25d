#include "ui/ViewersPage.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "sharing/ServerController.h"
#include "shell/DisplayMenu.h"
#include "shell/OptionLabels.h"
#include "shell/ViewerTexts.h"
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
    painter.drawPixmap(QRect(9, 9, 22, 22), pixmap);
  }

 private:
  std::string symbol_;
};

QLabel* symbolLabel(const std::string& symbol, const QColor& color, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(symbolPixmap(symbol, size, color, parent->devicePixelRatioF()));
  return label;
}

// The picker's items: "Use Default (…)" for none, then the values; the current one chosen (the first when none
// matches).
QComboBox* limitPicker(const QString& title, const QString& useDefault, const std::vector<std::int64_t>& values,
                       std::string (*label)(std::int64_t), std::optional<std::int64_t> current, QWidget* parent) {
  auto* picker = new QComboBox(parent);
  picker->setAccessibleName(title);
  picker->setToolTip(title);
  picker->addItem(useDefault, QVariant());
  picker->insertSeparator(1);
  for (auto value : values) picker->addItem(text(label(value)), QVariant::fromValue<qlonglong>(value));
  picker->setCurrentIndex(0);
  if (current)
    if (int found = picker->findData(QVariant::fromValue<qlonglong>(*current)); found >= 0)
      picker->setCurrentIndex(found);
  picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  return picker;
}

std::optional<std::int64_t> chosen(const QComboBox* picker, int index) {
  const auto data = picker->itemData(index);
  if (!data.isValid()) return std::nullopt;
  return data.toLongLong();
}

}  // namespace

ViewerCaps::ViewerCaps(WindowModels& models, std::string device, std::string name, QWidget* parent) : QWidget(parent) {
  auto& feed = models.server.webRTC();
  // The limits as read now; a choice keeps the other value as it was read.
  std::optional<ViewerLimits> limits;
  if (auto found = feed.viewerLimits().find(device); found != feed.viewerLimits().end()) limits = found->second;
  const auto frameRate = limits ? limits->frameRate : std::nullopt;
  const auto maxBitrate = limits ? limits->maxBitrate : std::nullopt;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  frameRate_ = limitPicker(QStringLiteral("Frame Rate"), text(defaultFrameRateLabel(feed.frameRate())),
                           kDeviceFrameRates, frameRateOptionLabel, frameRate, this);
  maxBitrate_ = limitPicker(QStringLiteral("Maximum Bitrate"), text(defaultBitrateLabel(feed.maxBitrate())),
                            kDeviceBitrates, bitrateOptionLabel, maxBitrate, this);
  row->addWidget(frameRate_);
  row->addWidget(maxBitrate_);
  connect(frameRate_, &QComboBox::activated, this, [&feed, maxBitrate, device, name, this](int index) {
    feed.setViewerLimits(chosen(frameRate_, index), maxBitrate, device, name);
  });
  connect(maxBitrate_, &QComboBox::activated, this, [&feed, frameRate, device, name, this](int index) {
    feed.setViewerLimits(frameRate, chosen(maxBitrate_, index), device, name);
  });
  if (limits) {
    customMark_ = symbolLabel("slider.horizontal.3", colors::orange, 16, this);
    customMark_->setToolTip(QStringLiteral("Custom Settings for This Device"));
    customMark_->setAccessibleName(QStringLiteral("Custom Settings for This Device"));
    row->addWidget(customMark_);
  }
}

ViewerRow::ViewerRow(WindowModels& models, const ClientSummary& client, QWidget* parent) : QWidget(parent) {
  auto& server = models.server;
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
  badge_ = new Badge(text(transportBadge(transport)), std::nullopt, tintOf(transport), this);
  title->addWidget(badge_);
  title->addStretch(1);
  lines->addLayout(title);

  auto* detail = new QHBoxLayout;
  detail->setSpacing(6);
  const QColor secondary = secondaryColor(this);
  detail->addWidget(symbolLabel(client.watching ? "play.display" : "hourglass", secondary, 14, this));
  std::optional<std::string> watched;
  if (client.watching) {
    if (auto saved = server.manager().configuration(*client.watching)) {
      watched = saved->name;
    } else if (auto screen = server.screens().screenWithID(*client.watching)) {
      watched = screen->name;
    }
  }
  activity_ = textLabel(text(viewerActivity(client, server.requiresPairing(), watched)), TextStyle::callout, this);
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
    connect(sendFiles_, &QPushButton::clicked, this, [&server, client] { server.sendFiles(client); });
    row->addWidget(sendFiles_);
  }
  if (hasDeviceLimits(client, server.webRTC().isEnabled())) {
    caps_ = new ViewerCaps(models, *client.device, client.name, this);
    row->addWidget(caps_);
  }
}

ViewersPage::ViewersPage(WindowModels& models, QWidget* parent)
    : ScrollingPage(QString(), parent), models_(models), body_(new QWidget(page())) {
  auto* stack = new QVBoxLayout(body_);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(20);
  addPart(body_);
  bindObserved(this, models_.mainActor, [this] { rebuild(); });
}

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

void ViewersPage::rebuild() {
  auto& server = models_.server;
  const bool running = server.isRunning();
  const auto& clients = server.clients();
  // Read here so a change of any of them redraws the rows.
  (void)server.requiresPairing();
  (void)server.webRTC().isEnabled();
  (void)server.webRTC().frameRate();
  (void)server.webRTC().maxBitrate();
  (void)server.webRTC().viewerLimits();
  (void)server.manager().configurations();
  (void)server.screens().screens();
  summary()->setText(text(viewersSummary(running, clients.size())));

  auto* stack = static_cast<QVBoxLayout*>(body_->layout());
  while (auto* item = stack->takeAt(0)) {
    if (auto* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  turnOn_ = nullptr;
  empty_ = nullptr;
  qrCode_ = nullptr;
  note_ = nullptr;
  rows_.clear();
  dividers_ = 0;

  if (!running) {
    auto* card = new Card(18, body_);
    turnOn_ = textButton(QStringLiteral("Turn On Sharing"), card);
    makeProminent(turnOn_);
    std::weak_ptr<ServerController> weak = server.weak_from_this();
    connect(turnOn_, &QPushButton::clicked, this, [weak] {
      if (auto controller = weak.lock()) controller->turnOn();
    });
    card->content()->addWidget(new SettingRow(QStringLiteral("Display Sharing Is Off"),
                                              QStringLiteral("Turn it on to let devices connect."), std::nullopt,
                                              turnOn_, card));
    stack->addWidget(card);
    return;
  }
  if (clients.empty()) {
    auto* card = new Card(28, body_);
    empty_ = card;
    auto* row = new QHBoxLayout;
    row->setSpacing(28);
    const auto url = server.serverURL();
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
    stack->addWidget(card);
    return;
  }
  auto* card = new Card(6, body_);
  card->content()->setSpacing(0);
  for (const auto& client : clients) {
    if (!rows_.empty()) {
      auto* line = new QHBoxLayout;
      line->setContentsMargins(64, 0, 0, 0);
      line->addWidget(divider(card));
      card->content()->addLayout(line);
      ++dividers_;
    }
    auto* row = new ViewerRow(models_, client, card);
    rows_.push_back(row);
    card->content()->addWidget(row);
  }
  stack->addWidget(card);
  note_ = wrappingLabel(QStringLiteral("WebRTC browsers can have individual frame-rate and bitrate settings. Changes "
                                       "are saved for each device."),
                        TextStyle::callout, body_);
  setTextColor(note_, secondaryColor(body_));
  stack->addWidget(note_);
}

}  // namespace jx::ui
