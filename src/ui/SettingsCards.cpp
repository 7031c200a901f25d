// The cards of "Settings for All Devices": pairing, shared screens, remote control, received files and
// clipboard sync.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/MainActor.h"
#include "sharing/ServerController.h"
#include "shell/SharingCardModels.h"
#include "ui/ObservedBinding.h"
#include "ui/PINDigits.h"
#include "ui/SharingCards.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

// A button with a symbol before its title.
QPushButton* symbolButton(const QString& title, std::string_view symbol, QWidget* parent) {
  auto* button = textButton(title, parent);
  button->setIcon(symbolIcon(symbol, primaryColor(parent)));
  return button;
}

// A row's trailing side holding several buttons.
QWidget* buttonRow(std::initializer_list<QPushButton*> buttons, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  for (auto* button : buttons) {
    button->setParent(row);
    layout->addWidget(button);
  }
  return row;
}

void startCard(Card* card) {
  card->content()->setSpacing(16);
}

}  // namespace

DefaultsFooter::DefaultsFooter(const QString& text, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  label_ = wrappingLabel(text, TextStyle::callout, this);
  setTextColor(label_, secondaryColor(this));
  row->addWidget(label_, 1);
  row->addSpacing(12);
  button_ = symbolButton(QStringLiteral("Restore Defaults"), "arrow.counterclockwise", this);
  row->addWidget(button_, 0, Qt::AlignVCenter);
}

PairingCodeRow::PairingCodeRow(ServerController& server, MainActor& mainActor, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  digits_ = new PINDigits(QString(), this);
  row->addWidget(digits_);
  newCode_ = symbolButton(QStringLiteral("New Pairing Code"), "arrow.triangle.2.circlepath", this);
  row->addWidget(newCode_);
  row->addStretch(1);
  connect(newCode_, &QPushButton::clicked, this,
          [&server, &mainActor] { spawnDetached(mainActor.executor(), server.renewPin(), "new pairing code"); });
  bindObserved(this, mainActor, [this, &server] { digits_->setPin(qt(server.pin())); });
}

PairingCard::PairingCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  startCard(this);
  pairingSwitch_ = new Switch(QStringLiteral("Require Pairing Code"), this);
  pairingSwitch_->onSwitch([&server](bool on) { server.setRequiresPairing(on); });
  pairingRow_ = new SettingRow(QStringLiteral("Require Pairing Code"), QString(), "key", pairingSwitch_, this);
  content()->addWidget(pairingRow_);
  codeRow_ = new PairingCodeRow(server, mainActor, this);
  content()->addWidget(codeRow_);
  forgetDivider_ = divider(this);
  content()->addWidget(forgetDivider_);
  forgetButton_ = textButton(QStringLiteral("Forget All"), this);
  makeDestructive(forgetButton_);
  // At once and without asking, as destructive commands here do.
  connect(forgetButton_, &QPushButton::clicked, this, [&server, &mainActor] {
    spawnDetached(mainActor.executor(), server.forgetAllDevices(), "forget all devices");
  });
  forgetRow_ = new SettingRow(QString(), QString(), std::nullopt, forgetButton_, this);
  content()->addWidget(forgetRow_);

  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::pairingView(cards::readPairing(server));
    pairingSwitch_->setOn(view.required);
    pairingRow_->setDetail(qt(view.requiredDetail));
    codeRow_->setVisible(view.codeShown);
    forgetDivider_->setVisible(view.forgetShown);
    forgetRow_->setVisible(view.forgetShown);
    forgetRow_->titleLabel()->setText(qt(view.forgetTitle));
    forgetRow_->setDetail(qt(view.forgetDetail));
  });
}

ScreensCard::ScreensCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  startCard(this);
  switch_ = new Switch(QStringLiteral("Share Built-in and Connected Displays"), this);
  switch_->onSwitch([&server](bool on) { server.setSharesScreens(on); });
  content()->addWidget(new SettingRow(
      QStringLiteral("Share Built-in and Connected Displays"),
      QStringLiteral("Share this computer's built-in screen and connected monitors alongside your virtual displays. "
                     "Viewers can see everything shown on these screens and control them when Allow Remote Control "
                     "is on."),
      "laptopcomputer", switch_, this));
  names_ = wrappingLabel(QString(), TextStyle::callout, this);
  setTextColor(names_, secondaryColor(this));
  content()->addWidget(names_);
  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::screensView(cards::readScreens(server));
    switch_->setOn(view.on);
    names_->setText(qt(view.namesText));
    names_->setVisible(view.namesShown);
  });
}

