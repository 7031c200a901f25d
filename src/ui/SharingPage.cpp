/*
 * Builds the Display Sharing page once and then keeps it in step with the server. ServerHero is
 * the coloured panel on top, with the switch, address, pairing code, buttons and QR code;
 * StreamingPage scrolls it together with the setting groups and an error row. Presses go to the
 * server, and the lambdas given to bindObserved read the server again and set texts and
 * visibility. Those lambdas use the widgets made by the helpers, so each binding comes last in its
 * constructor. The "Copied" button is the exception: its state is local to the hero and ends by
 * timer.
 */
#include "ui/SharingPage.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "capture/StreamCoordinator.h"
#include "core/MainActor.h"
#include "sharing/ServerController.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/ObservedBinding.h"
#include "ui/PINDigits.h"
#include "ui/QRCodeView.h"
#include "ui/SharingCards.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

constexpr int kHeroRadius = 18;
constexpr int kQRSize = 136;
// White margin on each side of the code: 136 - 2 * 10 leaves a square of 116 pixels for the code
// itself.
constexpr int kQRPadding = 10;

// One fill each way rather than a gradient, dark enough that white text, on the fill and on the capsule buttons
// (white at 22 percent over it), keeps a contrast of at least 4.5 : 1.
const QColor kOnFill{0x16, 0x4a, 0x7c};
const QColor kOffFill{0x55, 0x59, 0x60};

// Used twice: alone as the hero's message when sharing is on but has no address, and after the
// "this computer only" line.
const QString kConnectToANetwork =
    QStringLiteral("Connect this computer to Wi-Fi or Ethernet so other devices can connect.");

// The opacity is the alpha of white, so the text takes a tint of whichever fill is behind it, on
// or off.
QLabel* heroLabel(const QString& text, TextStyle style, double opacity, QWidget* parent) {
  auto* label = wrappingLabel(text, style, parent);
  setTextColor(label, withAlpha(Qt::white, opacity));
  return label;
}

// White text on the hero's colours, for the parts that draw with the palette.
void paintWhite(QWidget* widget) {
  // The palette is a copy, so the changed roles take effect only with setPalette at the end.
  QPalette palette = widget->palette();
  for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text}) palette.setColor(role, Qt::white);
  palette.setColor(QPalette::Highlight, Qt::white);
  widget->setPalette(palette);
}

}  // namespace

ServerHero::ServerHero(ServerController& server, MainActor& mainActor, QWidget* parent)
    : QWidget(parent), server_(server) {
  // White is set on the hero before its children are made; the parts that need it explicitly get
  // paintWhite again.
  setObjectName(QStringLiteral("serverHero"));
  paintWhite(this);
  auto* columns = new QHBoxLayout(this);
  columns->setContentsMargins(22, 22, 22, 22);
  columns->setSpacing(24);

  auto* information = new QVBoxLayout;
  information->setSpacing(14);
  information->addLayout(makeTitle());
  message_ = heroLabel(QString(), TextStyle::body, 0.95, this);
  information->addWidget(message_);
  information->addWidget(makeAddressBlock());
  information->addWidget(makePinRow());
  information->addWidget(makeButtons());
  // The stretch of 1 gives the spare width to the text column; the QR frame keeps its fixed size
  // and, when hidden, leaves its room to the text.
  columns->addLayout(information, 1);
  columns->addWidget(makeQRFrame(), 0, Qt::AlignVCenter);

  bindObserved(this, mainActor, [this] { showServer(); });
}

// The layout is returned without a parent and is taken over by addLayout in the constructor. The
// widgets in it belong to the hero from the start.
QLayout* ServerHero::makeTitle() {
  auto* title = new QHBoxLayout;
  title->setSpacing(10);
  auto* symbol = new QLabel(this);
  // The symbol is as high as a line of title2 text, so it grows with the font, and it is drawn for
  // the screen's pixel ratio to stay sharp.
  const int symbolSize = QFontMetrics(textFont(TextStyle::title2)).height();
  symbol->setPixmap(symbolPixmap("dot.radiowaves.left.and.right", symbolSize, Qt::white, devicePixelRatioF()));
  title->addWidget(symbol);
  auto* name = textLabel(QStringLiteral("Display Sharing"), TextStyle::title3, this);
  setTextStyle(name, TextStyle::title3, QFont::DemiBold);
  setTextColor(name, Qt::white);
  title->addWidget(name);
  title->addStretch(1);
  switch_ = new Switch(QStringLiteral("Display Sharing"), this);
  // The switch's "on" track: white at 35 percent over the hero.
  QPalette palette = switch_->palette();
  palette.setColor(QPalette::Highlight, withAlpha(Qt::white, 0.35));
  switch_->setPalette(palette);
  // A press only asks the server to start or stop; showServer sets the switch's position from
  // isRunning().
  switch_->onSwitch([this](bool on) { setSharing(on); });
  title->addWidget(switch_);
  return title;
}

