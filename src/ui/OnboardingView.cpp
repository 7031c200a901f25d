/*
 * Draws the setup pages from the state of the Onboarding model. The binding in OnboardingView's
 * constructor gathers the page, the asked flag and the closing note into a Shown, and showPage
 * rebuilds the page when that differs from the last one. contentOf turns a page into a
 * StepContent, plain data with button actions, and buildPage lays it out, so wording and widgets
 * stay apart. Buttons call the model, not the view; the next page then comes through the binding.
 * The all-set page also starts a screen-access check, which is cancelled when another page
 * replaces it or the view is destroyed.
 */
#include "ui/OnboardingView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "capture/CaptureController.h"
#include "core/Log.h"
#include "remote/RemoteControl.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/ObservedBinding.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

using Step = Onboarding::Step;

constexpr int kDotSize = 7;
constexpr int kDotSpacing = 7;
// The order gives each step its dot: remoteControl is third, so its page reads "Step 3 of 3".
constexpr std::array<Step, 3> kPermissionSteps{Step::localNetwork, Step::screenRecording, Step::remoteControl};

// The actions made below capture the Onboarding by reference, so it must outlive the page whose
// buttons hold them.
struct Button {
  QString title;
  std::function<void()> action;
};

// What one page shows.
struct StepContent {
  // Unset on the closing pages, which then show no dots.
  std::optional<Step> progress;
  std::string systemImage;
  QString title;
  QString text;
  // Shown only together with detail; buildPage ignores it on its own.
  std::optional<QString> detailTitle;
  std::optional<QString> detail;
  std::optional<QString> note;
  // Leading to trailing; the last one is the primary action, taken by the Return key too.
  std::vector<Button> buttons;
};

// A row of the arrow symbol and the text, on a rounded background of the accent at 10 percent.
class OnboardingNote final : public QFrame {
 public:
  // The parent is asked for its pixel ratio, so it must not be null.
  OnboardingNote(const QString& text, QWidget* parent) : QFrame(parent) {
    setObjectName("note");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    auto* label = wrappingLabel(text, TextStyle::body, this);
    auto* symbol = new QLabel(this);
    // As tall as one line of the label's text. With the top alignment below, the symbol stays
    // beside the first line when the text wraps.
    const int size = QFontMetrics(label->font()).height();
    symbol->setPixmap(symbolPixmap("arrow.right.circle.fill", size, tintColor(parent), parent->devicePixelRatioF()));
    row->addWidget(symbol, 0, Qt::AlignTop);
    row->addWidget(label, 1);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 10, 10);
    painter.fillPath(path, withAlpha(tintColor(this), 0.10));
  }
};

QLabel* centredLabel(const QString& text, TextStyle style, const char* name, QWidget* parent) {
  auto* label = wrappingLabel(text, style, parent);
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  label->setObjectName(name);
  return label;
}

