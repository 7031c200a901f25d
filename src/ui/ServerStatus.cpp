#include "ui/ServerStatus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

#include "sharing/ServerController.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/ObservedBinding.h"
#include "ui/StatusDot.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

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

  auto* lines = new QVBoxLayout;
  lines->setSpacing(0);
  auto* firstLine = new QHBoxLayout;
  firstLine->setSpacing(8);
  status_ = textLabel(QString(), TextStyle::callout, this);
  setTextStyle(status_, TextStyle::callout, QFont::DemiBold);
  firstLine->addWidget(status_);

  viewerCount_ = new QWidget(this);
  auto* count = new QHBoxLayout(viewerCount_);
  count->setContentsMargins(0, 0, 0, 0);
  count->setSpacing(3);
  viewerNumber_ = textLabel(QString(), TextStyle::caption, viewerCount_);
  setTextStyle(viewerNumber_, TextStyle::caption, QFont::DemiBold);
  const QColor secondary = secondaryColor(this);
  setTextColor(viewerNumber_, secondary);
  auto* eye = new QLabel(viewerCount_);
  const int symbolSize = QFontMetrics(viewerNumber_->font()).height();
  eye->setPixmap(symbolPixmap("eye", symbolSize, secondary, devicePixelRatioF()));
  count->addWidget(eye);
  count->addWidget(viewerNumber_);
  firstLine->addWidget(viewerCount_);
  lines->addLayout(firstLine);

  address_ = textLabel(QString(), TextStyle::caption, this);
  address_->setFont(monospacedFont(TextStyle::caption));
  setTextColor(address_, secondary);
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lines->addWidget(address_);
  row->addLayout(lines);

  switch_ = new Switch(QStringLiteral("Display Sharing"), this);
  switch_->onSwitch([this](bool on) { setSharing(on); });
  row->addWidget(switch_);

  auto& server = models_.server;
  bindObserved(this, models_.mainActor, [this, &server] {
    const bool running = server.isRunning();
    const auto url = running ? server.serverURL() : std::nullopt;
    dot_->setState(!running ? StatusDot::State::off : url ? StatusDot::State::on : StatusDot::State::attention);
    status_->setText(!running ? QStringLiteral("Sharing Off")
                     : url    ? QStringLiteral("Sharing On")
                              : QStringLiteral("No Network"));
    const auto viewers = running ? server.clients().size() : 0;
    viewerCount_->setVisible(viewers > 0);
    viewerNumber_->setText(QString::number(viewers));
    viewerCount_->setToolTip(QStringLiteral("Connected devices: ") + QString::number(viewers));
    address_->setVisible(url.has_value());
    address_->setText(url ? hostAndPort(*url) : QString());
    switch_->setOn(running);
  });
}

void ServerStatus::setSharing(bool on) {
  if (on) {
    models_.server.turnOn();
  } else {
    models_.server.turnOff();
  }
}

}  // namespace jx::ui
