/*
 * Builds the help page from the groups that helpGroups() returns: one card for each group, and in
 * it one row for each topic. A row pairs a button holding the question with a label holding the
 * answer. A mouse click, a key press or an assistive action ends in the button's clicked signal,
 * which runs the row's toggle(). The open state lives in the button alone, and the chevron, the
 * answer's visibility and the accessible value follow from it.
 */
#include "ui/HelpPage.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/Card.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

// The chevron's fixed width keeps the question in place when the glyph turns. With the row's
// spacing of 8 it makes 20, the left margin of the answer, so question and answer line up.
constexpr int kChevronFrame = 12;

// Gives the button a value that assistive technology can read. The casts to HelpTopicButton hold
// because the constructor takes nothing else.
class HelpTopicAccessible final : public QAccessibleWidget {
 public:
  explicit HelpTopicAccessible(HelpTopicButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
  QString text(QAccessible::Text kind) const override {
    auto* button = static_cast<HelpTopicButton*>(widget());
    if (kind == QAccessible::Value) return button->isOpen() ? QStringLiteral("Open") : QStringLiteral("Closed");
    if (kind == QAccessible::Name) return button->accessibleName();
    return QAccessibleWidget::text(kind);
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& action) override {
    if (action == pressAction()) static_cast<HelpTopicButton*>(widget())->click();
  }
};

// Goes by the object's real type and not by the class name passed in: HelpTopicButton has no
// Q_OBJECT, so its meta-object carries the name of its base. Null leaves the object to Qt's other
// factories.
QAccessibleInterface* helpTopicAccessible(const QString&, QObject* object) {
  if (auto* button = dynamic_cast<HelpTopicButton*>(object)) return new HelpTopicAccessible(button);
  return nullptr;
}

void installAccessibleFactory() {
  // The initialiser of a static local runs once, so the factory is installed with the first button
  // and later ones add nothing.
  static const bool installed = [] {
    QAccessible::installFactory(helpTopicAccessible);
    return true;
  }();
  (void)installed;
}

}  // namespace

HelpTopicButton::HelpTopicButton(const QString& question, QWidget* parent) : QAbstractButton(parent) {
  // Has to come before setAccessibleName, which can make Qt ask for the button's accessible
  // interface.
  installAccessibleFactory();
  setAccessibleName(question);
  // A click doesn't take the focus, so the dotted frame is there for keyboard users.
  setFocusPolicy(Qt::TabFocus);
  setCursor(Qt::PointingHandCursor);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 6, 0, 6);
  row->setSpacing(8);
  auto* label = wrappingLabel(question, TextStyle::body, this);
  setTextStyle(label, TextStyle::body, QFont::Medium);
  chevron_ = new QLabel(this);
  chevron_->setFixedSize(kChevronFrame, QFontMetrics(label->font()).height());
  chevron_->setAlignment(Qt::AlignCenter);
  drawChevron();
  row->addWidget(chevron_, 0, Qt::AlignTop);
  row->addWidget(label, 1);
  // The labels let clicks through to the button, so the whole row takes them.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HelpTopicButton::setOpen(bool open) {
  if (open_ == open) return;
  open_ = open;
  drawChevron();
  QAccessibleValueChangeEvent event(this, open_ ? QStringLiteral("Open") : QStringLiteral("Closed"));
  QAccessible::updateAccessibility(&event);
}

void HelpTopicButton::drawChevron() {
  const int size = QFontMetrics(textFont(TextStyle::caption)).height();
  QPixmap chevron = symbolPixmap("chevron.right", size, secondaryColor(this), devicePixelRatioF());
  // A quarter turn points it down.
  if (open_) chevron = chevron.transformed(QTransform().rotate(90), Qt::SmoothTransformation);
  chevron.setDevicePixelRatio(devicePixelRatioF());
  chevron_->setPixmap(chevron);
}

void HelpTopicButton::paintEvent(QPaintEvent*) {
  if (!hasFocus()) return;
  QPainter painter(this);
  painter.setPen(QPen(withAlpha(tintColor(this), 0.5), 1, Qt::DotLine));
  // A one-pixel pen draws on the far edges as well: in a 100 by 30 button the rectangle must be 99
  // by 29 for its right and bottom lines to stay inside.
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

HelpTopicRow::HelpTopicRow(const HelpTopic& topic, QWidget* parent) : QWidget(parent) {
  auto* stack = new QVBoxLayout(this);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);
  button_ = new HelpTopicButton(QString::fromStdString(topic.question), this);
  stack->addWidget(button_);
  answer_ = wrappingLabel(QString::fromStdString(topic.answer), TextStyle::body, this);
  setTextColor(answer_, secondaryColor(this));
  answer_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  answer_->setContentsMargins(20, 0, 0, 8);
  answer_->setVisible(false);
  stack->addWidget(answer_);
  connect(button_, &QAbstractButton::clicked, this, [this] { toggle(); });
}

void HelpTopicRow::toggle() {
  button_->setOpen(!button_->isOpen());
  answer_->setVisible(button_->isOpen());
}

HelpPage::HelpPage(QWidget* parent) : ScrollingPage(QStringLiteral("Setup, Settings, and Troubleshooting"), parent) {
  for (const auto& group : helpGroups()) {
    auto* card = new Card(18, page());
    card->content()->setSpacing(6);
    auto* heading = new CardTitle(QString::fromStdString(group.title), group.systemImage, std::nullopt, card);
    heading->setContentsMargins(0, 0, 0, 6);
    card->content()->addWidget(heading);
    for (const auto& topic : group.topics) {
      // Comes before the first topic too, to set it off from the heading.
      card->content()->addWidget(divider(card));
      auto* row = new HelpTopicRow(topic, card);
      card->content()->addWidget(row);
      // The card owns the row as its parent; rows_ just points to it.
      rows_.push_back(row);
    }
    addPart(card);
  }
}

}  // namespace jx::ui