// Builds a new widget tree for one page. The page belongs to the parent and the rest hangs below
// the page, so deleting the page takes its labels, buttons and shortcuts along.
QWidget* buildPage(const StepContent& content, QWidget* parent) {
  auto* page = new QWidget(parent);
  auto* stack = new QVBoxLayout(page);
  stack->setContentsMargins(24, 24, 24, 24);
  stack->setSpacing(0);

  auto* column = new QWidget(page);
  column->setMaximumWidth(440);
  column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  auto* lines = new QVBoxLayout(column);
  lines->setContentsMargins(0, 12, 0, 0);
  lines->setSpacing(14);
  lines->addWidget(new OnboardingIcon(content.systemImage, column), 0, Qt::AlignHCenter);
  auto* title = centredLabel(content.title, TextStyle::title, "title", column);
  setTextStyle(title, TextStyle::title, QFont::Bold);
  lines->addWidget(title);
  auto* text = centredLabel(content.text, TextStyle::title3, "text", column);
  setTextColor(text, secondaryColor(column));
  lines->addWidget(text);
  if (content.detail) {
    auto* detail = new QVBoxLayout;
    detail->setSpacing(4);
    if (content.detailTitle)
      detail->addWidget(centredLabel(*content.detailTitle, TextStyle::headline, "detailTitle", column));
    auto* detailText = centredLabel(*content.detail, TextStyle::body, "detail", column);
    setTextColor(detailText, secondaryColor(column));
    detail->addWidget(detailText);
    lines->addLayout(detail);
  }
  if (content.note) lines->addWidget(new OnboardingNote(*content.note, column));
  // Centred at up to 440 wide; an aligned widget would keep its preferred width and cut wrapped lines.
  auto* centred = new QHBoxLayout;
  // The side stretches are 0 against the column's 1, so the column takes the width first, up to
  // its maximum, and the sides share what is left. In a page 560 wide the margins leave 512; the
  // column gets 440 and each side 36.
  centred->addStretch(0);
  centred->addWidget(column, 1);
  centred->addStretch(0);
  stack->addLayout(centred);
  // The stretch keeps the buttons at the bottom however short the text is; the fixed 12 after it
  // is the gap that remains when a long text has used up the stretch.
  stack->addStretch(1);
  stack->addSpacing(12);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(10);
  if (content.progress) {
    auto* progress = new OnboardingProgress(*content.progress, page);
    progress->setObjectName("progress");
    actions->addWidget(progress);
  }
  // Added with or without the dots, so the buttons stay at the trailing edge on the closing pages
  // too.
  actions->addStretch(1);
  QPushButton* primary = nullptr;
  for (const auto& button : content.buttons) {
    // Must be a direct child of the page, because OnboardingView::buttons looks no deeper than the
    // page's own children.
    auto* made = textButton(button.title, page);
    made->setObjectName(button.title);
    made->setMinimumHeight(28);
    // Keeps a focused button from becoming the default in the primary one's place when the view
    // sits in a dialog.
    made->setAutoDefault(false);
    // With the page as the context object, the connection ends when the page is deleted.
    QObject::connect(made, &QPushButton::clicked, page, button.action);
    actions->addWidget(made);
    // Overwritten on each turn, so the last button remains. Without any buttons it stays null, and
    // no shortcut is made.
    primary = made;
  }
  if (primary) {
    makeProminent(primary);
    primary->setDefault(true);
    // Qt treats Return and the keypad's Enter as two keys. A default button answers them only
    // inside a QDialog, so the shortcuts make them work in any window; click() does nothing while
    // the button is disabled.
    for (auto key : {Qt::Key_Return, Qt::Key_Enter}) {
      auto* shortcut = new QShortcut(QKeySequence(key), page);
      QObject::connect(shortcut, &QShortcut::activated, primary, &QPushButton::click);
    }
  }
  stack->addLayout(actions);
  return page;
}

// Takes no asked flag, unlike the next two, as this page reads the same before and after the
// request.
StepContent localNetworkContent(Onboarding& onboarding) {
  auto continuePressed = [&onboarding] { onboarding.continuePressed(); };
  StepContent content{
      .progress = Step::localNetwork,
      .systemImage = "network",
      .title = QStringLiteral("Welcome to Vellumar Redozo"),
      .text = QStringLiteral(
          "Let's set up the permissions needed to share this computer's displays with your other devices."),
      .detailTitle = QStringLiteral("Allow Local Network Access"),
      .detail =
          QStringLiteral("Local Network access lets devices on the same network find and connect to this computer."),
      .buttons = {{QStringLiteral("Continue"), continuePressed}}};
  return content;
}

