#include "ui/Controls.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include "ui/Styles.h"

namespace jx::ui {

namespace {

constexpr int kSwitchWidth = 30;
constexpr int kSwitchHeight = 17;
constexpr int kSegmentPadding = 12;
constexpr int kHeroPaddingX = 12;
constexpr int kHeroPaddingY = 7;

QPainterPath capsule(const QRectF& rect) {
  QPainterPath path;
  path.addRoundedRect(rect, rect.height() / 2, rect.height() / 2);
  return path;
}

}  // namespace

Switch::Switch(const QString& title, QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setAccessibleName(title);
  setToolTip(title);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::TabFocus);
  connect(this, &QAbstractButton::clicked, this, [this] {
    if (handler_) handler_(!isChecked());
  });
}

QSize Switch::sizeHint() const {
  return {kSwitchWidth, kSwitchHeight};
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(0, 0, kSwitchWidth, kSwitchHeight).translated(0, (height() - kSwitchHeight) / 2.0);
  QColor fill = isChecked() ? tintColor(this) : withAlpha(primaryColor(this), 0.18);
  if (!isEnabled()) fill = withAlpha(fill, 0.5);
  painter.fillPath(capsule(track), fill);
  const qreal knob = kSwitchHeight - 4;
  const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setPen(QPen(withAlpha(Qt::black, 0.15), 0.5));
  painter.setBrush(Qt::white);
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    painter.setPen(QPen(withAlpha(tintColor(this), 0.5), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(capsule(track.adjusted(-1, -1, 1, 1)));
  }
}

SegmentedControl::SegmentedControl(const QStringList& options, QWidget* parent) : QWidget(parent), options_(options) {
  setFont(textFont(TextStyle::body));
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SegmentedControl::setSelected(int index) {
  if (index < -1 || index >= options_.size()) index = -1;
  if (selected_ == index) return;
  selected_ = index;
  update();
}

int SegmentedControl::segmentWidth() const {
  const QFontMetrics metrics(font());
  int widest = 0;
  for (const auto& option : options_) widest = std::max(widest, metrics.horizontalAdvance(option));
  return widest + 2 * kSegmentPadding;
}

QRect SegmentedControl::segmentRect(int index) const {
  return {2 + index * segmentWidth(), 2, segmentWidth(), height() - 4};
}

QSize SegmentedControl::sizeHint() const {
  return {static_cast<int>(options_.size()) * segmentWidth() + 4, QFontMetrics(font()).height() + 10};
}

void SegmentedControl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath frame;
  frame.addRoundedRect(QRectF(rect()), 7, 7);
  painter.fillPath(frame, withAlpha(primaryColor(this), 0.08));
  for (int index = 0; index < options_.size(); ++index) {
    const QRect segment = segmentRect(index);
    if (index == selected_) {
      QPainterPath chosen;
      chosen.addRoundedRect(QRectF(segment), 5, 5);
      painter.fillPath(chosen, controlBackgroundColor(this));
      painter.setPen(QPen(quaternaryColor(this), 1));
      painter.drawPath(chosen);
    } else if (index > 0 && index - 1 != selected_) {
      painter.setPen(QPen(quaternaryColor(this), 1));
      painter.drawLine(segment.topLeft() + QPoint(0, 4), segment.bottomLeft() - QPoint(0, 4));
    }
    painter.setPen(primaryColor(this));
    painter.drawText(segment, Qt::AlignCenter, options_[index]);
  }
}

void SegmentedControl::ask(int index) {
  if (index >= 0 && index < options_.size() && handler_) handler_(index);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event) {
  for (int index = 0; index < options_.size(); ++index)
    if (segmentRect(index).contains(event->position().toPoint())) return ask(index);
}

void SegmentedControl::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Left) return ask(std::max(0, selected_ - 1));
  if (event->key() == Qt::Key_Right) return ask(std::min(static_cast<int>(options_.size()) - 1, selected_ + 1));
  QWidget::keyPressEvent(event);
}

HeroButton::HeroButton(const QString& title, QWidget* parent) : QPushButton(buttonText(title), parent), title_(title) {
  setAccessibleName(title);
  setFont(textFont(TextStyle::callout, QFont::Medium));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

QColor HeroButton::fillColor() const {
  return withAlpha(Qt::white, isDown() ? 0.35 : 0.22);
}

QSize HeroButton::sizeHint() const {
  const QFontMetrics metrics(font());
  return {metrics.horizontalAdvance(title_) + 2 * kHeroPaddingX, metrics.height() + 2 * kHeroPaddingY};
}

void HeroButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.fillPath(capsule(QRectF(rect())), fillColor());
  painter.setPen(palette().color(QPalette::ButtonText));
  painter.drawText(rect(), Qt::AlignCenter, title_);
}

bool HeroButton::hitButton(const QPoint& position) const {
  return capsule(QRectF(rect())).contains(position);
}

QString buttonText(const QString& title) {
  QString text = title;
  return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QPushButton* textButton(const QString& title, QWidget* parent) {
  auto* button = new QPushButton(buttonText(title), parent);
  button->setAccessibleName(title);
  return button;
}

void makeProminent(QPushButton* button) {
  QPalette palette = button->palette();
  palette.setColor(QPalette::Button, palette.color(QPalette::Highlight));
  palette.setColor(QPalette::ButtonText, palette.color(QPalette::HighlightedText));
  button->setPalette(palette);
}

void makeDestructive(QPushButton* button) {
  setTextColor(button, colors::red);
}

}  // namespace jx::ui