// Makes the lines for every kind of address at once; showAddress fills them and chooses which are
// shown.
QWidget* ServerHero::makeAddressBlock() {
  addressBlock_ = new QWidget(this);
  auto* lines = new QVBoxLayout(addressBlock_);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(4);
  addressCaption_ = heroLabel(QString(), TextStyle::callout, 0.92, addressBlock_);
  lines->addWidget(addressCaption_);
  address_ = textLabel(QString(), TextStyle::body, addressBlock_);
  QFont addressFont = monospacedFont(TextStyle::body);
  // A fixed pixel size replaces the size that came with the body style; the family stays
  // monospaced.
  addressFont.setPixelSize(26);
  addressFont.setWeight(QFont::DemiBold);
  address_->setFont(addressFont);
  setTextColor(address_, Qt::white);
  // Selecting matters most for a loopback address, where the copy buttons are hidden and this is
  // the way to copy the text.
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  address_->setObjectName(QStringLiteral("serverAddress"));
  lines->addWidget(address_);
  alternate_ = textLabel(QString(), TextStyle::callout, addressBlock_);
  alternate_->setFont(monospacedFont(TextStyle::callout));
  setTextColor(alternate_, withAlpha(Qt::white, 0.9));
  alternate_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  lines->addWidget(alternate_);
  // The length is passed explicitly, so the conversion does not depend on a terminating zero.
  const auto scope =
      QString::fromUtf8(kThisComputerOnlyLine.data(), static_cast<qsizetype>(kThisComputerOnlyLine.size()));
  thisComputerOnly_ =
      heroLabel(scope + QStringLiteral(". ") + kConnectToANetwork, TextStyle::callout, 0.92, addressBlock_);
  thisComputerOnly_->setObjectName(QStringLiteral("thisComputerOnly"));
  lines->addWidget(thisComputerOnly_);
  return addressBlock_;
}

// The code a new device enters, large enough to read from across a desk; it can be selected and copied.
QWidget* ServerHero::makePinRow() {
  pinRow_ = new QWidget(this);
  auto* pinLine = new QHBoxLayout(pinRow_);
  pinLine->setContentsMargins(0, 0, 0, 0);
  pinLine->setSpacing(12);
  pinLine->addWidget(heroLabel(QStringLiteral("Pairing code"), TextStyle::callout, 0.92, pinRow_));
  pin_ = new PINDigits(QString(), pinRow_);
  paintWhite(pin_);
  pinLine->addWidget(pin_);
  pinLine->addStretch(1);
  return pinRow_;
}

// The copy pair sits in a container of its own inside the row, so showAddress can hide it and
// leave "Open on This Computer" in place. Inside the pair, one button replaces the other; hiding
// the container does not disturb which of them is due.
QWidget* ServerHero::makeButtons() {
  buttons_ = new QWidget(this);
  auto* buttonLine = new QHBoxLayout(buttons_);
  buttonLine->setContentsMargins(0, 0, 0, 0);
  buttonLine->setSpacing(10);
  // Copying is for another device, so the pair goes with a LAN address.
  copyButtons_ = new QWidget(buttons_);
  auto* copyLine = new QHBoxLayout(copyButtons_);
  copyLine->setContentsMargins(0, 0, 0, 0);
  copyLine->setSpacing(0);
  copyButton_ = new HeroButton(QStringLiteral("Copy Address"), copyButtons_);
  copyButton_->setObjectName(QStringLiteral("copyAddress"));
  copiedButton_ = new HeroButton(QStringLiteral("\u2713 Copied"), copyButtons_);
  // The accessible name leaves out the check mark, which would otherwise be part of what a screen
  // reader gets.
  copiedButton_->setAccessibleName(QStringLiteral("Copied"));
  copiedButton_->setVisible(false);
  openButton_ = new HeroButton(QStringLiteral("Open on This Computer"), buttons_);
  for (auto* button : {copyButton_, copiedButton_, openButton_}) paintWhite(button);
  copyLine->addWidget(copyButton_);
  copyLine->addWidget(copiedButton_);
  buttonLine->addWidget(copyButtons_);
  buttonLine->addWidget(openButton_);
  buttonLine->addStretch(1);
  connect(copyButton_, &QPushButton::clicked, this, [this] { copyAddress(); });
  // "Copied" is still a working button: pressing it copies again and restarts the timer through
  // showCopied.
  connect(copiedButton_, &QPushButton::clicked, this, [this] { copyAddress(); });
  connect(openButton_, &QPushButton::clicked, this, [this] { openOnThisComputer(); });

  // "Copied" stays until 1.5 s after the last press: a second press starts the time again.
  copiedTimer_ = new QTimer(this);
  copiedTimer_->setSingleShot(true);
  copiedTimer_->setInterval(kCopiedMilliseconds);
  connect(copiedTimer_, &QTimer::timeout, this, [this] {
    copied_ = false;
    copiedButton_->setVisible(false);
    copyButton_->setVisible(true);
  });
  return buttons_;
}