StepContent screenRecordingContent(bool asked, Onboarding& onboarding) {
  auto continuePressed = [&onboarding] { onboarding.continuePressed(); };
  auto openSettings = [&onboarding] { onboarding.openSettings(); };
  StepContent content{.progress = Step::screenRecording,
                      .systemImage = "record.circle",
                      .title = QStringLiteral("Allow Screen Recording"),
                      .text = QStringLiteral(
                          "This permission lets Vellumar Redozo share what's on your screens with your other devices."),
                      .detail = QStringLiteral("Vellumar Redozo shares only the screen image, never sound.")};
  if (asked) {
    content.note =
        QStringLiteral("Once Screen Recording is allowed, quit and reopen Vellumar Redozo to apply the permission.");
    // Goes in ahead of Continue, which has to stay last to remain the primary action.
    if (canOpenScreenRecordingSettings()) content.buttons.push_back({QStringLiteral("Open Settings"), openSettings});
  }
  content.buttons.push_back({QStringLiteral("Continue"), continuePressed});
  return content;
}

// Before the request the page offers a choice, to decline or to turn control on; after it,
// Continue takes the place of both, with a note above.
StepContent remoteControlContent(bool asked, Onboarding& onboarding) {
  auto continuePressed = [&onboarding] { onboarding.continuePressed(); };
  auto openSettings = [&onboarding] { onboarding.openSettings(); };
  StepContent content{
      .progress = Step::remoteControl,
      .systemImage = "cursorarrow.click.2",
      .title = QStringLiteral("Turn On Remote Control?"),
      .text = QStringLiteral("Let paired devices click, drag, scroll, and type on this computer."),
      .detail = QStringLiteral("This is optional. You can turn it on or off later in Display Sharing.")};
  if (asked) {
    // Input goes through the X server's XTEST extension, which no setting turns on.
    content.note = QStringLiteral(
        "Remote Control needs the XTEST extension of this computer's X server. Click Continue when it's "
        "available, or to go on without Remote Control.");
    if (RemoteControl::canOpenAccessibilitySettings())
      content.buttons.push_back({QStringLiteral("Open Settings"), openSettings});
    content.buttons.push_back({QStringLiteral("Continue"), continuePressed});
  } else {
    // The order decides what the Return key does: the button that turns control on comes last. Not
    // Now calls declineControl, so the model can tell a refusal from a plain Continue.
    content.buttons.push_back({QStringLiteral("Not Now"), [&onboarding] { onboarding.declineControl(); }});
    content.buttons.push_back({QStringLiteral("Turn On Remote Control"), continuePressed});
  }
  return content;
}

StepContent contentOf(OnboardingView::Page page, Onboarding& onboarding,
                      const std::optional<std::string>& localNetworkProblem) {
  const bool asked = onboarding.asked();
  auto continuePressed = [&onboarding] { onboarding.continuePressed(); };
  auto openSettings = [&onboarding] { onboarding.openSettings(); };
  // The closing pages say what the local-network probe found wrong, if anything.
  std::optional<QString> closingNote;
  // Left unset when there is no problem, and buildPage then adds no note at all.
  if (localNetworkProblem) closingNote = QString::fromStdString(*localNetworkProblem);
  switch (page) {
    case OnboardingView::Page::localNetwork:
      return localNetworkContent(onboarding);
    case OnboardingView::Page::screenRecording:
      return screenRecordingContent(asked, onboarding);
    case OnboardingView::Page::remoteControl:
      return remoteControlContent(asked, onboarding);
    case OnboardingView::Page::reopen:
      return {.systemImage = "arrow.clockwise",
              .title = QStringLiteral("Reopen to Finish Setup"),
              .text = QStringLiteral("Quit and reopen Vellumar Redozo to apply the permissions you've allowed."),
              .note = closingNote,
              .buttons = {{QStringLiteral("Quit & Reopen"), continuePressed}}};
    case OnboardingView::Page::allSet:
      return {.systemImage = "checkmark",
              .title = QStringLiteral("You're All Set"),
              .text = QStringLiteral("Connect your devices to the same network. Open Vellumar on your iPhone, iPad, or "
                                     "Mac, then select this computer."),
              .note = closingNote,
              .buttons = {{QStringLiteral("Get Started"), continuePressed}}};
    // Not Now stands first, so Open Settings is the primary action where it can be offered. Where
    // it can't, Not Now is the only button and takes the Return key.
    case OnboardingView::Page::screenRecordingNeeded: {
      StepContent content{.systemImage = "record.circle",
                          .title = QStringLiteral("Screen Recording Permission Needed"),
                          .text = QStringLiteral("Allow screen recording so Vellumar Redozo can share your displays."),
                          .note = closingNote,
                          .buttons = {{QStringLiteral("Not Now"), continuePressed}}};
      if (canOpenScreenRecordingSettings()) content.buttons.push_back({QStringLiteral("Open Settings"), openSettings});
      return content;
    }
  }
  // A value with no case above gives an empty page without buttons. The switch has no default,
  // which lets a compiler warn about an enumerator that was left out.
  return {};
}

}  // namespace