ControlCard::ControlCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  startCard(this);
  auto& control = server.control();
  switch_ = new Switch(QStringLiteral("Allow Remote Control"), this);
  switch_->onSwitch([&control](bool on) { control.setAllowsControl(on); });
  content()->addWidget(new SettingRow(QStringLiteral("Allow Remote Control"),
                                      QStringLiteral("Let paired devices control the display they're viewing using a "
                                                     "mouse, keyboard, or touch. Stream links allow viewing only."),
                                      "cursorarrow.click.2", switch_, this));

  pointerDivider_ = divider(this);
  content()->addWidget(pointerDivider_);
  pointerPicker_ = new Picker<JXProtocol::PointerMode>(this);
  pointerPicker_->setAccessibleName(QStringLiteral("Show Pointer On"));
  pointerPicker_->setOptions(cards::pointerModeOptions());
  pointerPicker_->onChoose([&control](JXProtocol::PointerMode mode) { control.setPointerMode(mode); });
  pointerRow_ = new SettingRow(
      QStringLiteral("Show Pointer On"),
      QStringLiteral("Viewing Device Only shows a responsive pointer that other viewers can't see. This Computer Only "
                     "shows this computer's pointer to all viewers, with some delay. Both shows both pointers; this "
                     "computer's pointer may trail slightly behind."),
      std::nullopt, pointerPicker_, this);
  content()->addWidget(pointerRow_);

  // Input reaches other programs here through the X server's XTest extension: without it there is nothing to
  // grant and no settings to open.
  permissionDivider_ = divider(this);
  content()->addWidget(permissionDivider_);
  permissionRow_ = new SettingRow(QStringLiteral("Remote Control Is Unavailable"),
                                  QStringLiteral("This X server does not let programs post mouse and keyboard input "
                                                 "(the XTest extension), so viewers can't control this computer."),
                                  std::nullopt, nullptr, this);
  content()->addWidget(permissionRow_);

  codeDivider_ = divider(this);
  content()->addWidget(codeDivider_);
  codeBlock_ = new QWidget(this);
  auto* block = new QVBoxLayout(codeBlock_);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(10);
  auto* explanation = wrappingLabel(
      QStringLiteral("To control this computer, enter this code on the other device\u2014even if no code was needed "
                     "to view."),
      TextStyle::callout, codeBlock_);
  setTextColor(explanation, secondaryColor(this));
  block->addWidget(explanation);
  codeRow_ = new PairingCodeRow(server, mainActor, codeBlock_);
  block->addWidget(codeRow_);
  content()->addWidget(codeBlock_);

  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::controlView(cards::readControl(server));
    switch_->setOn(view.on);
    pointerDivider_->setVisible(view.pointerShown);
    pointerRow_->setVisible(view.pointerShown);
    pointerPicker_->select(view.pointerMode);
    permissionDivider_->setVisible(view.permissionShown);
    permissionRow_->setVisible(view.permissionShown);
    codeDivider_->setVisible(view.codeShown);
    codeBlock_->setVisible(view.codeShown);
  });
}

void ReceiveFilesCard::useDownloads(ServerController& server) {
  // Forgets the stored choice, the chosen folder and any error about choosing one.
  server.receiveFolder().clearChoice();
}