QWidget* ServerHero::makeQRFrame() {
  qrFrame_ = new QWidget(this);
  qrFrame_->setObjectName(QStringLiteral("qrFrame"));
  qrFrame_->setFixedSize(kQRSize, kQRSize);
  qrFrame_->setToolTip(QStringLiteral("Scan with your phone camera to view shared displays"));
  // The frame paints no background; the white square behind the code is drawn by the hero's
  // paintEvent.
  qrFrame_->setAutoFillBackground(false);
  auto* qrInset = new QVBoxLayout(qrFrame_);
  qrInset->setContentsMargins(kQRPadding, kQRPadding, kQRPadding, kQRPadding);
  qrCode_ = new QRCodeView(QString(), qrFrame_);
  qrInset->addWidget(qrCode_);
  return qrFrame_;
}

// Brings the whole hero up to date from the server. running_ is stored first because showAddress
// chooses its message by it and paintEvent its fill.
void ServerHero::showServer() {
  running_ = server_.isRunning();
  switch_->setOn(running_);
  switch_->setSurface(running_ ? kOnFill : kOffFill);
  // While sharing is off the address is dropped, whatever the server would give, so no stale
  // address or QR code stays on view.
  showAddress(running_ ? server_.pageAddress() : std::nullopt);
  pin_->setPin(QString::fromStdString(server_.pin()));
  // The row needs all three: sharing on, pairing required and a code that is not empty. With
  // pairing off, a code may exist and is still not shown.
  pinRow_->setVisible(running_ && server_.requiresPairing() && !server_.pin().empty());
  // The fill depends on running_, and no child's change is sure to repaint the hero itself.
  update();
}

// Three cases. No address: only the message shows. A loopback address: the address, the note about
// this computer and the open button. A LAN address: the address, the copy and open buttons, the QR
// code and, if the server has one, the alternate address.
void ServerHero::showAddress(const std::optional<PageAddress>& page) {
  // A loopback address serves a browser on this computer alone: no other device can scan or use it.
  const bool onTheLAN = page && !page->thisComputerOnly;
  addressBlock_->setVisible(page.has_value());
  buttons_->setVisible(page.has_value());
  copyButtons_->setVisible(onTheLAN);
  qrFrame_->setVisible(onTheLAN);
  thisComputerOnly_->setVisible(page && page->thisComputerOnly);
  message_->setVisible(!page);
  // With sharing on and no address, the network is what is missing; with sharing off, the text
  // asks to turn it on. The text is set even while the message is hidden.
  message_->setText(running_ ? kConnectToANetwork
                             : QStringLiteral("Turn on Display Sharing to view and control your displays on another "
                                              "device."));
  addressCaption_->setText(onTheLAN ? QStringLiteral("Scan the QR code or open this address on another device.")
                                    : QStringLiteral("Open this address in a browser on this computer."));
  const QString text = page ? QString::fromStdString(page->url) : QString();
  address_->setText(text);
  address_->setToolTip(text);
  // The code is emptied for a loopback address as well as hidden, so it never holds an address
  // another device cannot reach.
  qrCode_->setText(onTheLAN ? text : QString());
  const auto alternate = onTheLAN ? server_.alternateAddress() : std::nullopt;
  alternate_->setText(alternate ? QStringLiteral("or ") + QString::fromStdString(*alternate) : QString());
  alternate_->setVisible(alternate.has_value());
}

// Changes no widget here; the new state comes back through showServer.
void ServerHero::setSharing(bool on) {
  if (on) {
    server_.turnOn();
  } else {
    server_.turnOff();
  }
}

// Reads the address at the time of the press. Without one it returns before showCopied, so
// "Copied" does not appear for a copy that did not happen.
void ServerHero::copyAddress() {
  // The address may have gone since the buttons were drawn.
  if (!server_.serverURL()) return;
  server_.copyServerURL();
  showCopied();
}

