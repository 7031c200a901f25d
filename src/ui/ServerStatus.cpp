/*
 * Shows the state of sharing as one toolbar row and passes the switch's choices to the server. The
 * constructor builds the row once, with widths measured in advance, and then binds showServer(),
 * which rewrites the texts, colours and visibility from the server's state. A click takes the
 * other direction: the switch calls setSharing(), which only asks the server to start or stop.
 * What the row then displays comes from showServer() reading the server, not from the click.
 */
#include "ui/ServerStatus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "sharing/ServerController.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/ObservedBinding.h"
#include "ui/StatusDot.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

const QString kSharingOff = QStringLiteral("Sharing Off");
const QString kSharingOn = QStringLiteral("Sharing On");
// No LAN address: the page answers on loopback, for a browser on this computer.
const QString kThisComputerOnlyStatus = QStringLiteral("This Computer Only");

// "host:port" of the page address; a part it lacks is left empty.
QString hostAndPort(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url));
  const int port = parsed.port();
  return parsed.host() + QStringLiteral(":") + (port >= 0 ? QString::number(port) : QString());
}

}  // namespace

ServerStatus::ServerStatus(WindowModels& models, QWidget* parent) : QWidget(parent), models_(models) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(8, 0, 8, 0);
  row->setSpacing(10);
  dot_ = new StatusDot(StatusDot::State::off, this);
  row->addWidget(dot_);

  // The column of texts keeps one width whatever it says, so nothing in the toolbar moves when it changes.
  auto* column = new QWidget(this);
  auto* lines = new QVBoxLayout(column);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(0);
  auto* firstLine = new QHBoxLayout;
  firstLine->setSpacing(8);
  status_ = textLabel(QString(), TextStyle::callout, column);
  // The weight has to be set before the font is measured below; semi-bold text is wider than
  // regular text.
  setTextStyle(status_, TextStyle::callout, QFont::DemiBold);
  const QFontMetrics statusMetrics(status_->font());
  int widestStatus = 0;
  for (const auto& text : {kSharingOff, kSharingOn, kThisComputerOnlyStatus})
    widestStatus = std::max(widestStatus, statusMetrics.horizontalAdvance(text));
  status_->setMinimumWidth(widestStatus);
  firstLine->addWidget(status_);

  viewerCount_ = new QWidget(column);
  auto* count = new QHBoxLayout(viewerCount_);
  count->setContentsMargins(0, 0, 0, 0);
  count->setSpacing(3);
  // Large enough to read at a glance; the count is the one number in the toolbar.
  viewerNumber_ = textLabel(QString(), TextStyle::callout, viewerCount_);
  setTextStyle(viewerNumber_, TextStyle::callout, QFont::DemiBold);
  const QColor secondary = secondaryColor(this);
  setTextColor(viewerNumber_, secondary);
  // Room for three digits, so going from 9 to 10 or from 99 to 100 viewers does not change the
  // width. The minimum also enters the size hint from which the column's width is computed.
  viewerNumber_->setMinimumWidth(QFontMetrics(viewerNumber_->font()).horizontalAdvance(QStringLiteral("000")));
  auto* eye = new QLabel(viewerCount_);
  const int symbolSize = QFontMetrics(viewerNumber_->font()).height();
  eye->setPixmap(symbolPixmap("eye", symbolSize, secondary, devicePixelRatioF()));
  count->addWidget(eye);
  count->addWidget(viewerNumber_);
  firstLine->addWidget(viewerCount_);
  firstLine->addStretch(1);
  lines->addLayout(firstLine);

  address_ = textLabel(QString(), TextStyle::caption, column);
  address_->setFont(monospacedFont(TextStyle::callout));
  setTextColor(address_, secondary);
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lines->addWidget(address_);
  const int widestAddress = QFontMetrics(address_->font()).horizontalAdvance(QStringLiteral("255.255.255.255:65535"));
  // The wider of the two lines decides. The viewer count is included although it is often hidden,
  // so its appearance needs no extra room. The address sample is the longest IPv4 address and
  // port, 15 + 1 + 5 = 21 characters.
  column->setFixedWidth(
      std::max(widestStatus + firstLine->spacing() + viewerCount_->sizeHint().width(), widestAddress));
  row->addWidget(column);

  switch_ = new Switch(QStringLiteral("Display Sharing"), this);
  // It sits on the title bar, which has the window's colour.
  switch_->setSurface(palette().color(QPalette::Window));
  switch_->onSwitch([this](bool on) { setSharing(on); });
  row->addWidget(switch_);

  // Bound last, because showServer() writes to the widgets made above.
  bindObserved(this, models_.mainActor, [this] { showServer(); });
}

void ServerStatus::showServer() {
  auto& server = models_.server;
  const bool running = server.isRunning();
  const auto page = running ? server.pageAddress() : std::nullopt;
  // False for a loopback page and also when the server runs but has no page address. Both give the
  // attention dot and the same status text, but only the loopback page has an address to display.
  const bool onTheLAN = page && !page->thisComputerOnly;
  dot_->setState(!running ? StatusDot::State::off : onTheLAN ? StatusDot::State::on : StatusDot::State::attention);
  status_->setText(!running ? kSharingOff : onTheLAN ? kSharingOn : kThisComputerOnlyStatus);
  status_->setToolTip(running && !onTheLAN ? QStringLiteral("No address on the local network: only a browser on this "
                                                            "computer can open the page.")
                                           : QString());
  // A stopped server counts as zero viewers, whatever its client list still holds, so the count is
  // hidden together with the rest.
  const auto viewers = running ? server.clients().size() : 0;
  viewerCount_->setVisible(viewers > 0);
  viewerNumber_->setText(QString::number(viewers));
  viewerCount_->setToolTip(QStringLiteral("Connected devices: ") + QString::number(viewers));
  address_->setVisible(page.has_value());
  address_->setText(page ? hostAndPort(page->url) : QString());
  switch_->setOn(running);
}

// Nothing displayed is touched here. If the server does not start, isRunning() stays false and
// showServer() keeps presenting sharing as off.
void ServerStatus::setSharing(bool on) {
  if (on) {
    models_.server.turnOn();
  } else {
    models_.server.turnOff();
  }
}

}  // namespace jx::ui
