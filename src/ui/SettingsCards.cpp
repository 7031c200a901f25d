// The cards of "Settings for All Devices": pairing, shared screens, remote control, received files and
// clipboard sync.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/MainActor.h"
#include "sharing/ServerController.h"
#include "shell/SharingCardModels.h"
#include "shell/SharingCardTexts.h"
#include "ui/ObservedBinding.h"
#include "ui/PINDigits.h"
#include "ui/SharingCards.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

// A button with a symbol before its title.
QPushButton* symbolButton(const QString& title, std::string_view symbol, QWidget* parent) {
  // The icon is coloured once, from the parent given here; moving the button to another parent
  // later does not recolour it.
  auto* button = textButton(title, parent);
  button->setIcon(symbolIcon(symbol, primaryColor(parent)));
  return button;
}

// A row's trailing side holding several buttons.
QWidget* buttonRow(std::initializer_list<QPushButton*> buttons, QWidget* parent) {
  // The buttons come in with another parent and move to the row, which then owns them. Since the
  // row sits inside the card, pointers the card keeps to them stay usable for its lifetime. They
  // appear from leading to trailing in the order listed.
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

// Tells "no detail" from "a detail that is empty for now". A row with fixed text and an empty
// detail gets none. A row whose binding writes the detail later passes true and gets an empty
// string, as the pairing and save-to rows do.
std::optional<QString> rowDetail(const cards::RowText& text, bool followsState) {
  if (text.detail.empty() && !followsState) return std::nullopt;
  return qt(text.detail);
}

DefaultsFooter::DefaultsFooter(const QString& text, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  // The label takes the spare width through its stretch of 1 and wraps within it, while the button
  // keeps its own size and stays vertically centred beside a text of several lines.
  label_ = wrappingLabel(text, TextStyle::callout, this);
  setTextColor(label_, secondaryColor(this));
  row->addWidget(label_, 1);
  row->addSpacing(12);
  button_ = symbolButton(qt(cards::kRestoreDefaults), "arrow.counterclockwise", this);
  row->addWidget(button_, 0, Qt::AlignVCenter);
}

// The row starts with no digits and gets them from the binding below. The pairing card and the
// control card each hold one, and since both read the server's code, a renewal from either row
// shows in both. The server and the main actor are kept by reference and have to outlive the row.
PairingCodeRow::PairingCodeRow(ServerController& server, MainActor& mainActor, QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(14);
  digits_ = new PINDigits(QString(), this);
  row->addWidget(digits_);
  newCode_ = symbolButton(qt(cards::kPairingTexts.newCode), "arrow.triangle.2.circlepath", this);
  row->addWidget(newCode_);
  row->addStretch(1);
  // The click only starts the renewal on the main actor's executor and returns. The result is not
  // used here; the digits change when the binding sees the server's new code.
  connect(newCode_, &QPushButton::clicked, this,
          [&server, &mainActor] { spawnDetached(mainActor.executor(), server.renewPin(), "new pairing code"); });
  // setPin() ignores an equal code, so a run of this binding that brings no new code does not
  // clear what the user has selected.
  bindObserved(this, mainActor, [this, &server] { digits_->setPin(qt(server.pin())); });
}

// The cards here share one pattern: build the rows once, let the controls write to the server, and
// let one binding read the server back into the rows. Handlers therefore do not update the card
// themselves. A new row needs both halves, its handler and its lines in the binding.
PairingCard::PairingCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  startCard(this);
  const auto& texts = cards::kPairingTexts;
  pairingSwitch_ = new Switch(qt(texts.required.title), this);
  pairingSwitch_->onSwitch([&server](bool on) { server.setRequiresPairing(on); });
  pairingRow_ = new SettingRow(qt(texts.required.title), rowDetail(texts.required, true), "key", pairingSwitch_, this);
  content()->addWidget(pairingRow_);
  codeRow_ = new PairingCodeRow(server, mainActor, this);
  content()->addWidget(codeRow_);
  forgetDivider_ = divider(this);
  content()->addWidget(forgetDivider_);
  forgetButton_ = textButton(qt(texts.forgetAll), this);
  makeDestructive(forgetButton_);
  // At once and without asking, as destructive commands here do.
  connect(forgetButton_, &QPushButton::clicked, this, [&server, &mainActor] {
    spawnDetached(mainActor.executor(), server.forgetAllDevices(), "forget all devices");
  });
  // Title and detail start empty because the binding fills them in along with the row's
  // visibility.
  forgetRow_ = new SettingRow(QString(), QString(), std::nullopt, forgetButton_, this);
  content()->addWidget(forgetRow_);

  bindObserved(this, mainActor, [this, &server] {
    // The server is read inside the binding, since only values read there are observed; a snapshot
    // taken in the constructor would never change. readPairing() collects the state and
    // pairingView() turns it into texts and flags, so the lines below only copy.
    const auto view = cards::pairingView(cards::readPairing(server));
    pairingSwitch_->setOn(view.required);
    pairingRow_->setDetail(qt(view.requiredDetail));
    codeRow_->setVisible(view.codeShown);
    // The divider follows the same flag as its row; otherwise a line would remain with nothing
    // under it. The other cards pair their dividers in the same way.
    forgetDivider_->setVisible(view.forgetShown);
    forgetRow_->setVisible(view.forgetShown);
    forgetRow_->titleLabel()->setText(qt(view.forgetTitle));
    forgetRow_->setDetail(qt(view.forgetDetail));
  });
}