// Finds the step's place, counted from 1: screenRecording has index 1, so it gives 2 and the
// accessible name "Step 2 of 3". A step that is not in the list keeps position 1.
OnboardingProgress::OnboardingProgress(Step current, QWidget* parent) : QWidget(parent), position_(1) {
  for (std::size_t index = 0; index < kPermissionSteps.size(); ++index)
    if (kPermissionSteps[index] == current) position_ = static_cast<int>(index) + 1;
  setAccessibleName(QStringLiteral("Step %1 of %2").arg(position_).arg(kPermissionSteps.size()));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Three dots and the two gaps between them: 3 * 7 + 2 * 7 = 35 wide and 7 high. The fixed size
// policy makes a layout keep to this.
QSize OnboardingProgress::sizeHint() const {
  const int count = static_cast<int>(kPermissionSteps.size());
  return {count * kDotSize + (count - 1) * kDotSpacing, kDotSize};
}

void OnboardingProgress::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  const int top = (height() - kDotSize) / 2;
  for (int index = 0; index < static_cast<int>(kPermissionSteps.size()); ++index) {
    // position_ counts from 1 and index from 0. Just the current dot is tinted; steps already done
    // look like those to come.
    painter.setBrush(index + 1 == position_ ? tintColor(this) : quaternaryColor(this));
    painter.drawEllipse(QRectF(index * (kDotSize + kDotSpacing), top, kDotSize, kDotSize));
  }
}

OnboardingIcon::OnboardingIcon(std::string systemImage, QWidget* parent)
    : QWidget(parent), systemImage_(std::move(systemImage)) {
  setFixedSize(56, 56);
}

void OnboardingIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
  gradient.setColorAt(0, tintColor(this));
  gradient.setColorAt(1, colors::cyan);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), 14, 14);
  painter.fillPath(path, gradient);
  // Half the tile's 56, which leaves 14 on each side.
  constexpr int kSymbolSize = 28;
  painter.drawPixmap((width() - kSymbolSize) / 2, (height() - kSymbolSize) / 2,
                     symbolPixmap(systemImage_, kSymbolSize, Qt::white, devicePixelRatioF()));
}

OnboardingView::OnboardingView(Onboarding& onboarding, MainActor& mainActor, QWidget* parent,
                               std::function<std::optional<std::string>()> localNetworkProblem)
    : QWidget(parent),
      onboarding_(onboarding),
      mainActor_(mainActor),
      localNetworkProblem_(std::move(localNetworkProblem)) {
  setFixedSize(kWidth, kHeight);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The first run happens inside this call, so the first page is in place when the constructor
  // returns. The layout must exist by then, as showPage adds the page to it.
  bindObserved(this, mainActor_, [this] {
    // The step and the flag are read here, within the tracked call, because only values read
    // during a run can bring about the next one.
    Shown next{pageFor(onboarding_), onboarding_.asked(), std::nullopt};
    // Only the closing pages show it, so only they follow it.
    if (next.page == Page::reopen || next.page == Page::allSet || next.page == Page::screenRecordingNeeded)
      next.localNetworkProblem = localNetworkProblem_ ? localNetworkProblem_() : std::nullopt;
    // A change that leads to the same content ends here, so the page and its keyboard focus are
    // left alone.
    if (shown_ == next) return;
    shown_ = next;
    showPage(next);
  });
}

