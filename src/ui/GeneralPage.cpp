/*
 * Builds a scrolling page of three cards and keeps its rows in step with the shared models. The
 * constructor reads the screen-recording permission, then adds the cards. The login, local-network
 * and remote-control parts are redrawn through bindObserved, while screen recording is kept in
 * permitted_ and drawn again by refresh(). The permission rows share their helpers: rowControl
 * makes the trailing side, addButton appends to it, and showPermission writes a view into it. The
 * models are held by reference and captured by the callbacks, so they must outlive the page.
 */
#include "ui/GeneralPage.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "capture/CaptureController.h"
#include "core/Resources.h"
#include "sharing/ServerController.h"
#include "shell/LocalNetworkCheck.h"
#include "shell/LoginItem.h"
#include "shell/PermissionRows.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/ObservedBinding.h"
#include "ui/StatusDot.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

using Dot = StatusDot::State;

// A permission row's trailing side: its dot, then what the state offers.
QWidget* rowControl(StatusDot*& dot, QLabel*& state, QWidget* parent) {
  // Both pointers are written through the references, so a caller passes its own members and may
  // call showPermission only after this has run.
  auto* control = new QWidget(parent);
  auto* row = new QHBoxLayout(control);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  dot = new StatusDot(Dot::off, control);
  row->addWidget(dot);
  state = textLabel(QString(), TextStyle::body, control);
  setTextColor(state, secondaryColor(control));
  row->addWidget(state);
  return control;
}

// Needs a control that already has a layout, as rowControl gives it. The button goes to the end,
// after the dot, the word and earlier buttons.
QPushButton* addButton(QWidget* control, const QString& title) {
  auto* button = textButton(title, control);
  control->layout()->addWidget(button);
  return button;
}

// There is no default case, so a compiler can warn when a new mark is left out. A value outside
// the enumerators ends as off too.
Dot dotState(PermissionMark mark) {
  switch (mark) {
    case PermissionMark::on:
      return Dot::on;
    case PermissionMark::attention:
      return Dot::attention;
    case PermissionMark::off:
      break;
  }
  return Dot::off;
}

// A row as its view says: the explanation, the mark, and the word beside it (hidden when there is none).
void showPermission(SettingRow* row, StatusDot* dot, QLabel* state, const PermissionRowView& view) {
  row->setDetail(qt(view.detail));
  dot->setState(dotState(view.mark));
  state->setText(qt(view.state));
  // A hidden label gives up its width and its spacing of 10, so a button after it moves up to the
  // dot.
  state->setVisible(!view.state.empty());
}

}  // namespace

// permitted_ has to be set before the cards are made, because addScreenRecordingRow shows it at
// once.
GeneralPage::GeneralPage(WindowModels& models, QWidget* parent)
    : ScrollingPage(QStringLiteral("Startup and Permissions"), parent),
      models_(models),
      permitted_(models.captureAccess.preflight()) {
  addPart(loginCard(page()));
  addPart(permissionsCard(page()));
  addPart(aboutCard(page()));
  // The user may have changed a permission or the login item in another program, so both are read
  // on the way back. With this page as context, the connection ends when the page does.
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive) refresh();
  });
}

// The base destructor can't reach this class's hideEvent any more, so the probe is stopped here in
// case the page goes while it is showing. After an ordinary hide this is a second stop.
GeneralPage::~GeneralPage() {
  models_.localNetworkCheck.stop();
}