ScreensCard::ScreensCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  startCard(this);
  const auto& share = cards::kScreensTexts.share;
  switch_ = new Switch(qt(share.title), this);
  switch_->onSwitch([&server](bool on) { server.setSharesScreens(on); });
  // No pointer to this row is kept, because its texts are fixed; the card owns it as its parent.
  // Only the switch inside it is updated later.
  content()->addWidget(new SettingRow(qt(share.title), rowDetail(share), "laptopcomputer", switch_, this));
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
  const auto& texts = cards::kControlTexts;
  // The handlers below capture this reference by reference, which binds them to the server's own
  // object and not to the local name. They keep working after the constructor ends, for as long as
  // that object lives.
  auto& control = server.control();
  switch_ = new Switch(qt(texts.allow.title), this);
  switch_->onSwitch([&control](bool on) { control.setAllowsControl(on); });
  content()->addWidget(
      new SettingRow(qt(texts.allow.title), rowDetail(texts.allow), "cursorarrow.click.2", switch_, this));

  pointerDivider_ = divider(this);
  content()->addWidget(pointerDivider_);
  pointerPicker_ = new Picker<JXProtocol::PointerMode>(this);
  pointerPicker_->setAccessibleName(qt(texts.pointer.title));
  // The options have to be in place before the binding calls select(), which shows no choice at
  // all for a value that is not among them.
  pointerPicker_->setOptions(cards::pointerModeOptions());
  pointerPicker_->onChoose([&control](JXProtocol::PointerMode mode) { control.setPointerMode(mode); });
  pointerRow_ = new SettingRow(qt(texts.pointer.title), rowDetail(texts.pointer), std::nullopt, pointerPicker_, this);
  content()->addWidget(pointerRow_);

  permissionDivider_ = divider(this);
  content()->addWidget(permissionDivider_);
  permissionRow_ =
      new SettingRow(qt(texts.unavailable.title), rowDetail(texts.unavailable), std::nullopt, nullptr, this);
  content()->addWidget(permissionRow_);

  codeDivider_ = divider(this);
  content()->addWidget(codeDivider_);
  // The explanation and the code row share one parent, so a single visibility flag hides both
  // together with the spacing between them.
  codeBlock_ = new QWidget(this);
  auto* block = new QVBoxLayout(codeBlock_);
  block->setContentsMargins(0, 0, 0, 0);
  block->setSpacing(10);
  auto* explanation = wrappingLabel(qt(texts.codeExplanation), TextStyle::callout, codeBlock_);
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
    // Selecting from the model does not call the picker's handler: the handler hangs on
    // QComboBox::activated, which Qt emits for a user's choice and not for setCurrentIndex(). The
    // value read from the server is therefore not written back to it.
    pointerPicker_->select(view.pointerMode);
    permissionDivider_->setVisible(view.permissionShown);
    permissionRow_->setVisible(view.permissionShown);
    codeDivider_->setVisible(view.codeShown);
    codeBlock_->setVisible(view.codeShown);
  });
}

// A static member, so the button's handler can call it with the server alone and without holding
// the card. The card is not updated here; its binding shows the resulting folder.
void ReceiveFilesCard::useDownloads(ServerController& server) {
  // Forgets the stored choice, the chosen folder and any error about choosing one.
  server.receiveFolder().clearChoice();
}