// The check runs on the main actor and not as a child of the view, so it would go on after the
// view is gone unless it is cancelled here.
OnboardingView::~OnboardingView() {
  stopConfirmingScreenAccess();
}

OnboardingView::Page OnboardingView::pageFor(const Onboarding& onboarding) {
  // No step at all counts as finished, so both lead to the closing pages below the switch.
  switch (onboarding.step().value_or(Step::finished)) {
    case Step::localNetwork:
      return Page::localNetwork;
    case Step::screenRecording:
      return Page::screenRecording;
    case Step::remoteControl:
      return Page::remoteControl;
    case Step::finished:
      break;
  }
  // Comes before the access check: once either permission has been asked for, the page is reopen,
  // whatever that check would say.
  if (onboarding.askedScreenRecording() || onboarding.askedControl()) return Page::reopen;
  // The callable may be empty, so it is tested before the call. An empty one counts as not granted
  // and leads to screenRecordingNeeded.
  const auto& granted = onboarding.system().hasScreenRecording;
  return granted && granted() ? Page::allSet : Page::screenRecordingNeeded;
}

void OnboardingView::showPage(const Shown& shown) {
  // Worked out before page_ and current_ are overwritten. The test of current_ comes first, as
  // there is no earlier page to compare with on the first call.
  const bool samePage = current_ && page_ == shown.page;
  if (!samePage) stopConfirmingScreenAccess();
  page_ = shown.page;
  // Deletion waits for the event loop, and hiding the old page until then leaves the layout's
  // whole room to the new one.
  if (current_) {
    current_->hide();
    current_->deleteLater();
  }
  current_ = buildPage(contentOf(shown.page, onboarding_, shown.localNetworkProblem), this);
  layout()->addWidget(current_);
  // A new note on the same page keeps its screen-access task.
  if (shown.page == Page::allSet && !samePage) startConfirmingScreenAccess();
}

std::vector<QPushButton*> OnboardingView::buttons() const {
  std::vector<QPushButton*> found;
  if (!current_) return found;
  // Children in creation order, which is the row's order.
  for (auto* child : current_->children())
    if (auto* button = qobject_cast<QPushButton*>(child)) found.push_back(button);
  return found;
}

// Starts the model's check on the main actor, bound to the slot of a new cancellation signal. The
// completion handler shares ownership of the Confirmation, so the signal lives as long as the
// handler, even after the view has let go of it.
void OnboardingView::startConfirmingScreenAccess() {
  confirming_ = std::make_shared<Confirmation>();
  asio::co_spawn(
      mainActor_.executor(), onboarding_.confirmScreenAccessIfReady(),
      asio::bind_cancellation_slot(confirming_->signal.slot(), [confirmation = confirming_](std::exception_ptr error) {
        // Tells stopConfirmingScreenAccess that there is nothing left to cancel. An error is
        // logged and goes no further, so the page stays as it is.
        confirmation->finished = true;
        if (error) log::logger("ui")->warn("the screen access check failed");
      }));
}

void OnboardingView::stopConfirmingScreenAccess() {
  // Null before the first check and again after a stop, since the move below empties it. The
  // destructor can therefore call this after showPage already has.
  if (!confirming_) return;
  if (!confirming_->finished) confirming_->signal.emit(asio::cancellation_type::terminal);
  // The task takes the cancellation in a later turn of the main actor, which must still find the signal.
  asio::post(mainActor_.executor(), [confirmation = std::move(confirming_)] {});
}

// Fills the ground behind the page, which paints none of its own. The colour is looked up at each
// paint, so a new one shows at the next repaint.
void OnboardingView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), controlBackgroundColor(this));
}

}  // namespace jx::ui