QWidget* GeneralPage::loginCard(QWidget* parent) {
  auto* card = new Card(18, parent);
  card->content()->setSpacing(12);
  loginSwitch_ = new Switch(QStringLiteral("Open at Login"), card);
  card->content()->addWidget(
      new SettingRow(QStringLiteral("Open at Login"),
                     QStringLiteral("Starts in the tray when you log in and restores your saved virtual displays."),
                     "power", loginSwitch_, card));
  auto& loginItem = models_.loginItem;
  // Captures the login item itself, not the page.
  loginSwitch_->onSwitch([&loginItem](bool on) { loginItem.setEnabled(on); });
  // Nothing here asks for approval, so there are no Login Items settings to open.
  loginErrorRow_ = new QWidget(card);
  auto* errorRow = new QHBoxLayout(loginErrorRow_);
  errorRow->setContentsMargins(0, 0, 0, 0);
  errorRow->setSpacing(6);
  auto* symbol = new QLabel(loginErrorRow_);
  // The symbol is as tall as a line of body text, so with the top alignment it stays beside the
  // first line when the error wraps.
  const int size = QFontMetrics(textFont(TextStyle::body)).height();
  symbol->setPixmap(symbolPixmap("exclamationmark.triangle.fill", size, colors::orange, devicePixelRatioF()));
  errorRow->addWidget(symbol, 0, Qt::AlignTop);
  loginError_ = wrappingLabel(QString(), TextStyle::body, loginErrorRow_);
  // Orange as dark as it must be to read on the card.
  setTextColor(loginError_, readableOn(colors::orange, controlBackgroundColor(card)));
  errorRow->addWidget(loginError_, 1);
  card->content()->addWidget(loginErrorRow_);
  // Bound last, since the callback uses the switch, the error text and the error row. The switch
  // is set from the status the login item reports, not from what was clicked.
  bindObserved(card, models_.mainActor, [this, &loginItem] {
    loginSwitch_->setOn(loginItem.status() == LoginItem::Status::enabled);
    const auto& error = loginItem.lastError();
    loginError_->setText(error ? QString::fromStdString(*error) : QString());
    loginErrorRow_->setVisible(error.has_value());
  });
  return card;
}

QWidget* GeneralPage::permissionsCard(QWidget* parent) {
  auto* card = new Card(18, parent);
  card->content()->setSpacing(16);
  addLocalNetworkRow(card);
  card->content()->addWidget(divider(card));
  addScreenRecordingRow(card);
  card->content()->addWidget(divider(card));
  addRemoteControlRow(card);
  return card;
}

void GeneralPage::addLocalNetworkRow(Card* card) {
  auto* control = rowControl(localNetworkDot_, localNetworkState_, card);
  localNetworkRow_ = new SettingRow(QStringLiteral("Local Network"), QString(), "network", control, card);
  card->content()->addWidget(localNetworkRow_);
  auto& check = models_.localNetworkCheck;
  auto& server = models_.server;
  bindObserved(localNetworkRow_, models_.mainActor, [this, &check, &server] {
    // The jx:: is needed: inside the class, localNetworkRow names the getter, which hides the free
    // function that makes the view. The other two rows do the same.
    showPermission(localNetworkRow_, localNetworkDot_, localNetworkState_,
                   jx::localNetworkRow(check.result(), check.isChecking(), localNetworkContext(server)));
  });
}

void GeneralPage::addScreenRecordingRow(Card* card) {
  auto* control = rowControl(screenRecordingDot_, screenRecordingState_, card);
  // Without settings to open, the button stays null, which showScreenRecording checks for.
  if (canOpenScreenRecordingSettings()) {
    screenRecordingSettings_ = addButton(control, QStringLiteral("Open Settings"));
    makeProminent(screenRecordingSettings_);
    connect(screenRecordingSettings_, &QPushButton::clicked, this, [] { openScreenRecordingSettings(); });
  }
  screenRecordingRow_ = new SettingRow(QStringLiteral("Screen Recording"), QString(), "record.circle", control, card);
  card->content()->addWidget(screenRecordingRow_);
  // No binding draws this row, so it gets its first state here, once the row, the dot and the
  // label exist.
  showScreenRecording();
}

