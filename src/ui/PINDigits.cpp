/*
 * Draws a code as a row of boxes and lets mouse and keyboard select a run of them for copying. The
 * selection is two box positions, where it began and where it last reached, both -1 when there is
 * none. Press, drag, double click and the select-all key go through select(), which stores the
 * pair and repaints. The size, the hit test and the painting take their geometry from boxRect(),
 * so a change to the spacing there reaches them together.
 */
#include "ui/PINDigits.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>

#include "ui/Styles.h"

namespace jx::ui {

namespace {

constexpr int kDigitCornerRadius = 8;

QFont digitFont() {
  QFont font = QApplication::font();
  font.setPixelSize(26);
  font.setWeight(QFont::DemiBold);
  return font;
}

}  // namespace

PINDigits::PINDigits(const QString& pin, QWidget* parent) : QWidget(parent), pin_(pin) {
  setFocusPolicy(Qt::ClickFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::IBeamCursor);
  setAccessibleName(QStringLiteral("Pairing code ") + pin_);
}

void PINDigits::setPin(const QString& pin) {
  if (pin_ == pin) return;
  pin_ = pin;
  // The old positions could lie past the end of a shorter code, so a new code starts unselected.
  // An equal code has already returned above and keeps the selection.
  anchor_ = end_ = -1;
  setAccessibleName(QStringLiteral("Pairing code ") + pin_);
  // The width depends on the number of characters, so the layout has to ask for sizeHint() again.
  updateGeometry();
  update();
}

QRect PINDigits::boxRect(int position) const {
  int x = position * (kBoxWidth + kSpacing);
  // Position 2 starts at 80 and position 3 at 3 * 40 + 8 = 128.
  if (position >= 3) x += kGroupGap;
  return {x, 0, kBoxWidth, kBoxHeight};
}

QSize PINDigits::sizeHint() const {
  if (pin_.isEmpty()) return {0, kBoxHeight};
  // QRect::right() is the last column inside the box, hence the 1: six digits end at column 241
  // and need a width of 242.
  return {boxRect(static_cast<int>(pin_.size()) - 1).right() + 1, kBoxHeight};
}

QString PINDigits::selectedText() const {
  if (anchor_ < 0 || end_ < 0) return {};
  // A drag may run backwards: anchor 4 and end 2 give first 2, last 4 and the three characters
  // from position 2.
  const int first = std::min(anchor_, end_);
  const int last = std::max(anchor_, end_);
  return pin_.mid(first, last - first + 1);
}

void PINDigits::copy() const {
  const QString text = selectedText();
  QApplication::clipboard()->setText(text.isEmpty() ? pin_ : text);
}

int PINDigits::positionAt(int x) const {
  // A gap belongs to the box after it: x = 36 lies beyond box 0, which ends at 33, and yields 1.
  // An empty code yields -1, so callers check for that first.
  for (int position = 0; position < pin_.size(); ++position)
    if (x <= boxRect(position).right()) return position;
  return static_cast<int>(pin_.size()) - 1;
}

void PINDigits::select(int anchor, int end) {
  anchor_ = anchor;
  end_ = end;
  update();
}

void PINDigits::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setFont(digitFont());
  const QString selected = selectedText();
  const int first = std::min(anchor_, end_);
  for (int position = 0; position < pin_.size(); ++position) {
    const QRectF box = boxRect(position);
    // Without a selection `first` is -1, so the empty text has to rule out a match.
    const bool isSelected = !selected.isEmpty() && position >= first && position < first + selected.size();
    QPainterPath path;
    path.addRoundedRect(box, kDigitCornerRadius, kDigitCornerRadius);
    painter.fillPath(path, isSelected ? withAlpha(tintColor(this), 0.35) : withAlpha(tintColor(this), 0.12));
    painter.setPen(primaryColor(this));
    painter.drawText(box, Qt::AlignCenter, pin_.mid(position, 1));
  }
}

void PINDigits::mousePressEvent(QMouseEvent* event) {
  // Other buttons leave the selection alone, so a right click can still copy it from the menu.
  if (event->button() != Qt::LeftButton || pin_.isEmpty()) return QWidget::mousePressEvent(event);
  const int position = positionAt(event->position().toPoint().x());
  select(position, position);
}

void PINDigits::mouseMoveEvent(QMouseEvent* event) {
  // If the code changes during a drag, the anchor is -1 again and further movement selects nothing
  // until the next press.
  if (!(event->buttons() & Qt::LeftButton) || anchor_ < 0) return QWidget::mouseMoveEvent(event);
  select(anchor_, positionAt(event->position().toPoint().x()));
}

void PINDigits::mouseDoubleClickEvent(QMouseEvent* event) {
  if (pin_.isEmpty()) return QWidget::mouseDoubleClickEvent(event);
  select(0, static_cast<int>(pin_.size()) - 1);
}

void PINDigits::keyPressEvent(QKeyEvent* event) {
  if (event->matches(QKeySequence::Copy)) return copy();
  if (event->matches(QKeySequence::SelectAll) && !pin_.isEmpty()) return select(0, static_cast<int>(pin_.size()) - 1);
  QWidget::keyPressEvent(event);
}

void PINDigits::contextMenuEvent(QContextMenuEvent* event) {
  QMenu menu(this);
  connect(menu.addAction(QStringLiteral("Copy")), &QAction::triggered, this, [this] { copy(); });
  menu.exec(event->globalPos());
}

}  // namespace jx::ui