void ServerHero::showCopied() {
  copied_ = true;
  copyButton_->setVisible(false);
  copiedButton_->setVisible(true);
  // Starting a running timer begins its interval anew: presses at 0 s and 1 s bring "Copy Address"
  // back at 2.5 s, not at 1.5 s.
  copiedTimer_->start();
}

void ServerHero::openOnThisComputer() {
  // Asks for the address again and does nothing if it is gone. A loopback address works here too,
  // since the browser runs on this computer.
  if (auto page = server_.pageAddress()) QDesktopServices::openUrl(QUrl(QString::fromStdString(page->url)));
}

// Uses the stored running_ rather than asking the server, so the fill always matches the texts set
// by the same showServer. The corners outside the rounded shape stay unpainted and show the page.
void ServerHero::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF body = QRectF(rect());
  QPainterPath shape;
  shape.addRoundedRect(body, kHeroRadius, kHeroRadius);
  painter.fillPath(shape, running_ ? kOnFill : kOffFill);
  // The frame is a direct child of the hero, so its geometry is already in the hero's coordinates.
  // Children paint after their parent, which puts the code on top of this white.
  if (qrFrame_->isVisible()) {
    QPainterPath white;
    white.addRoundedRect(QRectF(qrFrame_->geometry()), 12, 12);
    painter.fillPath(white, Qt::white);
  }
}

// The server's own error comes first, and the coordinator's is used only when there is none. The
// notice about kept files does not compete with them: error "A" with notice "B" gives "A", a line
// break and "B"; either alone gives just itself; neither gives no value, which hides the row.
std::optional<std::string> StreamingPage::errorText(const ServerController& server) {
  std::optional<std::string> error = server.lastError();
  if (!error) error = server.coordinator().lastError.get();
  // Stored files left as they were stay a fact of the whole run, beside whatever else went wrong.
  const auto& kept = server.keptFilesNotice();
  if (!kept) return error;
  return error ? *error + "\n" + kept->text : kept->text;
}

StreamingPage::StreamingPage(WindowModels& models, QWidget* parent) : QScrollArea(parent), models_(models) {
  // The page follows the width of the viewport, so long texts wrap and no horizontal scroll bar is
  // needed.
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  auto& server = models_.server;
  auto& mainActor = models_.mainActor;
  auto* page = new QWidget;
  auto* stack = new QVBoxLayout(page);
  stack->setContentsMargins(28, 28, 28, 28);
  stack->setSpacing(20);

  resetButton_ = textButton(QStringLiteral("Reset All\u2026"), page);
  resetButton_->setIcon(symbolIcon("arrow.counterclockwise", primaryColor(page)));
  connect(resetButton_, &QPushButton::clicked, this, [this] { confirmReset(); });
  header_ = new PageHeader(QString(), resetButton_, page);
  stack->addWidget(header_);

  hero_ = new ServerHero(server, mainActor, page);
  stack->addWidget(hero_);

  groups_ = new QWidget(page);
  auto* groupStack = new QVBoxLayout(groups_);
  groupStack->setContentsMargins(0, 0, 0, 0);
  groupStack->setSpacing(20);
  auto* allDevices =
      new SettingsGroup(QStringLiteral("Settings for All Devices"),
                        QStringLiteral("These settings apply to both the Vellumar app and web browsers."), nullptr, groups_);
  // Returns the card it was given with its own type, so each card can be made, placed and stored
  // in cards_ in one statement.
  auto add = [](SettingsGroup* group, auto* card) {
    group->content()->addWidget(card);
    return card;
  };
  cards_.pairing = add(allDevices, new PairingCard(server, mainActor, allDevices));
  cards_.screens = add(allDevices, new ScreensCard(server, mainActor, allDevices));
  cards_.control = add(allDevices, new ControlCard(server, mainActor, allDevices));
  cards_.receiveFiles = add(allDevices, new ReceiveFilesCard(server, mainActor, allDevices));
  cards_.clipboard = add(allDevices, new ClipboardCard(server, mainActor, allDevices));
  groupStack->addWidget(allDevices);
  auto* app = new SettingsGroup(QStringLiteral("Vellumar App"), QStringLiteral("Settings for viewing on iPhone, iPad, and Mac."),
                                nullptr, groups_);
  cards_.receiverApp = add(app, new ReceiverAppCard(server, mainActor, app));
  groupStack->addWidget(app);
  cards_.browserPreset = new BrowserPresetMenu(server, mainActor);
  auto* browsers = new SettingsGroup(
      QStringLiteral("Web Browsers"), QStringLiteral("Settings for viewing in a browser on a phone, tablet, TV, or computer."),
      cards_.browserPreset, groups_);
  cards_.browserEncryption = add(browsers, new BrowserEncryptionCard(server, mainActor, browsers));
  cards_.webRTC = add(browsers, new WebRTCCard(server, mainActor, browsers));
  // Takes the coordinator, unlike the other cards, which take the server.
  cards_.jpeg = add(browsers, new JPEGCard(server.coordinator(), mainActor, browsers));
  groupStack->addWidget(browsers);

  // Right below the hero, where it is seen whether or not the settings show.
  stack->addWidget(makeErrorRow(page));
  stack->addWidget(groups_);
  stack->addStretch(1);
  // The scroll area takes ownership of the page, which was made without a parent, and through it
  // of the widgets on the page.
  setWidget(page);

  // The lambda outlives the constructor; `server` refers to the object behind models_, not to a
  // local, so the capture stays valid.
  bindObserved(this, mainActor, [this, &server] {
    const bool running = server.isRunning();
    header_->subtitleLabel()->setText(running ? QStringLiteral("View your displays on another device on the same network.")
                                              : QStringLiteral("Display Sharing is off."));
    // Reset is offered only while sharing is on, as the settings are, and is enabled only when
    // some setting differs from its default.
    resetButton_->setVisible(running);
    resetButton_->setEnabled(!server.settingsAreDefault());
    groups_->setVisible(running);
    const auto error = errorText(server);
    errorLabel_->setText(error ? QString::fromStdString(*error) : QString());
    // Independent of `running`, so an error remains readable after sharing has stopped or failed
    // to start.
    errorRow_->setVisible(error.has_value());
  });
}