ReceiveFilesCard::ReceiveFilesCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  startCard(this);
  const auto& texts = cards::kReceiveFilesTexts;
  auto& folder = server.receiveFolder();
  switch_ = new Switch(qt(texts.receive.title), this);
  switch_->onSwitch([&server](bool on) { server.setReceivesFiles(on); });
  content()->addWidget(
      new SettingRow(qt(texts.receive.title), rowDetail(texts.receive), "arrow.down.doc", switch_, this));

  folderDivider_ = divider(this);
  content()->addWidget(folderDivider_);
  useDownloads_ = textButton(qt(texts.useDownloads), this);
  connect(useDownloads_, &QPushButton::clicked, this, [&server] { useDownloads(server); });
  choose_ = textButton(qt(texts.choose), this);
  connect(choose_, &QPushButton::clicked, this, [&folder] { folder.chooseFolder(); });
  // Both buttons share the row's trailing side. When the binding hides the first one, the layout
  // closes the space and only the choose button remains.
  saveToRow_ = new SettingRow(qt(texts.saveTo.title), rowDetail(texts.saveTo, true), std::nullopt,
                              buttonRow({useDownloads_, choose_}, this), this);
  content()->addWidget(saveToRow_);
  chooseError_ = wrappingLabel(QString(), TextStyle::callout, this);
  setTextColor(chooseError_, readableOn(colors::red, controlBackgroundColor(this)));
  content()->addWidget(chooseError_);

  accessDivider_ = divider(this);
  content()->addWidget(accessDivider_);
  auto* allow = textButton(qt(texts.access.title), this);
  connect(allow, &QPushButton::clicked, this, [&folder] { folder.recheckAccessEntry(); });
  accessRow_ = new SettingRow(qt(texts.access.title), rowDetail(texts.access), std::nullopt, allow, this);
  content()->addWidget(accessRow_);

  deniedDivider_ = divider(this);
  content()->addWidget(deniedDivider_);
  // This row has no control and no text of its own; the binding supplies its title and detail.
  deniedRow_ = new SettingRow(QString(), QString(), std::nullopt, nullptr, this);
  content()->addWidget(deniedRow_);

  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::receiveFilesView(cards::readReceiveFiles(server));
    switch_->setOn(view.on);
    folderDivider_->setVisible(view.folderShown);
    // The row's detail and tooltip are written even while it is hidden, so it already has current
    // texts when it appears.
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
    // Leaving the application also changes its state, so only the change to active triggers a
    // refresh. With the card as the connection's context, Qt drops the connection when the card is
    // destroyed.
    if (state == Qt::ApplicationActive) folder.refresh();
  });
}

ClipboardCard::ClipboardCard(ServerController& server, MainActor& mainActor, QWidget* parent) : Card(18, parent) {
  startCard(this);
  const auto& texts = cards::kClipboardTexts;
  switch_ = new Switch(qt(texts.sync.title), this);
  switch_->onSwitch([&server](bool on) { server.setSyncsClipboard(on); });
  content()->addWidget(new SettingRow(qt(texts.sync.title), rowDetail(texts.sync), "doc.on.clipboard", switch_, this));
  accessDivider_ = divider(this);
  content()->addWidget(accessDivider_);
  accessButton_ = textButton(qt(texts.allowAccess), this);
  connect(accessButton_, &QPushButton::clicked, this, [&server] {
    // The clipboard object may be absent, so it is fetched and tested at each click and not
    // captured once in the constructor, as the receive folder is. Without it the click does
    // nothing.
    if (server.clipboard()) server.clipboard()->requestAccess();
  });
  accessRow_ = new SettingRow(QString(), QString(), std::nullopt, accessButton_, this);
  content()->addWidget(accessRow_);

  bindObserved(this, mainActor, [this, &server] {
    const auto view = cards::clipboardView(cards::readClipboard(server));
    switch_->setOn(view.on);
    accessDivider_->setVisible(view.accessShown);
    accessRow_->setVisible(view.accessShown);
    // A hidden row keeps its last title, detail and button state, and they are rewritten when it
    // is shown again. Returning here skips no reads of the server, since the view was already
    // computed above.
    if (!view.accessShown) return;
    accessRow_->titleLabel()->setText(qt(view.accessTitle));
    accessRow_->setDetail(qt(view.accessDetail));
    accessButton_->setVisible(view.accessButtonShown);
  });
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [&server](Qt::ApplicationState state) {
    // The state is tested first, so the clipboard is looked up only on activation, and it is
    // tested for absence before use. A permission changed in the system settings can then show
    // once the user returns.
    if (state == Qt::ApplicationActive && server.clipboard()) server.clipboard()->refreshStatus();
  });
}

}  // namespace jx::ui
