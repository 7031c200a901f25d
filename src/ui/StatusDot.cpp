/*
 * Paints two small state marks by hand, without child widgets. The dot has a fixed size that
 * leaves room for its glow, so a change of state only repaints it. The badge's size follows its
 * text and font, so a new text also asks the layout to measure it again. In both, the paint
 * handler takes its colours from the same public methods that callers can read.
 */
#include "ui/StatusDot.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include "ui/Styles.h"
#include "ui/Symbols.h"

namespace jx::ui {

namespace {

constexpr int kBadgeSymbolSpacing = 4;
constexpr int kBadgePaddingX = 8;
constexpr int kBadgePaddingY = 3;

}  // namespace

StatusDot::StatusDot(State state, QWidget* parent) : QWidget(parent), state_(state) {
  setFixedSize(sizeHint());
}

void StatusDot::setState(State state) {
  if (state_ == state) return;
  state_ = state;
  update();
}

QColor StatusDot::fillColor() const {
  switch (state_) {
    case State::on:
      return colors::green;
    case State::off:
      return colors::gray;
    case State::attention:
      return colors::orange;
  }
  return colors::gray;
}

std::optional<QColor> StatusDot::glowColor() const {
  if (state_ == State::on) return withAlpha(colors::green, 0.7);
  return std::nullopt;
}

QSize StatusDot::sizeHint() const {
  const int side = kDiameter + 2 * kGlowRadius;
  return {side, side};
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPointF centre = QRectF(rect()).center();
  if (auto glow = glowColor()) {
    // The radius is 4 + 4 = 8, so the stop at 0.5 falls on the dot's edge: the glow is even under
    // the dot and fades from there to the widget's edge.
    QRadialGradient gradient(centre, kDiameter / 2.0 + kGlowRadius);
    gradient.setColorAt(0.0, *glow);
    gradient.setColorAt(0.5, *glow);
    gradient.setColorAt(1.0, withAlpha(*glow, 0.0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(centre, kDiameter / 2.0 + kGlowRadius, kDiameter / 2.0 + kGlowRadius);
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(fillColor());
  painter.drawEllipse(centre, kDiameter / 2.0, kDiameter / 2.0);
}

Badge::Badge(const QString& text, std::optional<std::string> systemImage, const QColor& tint, QWidget* parent)
    : QWidget(parent), text_(text), systemImage_(std::move(systemImage)), tint_(tint) {
  setFont(textFont(TextStyle::caption, QFont::Medium));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Badge::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  updateGeometry();
  update();
}

QColor Badge::fillColor() const {
  return withAlpha(tint_, 0.12);
}

// Corrects the tint for the fill over a card first, then carries that result on to the fill over
// the window. When both are light, or both dark, the second pass moves the same way and keeps what
// the first one gained.
QColor Badge::textColor() const {
  QColor color = tint_;
  for (const QColor& under : {palette().color(QPalette::Base), palette().color(QPalette::Window)})
    color = readableOn(color, composited(fillColor(), under));
  return color;
}

QSize Badge::sizeHint() const {
  const QFontMetrics metrics(font());
  int width = metrics.horizontalAdvance(text_);
  // With a font height of 13, text 40 wide and a symbol, the badge comes to 40 + 13 + 4 + 16 = 73
  // by 19.
  if (systemImage_) width += metrics.height() + kBadgeSymbolSpacing;
  const int height = metrics.height() + 2 * kBadgePaddingY;
  // A capsule is never narrower than it is tall.
  return {std::max(width + 2 * kBadgePaddingX, height), height};
}

void Badge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF shape = rect();
  painter.setPen(Qt::NoPen);
  painter.setBrush(fillColor());
  painter.drawRoundedRect(shape, shape.height() / 2, shape.height() / 2);

  // These widths must add up as they do in sizeHint, or the text could be cut off.
  const QFontMetrics metrics(font());
  int contentWidth = metrics.horizontalAdvance(text_);
  const int symbolSize = metrics.height();
  if (systemImage_) contentWidth += symbolSize + kBadgeSymbolSpacing;
  int x = (width() - contentWidth) / 2;
  if (systemImage_) {
    painter.drawPixmap(x, (height() - symbolSize) / 2,
                       symbolPixmap(*systemImage_, symbolSize, tint_, devicePixelRatioF()));
    x += symbolSize + kBadgeSymbolSpacing;
  }
  painter.setPen(textColor());
  painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, text_);
}

}  // namespace jx::ui