QWidget* StreamingPage::makeErrorRow(QWidget* page) {
  errorRow_ = new QWidget(page);
  auto* errorLine = new QHBoxLayout(errorRow_);
  errorLine->setContentsMargins(0, 0, 0, 0);
  errorLine->setSpacing(6);
  auto* warning = new QLabel(errorRow_);
  // The colour is fitted to the window's background, because this row lies on the page and not on
  // the hero's fill.
  warning->setPixmap(symbolPixmap("exclamationmark.triangle.fill", QFontMetrics(textFont(TextStyle::body)).height(),
                                  readableOn(colors::orange, palette().color(QPalette::Window)), devicePixelRatioF()));
  // Aligned to the top, the symbol stays beside the first line when errorText gives two lines or
  // the text wraps.
  errorLine->addWidget(warning, 0, Qt::AlignTop);
  errorLabel_ = wrappingLabel(QString(), TextStyle::body, errorRow_);
  setTextColor(errorLabel_, readableOn(colors::orange, palette().color(QPalette::Window)));
  errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  errorLine->addWidget(errorLabel_, 1);
  return errorRow_;
}

// Shows at most one dialog: while one is open, a further call returns it instead of making
// another. The pointer returned is valid only until the dialog closes.
QMessageBox* StreamingPage::confirmReset() {
  if (resetDialog_) return resetDialog_;
  auto& server = models_.server;
  resetDialog_ = new QMessageBox(QMessageBox::Warning, QStringLiteral("Reset streaming settings?"),
                                 QStringLiteral("Reset streaming settings?"), QMessageBox::NoButton, this);
  // These words tell the user what resetSettings() changes and keeps, so a change there needs a
  // change here.
  resetDialog_->setInformativeText(QStringLiteral(
      "Restores the default video settings, sets Show Pointer On to Both, and turns on Require Pairing Code, Share "
      "Built-in and Connected Displays, Allow Remote Control, and Efficient Streaming (WebRTC). Encrypt Browser "
      "Connections is turned off. Paired devices, the pairing code, and individual device settings are kept. Display "
      "Sharing stays on."));
  auto* reset = resetDialog_->addButton(QStringLiteral("Reset Settings"), QMessageBox::DestructiveRole);
  makeDestructive(reset);
  resetDialog_->addButton(QMessageBox::Cancel);
  resetDialog_->setAttribute(Qt::WA_DeleteOnClose);
  // Only the button made above resets; Cancel, and Escape with it, arrives here as another button
  // and changes nothing.
  connect(resetDialog_, &QMessageBox::buttonClicked, this, [&server, reset](QAbstractButton* clicked) {
    if (clicked == reset) server.resetSettings();
  });
  // The dialog deletes itself on closing. Clearing the pointer then lets the next call build a new
  // one; without it, that call would return a deleted dialog.
  connect(resetDialog_, &QObject::destroyed, this, [this] { resetDialog_ = nullptr; });
  // open() returns at once and does not wait for an answer, so the result is handled in
  // buttonClicked and the caller gets a dialog that is still showing.
  resetDialog_->open();
  return resetDialog_;
}

}  // namespace jx::ui