void GeneralPage::addRemoteControlRow(Card* card) {
  auto& control = models_.server.control();
  auto* trailing = rowControl(remoteControlDot_, remoteControlState_, card);
  // Decided once, while the page is built. If the permission is there already, neither button is
  // made and reopenButton() returns null.
  if (!control.hasPermission()) {
    if (RemoteControl::canOpenAccessibilitySettings()) {
      connect(addButton(trailing, QStringLiteral("Open Settings")), &QPushButton::clicked, this,
              [&control] { control.openAccessibilitySettings(); });
    }
    reopenButton_ = addButton(trailing, QStringLiteral("Quit & Reopen"));
    connect(reopenButton_, &QPushButton::clicked, this, [&control] { control.relaunchApp(); });
  }
  remoteControlRow_ =
      new SettingRow(QStringLiteral("Remote Control"), QString(), "cursorarrow.click.2", trailing, card);
  card->content()->addWidget(remoteControlRow_);
  bindObserved(remoteControlRow_, models_.mainActor, [this, &control] {
    showPermission(remoteControlRow_, remoteControlDot_, remoteControlState_,
                   jx::remoteControlRow(control.hasPermission(), control.allowsControl()));
  });
}

QWidget* GeneralPage::aboutCard(QWidget* parent) {
  auto* card = new Card(18, parent);
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  auto* icon = new QLabel(card);
  const QIcon appIcon(QString::fromStdString((defaultResourcesFolder() / "vellumar-redozo.svg").string()));
  // The size is in logical pixels: at a device ratio of 2 the icon is asked for at 128 by 128
  // pixels and still fills the 64 by 64 label.
  icon->setPixmap(appIcon.pixmap(QSize(64, 64), devicePixelRatioF()));
  icon->setFixedSize(64, 64);
  row->addWidget(icon);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(3);
  // This stretch and the equal one after the text keep the lines vertically centred beside the
  // icon.
  lines->addStretch(1);
  auto* name = textLabel(QStringLiteral("Vellumar Redozo"), TextStyle::title2, card);
  setTextStyle(name, TextStyle::title2, QFont::Bold);
  lines->addWidget(name);
  // With the version "2.3" and the empty build passed here, the sentence ends in "Version 2.3."
  aboutText_ = wrappingLabel(QStringLiteral("Virtual displays for this computer, streamed to any screen. Version ") +
                                 versionText(QCoreApplication::applicationVersion(), QString()) + QStringLiteral("."),
                             TextStyle::body, card);
  setTextColor(aboutText_, secondaryColor(card));
  lines->addWidget(aboutText_);
  lines->addStretch(1);
  row->addLayout(lines, 1);
  quitButton_ = textButton(QStringLiteral("Quit Vellumar Redozo"), card);
  makeDestructive(quitButton_);
  // models_.quit is read at the click, so a function put there after the page was built is the one
  // that runs.
  connect(quitButton_, &QPushButton::clicked, this, [this] { quit(models_.quit); });
  row->addWidget(quitButton_);
  card->content()->addLayout(row);
  return card;
}

void GeneralPage::showScreenRecording() {
  showPermission(screenRecordingRow_, screenRecordingDot_, screenRecordingState_, jx::screenRecordingRow(permitted_));
  if (screenRecordingSettings_) screenRecordingSettings_->setVisible(!permitted_);
}

// Only the screen-recording row is drawn directly; the login card is left to the binding made in
// loginCard.
void GeneralPage::refresh() {
  permitted_ = models_.captureAccess.preflight();
  showScreenRecording();
  models_.loginItem.refresh();
}

QString GeneralPage::versionText(const QString& shortVersion, const QString& build) {
  QString text = shortVersion.isEmpty() ? QStringLiteral("1.0") : shortVersion;
  if (!build.isEmpty()) text += QStringLiteral(" (") + build + QStringLiteral(")");
  return text;
}

// Closes modal windows from the innermost outwards: with two stacked, two rounds close them and
// the third finds none. A dialog that refuses to close ends the loop, which would otherwise ask it
// for ever, but the quit function is still called. An empty function is skipped.
void GeneralPage::quit(const std::function<void()>& quitApplication) {
  while (auto* dialog = QApplication::activeModalWidget()) {
    if (!dialog->close()) break;
  }
  if (quitApplication) quitApplication();
}

void GeneralPage::showEvent(QShowEvent* event) {
  ScrollingPage::showEvent(event);
  models_.localNetworkCheck.start();
}

void GeneralPage::hideEvent(QHideEvent* event) {
  ScrollingPage::hideEvent(event);
  models_.localNetworkCheck.stop();
}

}  // namespace jx::ui