ReceiveFilesCard::ReceiveFilesCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  startCard(this);
  auto& folder = server.receiveFolder();
  switch_ = new Switch(QStringLiteral("Receive Files"), this);
  switch_->onSwitch([&server](bool on) { server.setReceivesFiles(on); });
  content()->addWidget(new SettingRow(QStringLiteral("Receive Files"),
                                      QStringLiteral("Save files sent from your paired computers to this computer."),
                                      "arrow.down.doc", switch_, this));

  folderDivider_ = divider(this);
  content()->addWidget(folderDivider_);
  useDownloads_ = textButton(QStringLiteral("Use Downloads"), this);
  connect(useDownloads_, &QPushButton::clicked, this, [&server] { useDownloads(server); });
  choose_ = textButton(QStringLiteral("Choose\u2026"), this);
  connect(choose_, &QPushButton::clicked, this, [&folder] { folder.chooseFolder(); });
  saveToRow_ = new SettingRow(QStringLiteral("Save To"), QString(), std::nullopt,
                              buttonRow({useDownloads_, choose_}, this), this);
  content()->addWidget(saveToRow_);
  chooseError_ = wrappingLabel(QString(), TextStyle::callout, this);
  setTextColor(chooseError_, readableOn(colors::red, controlBackgroundColor(this)));
  content()->addWidget(chooseError_);

  accessDivider_ = divider(this);
  content()->addWidget(accessDivider_);
  auto* allow = textButton(QStringLiteral("Allow Downloads Access"), this);
  connect(allow, &QPushButton::clicked, this, [&folder] { folder.recheckAccessEntry(); });
  accessRow_ = new SettingRow(QStringLiteral("Allow Downloads Access"),
                              QStringLiteral("Checks that files can be saved to Downloads. You can also wait until "
                                             "the first file arrives."),
                              std::nullopt, allow, this);
  content()->addWidget(accessRow_);

  // The folder's permissions are the file system's own: there are no privacy settings to open.
  deniedDivider_ = divider(this);
  content()->addWidget(deniedDivider_);
  deniedRow_ = new SettingRow(QString(), QString(), std::nullopt, nullptr, this);
  content()->addWidget(deniedRow_);

  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::receiveFilesView(cards::readReceiveFiles(server));
    switch_->setOn(view.on);
    folderDivider_->setVisible(view.folderShown);
    saveToRow_->setVisible(view.folderShown);
    saveToRow_->setDetail(qt(view.saveToDetail));
    saveToRow_->setToolTip(qt(view.saveToToolTip));
    useDownloads_->setVisible(view.useDownloadsShown);
    chooseError_->setText(qt(view.chooseError));
    chooseError_->setVisible(view.chooseErrorShown);
    accessDivider_->setVisible(view.accessShown);
    accessRow_->setVisible(view.accessShown);
    deniedDivider_->setVisible(view.deniedShown);
    deniedRow_->setVisible(view.deniedShown);
    deniedRow_->titleLabel()->setText(qt(view.deniedTitle));
    deniedRow_->setDetail(qt(view.deniedDetail));
  });
  // Access granted or folders changed outside the application show once the user is back.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [&folder](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) folder.refresh();
  });
}

ClipboardCard::ClipboardCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  startCard(this);
  switch_ = new Switch(QStringLiteral("Clipboard Sync"), this);
  switch_->onSwitch([&server](bool on) { server.setSyncsClipboard(on); });
  content()->addWidget(new SettingRow(QStringLiteral("Clipboard Sync"),
                                      QStringLiteral("Copy text on one computer and paste it on the other while "
                                                     "Vellumar is connected. Turn this on on both computers."),
                                      "doc.on.clipboard", switch_, this));
  accessDivider_ = divider(this);
  content()->addWidget(accessDivider_);
  accessButton_ = textButton(QStringLiteral("Allow Clipboard Access"), this);
  connect(accessButton_, &QPushButton::clicked, this, [&server] {
    if (server.clipboard()) server.clipboard()->requestAccess();
  });
  accessRow_ = new SettingRow(QString(), QString(), std::nullopt, accessButton_, this);
  content()->addWidget(accessRow_);

  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::clipboardView(cards::readClipboard(server));
    switch_->setOn(view.on);
    accessDivider_->setVisible(view.accessShown);
    accessRow_->setVisible(view.accessShown);
    if (!view.accessShown) return;
    accessRow_->titleLabel()->setText(qt(view.accessTitle));
    accessRow_->setDetail(qt(view.accessDetail));
    accessButton_->setVisible(view.accessButtonShown);
  });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [&server](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive && server.clipboard()) server.clipboard()->refreshStatus();
  });
}

}  // namespace jx::ui
