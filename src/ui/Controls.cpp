#include "ui/Controls.h"

#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>

#include "ui/Styles.h"

namespace jx::ui {

namespace {

constexpr int kSwitchWidth = 30;
constexpr int kSwitchHeight = 17;
constexpr int kSegmentPadding = 12;
constexpr int kHeroPaddingX = 12;
constexpr int kHeroPaddingY = 7;

constexpr const char* kProminentProperty = "jxProminent";
constexpr int kProminentRadius = 6;

// The application's style with buttons that leave room around their text and a flat prominent fill whose
// colour is exactly the one its contrast was measured against.
class PaddedButtonStyle final : public QProxyStyle {
 public:
  explicit PaddedButtonStyle(QStyle* base) : QProxyStyle(base) { setParent(qApp); }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override {
    QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
    if (type != CT_PushButton || !widget) return size;
    const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option);
    if (!button) return size;
    const QSize padding = buttonPadding(widget->font());
    const QFontMetrics metrics(widget->font());
    int textWidth = metrics.horizontalAdvance(QString(button->text).remove(QLatin1Char('&')));
    if (!button->icon.isNull()) textWidth += button->iconSize.width() + 4;
    return size.expandedTo({textWidth + 2 * padding.width(), metrics.height() + 2 * padding.height()});
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* button = qobject_cast<const QAbstractButton*>(widget);
    if (element != CE_PushButtonBevel || !button || !isProminent(button))
      return QProxyStyle::drawControl(element, option, painter, widget);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    QColor fill = option->palette.color(QPalette::Button);
    if (option->state & State_Sunken) fill = fill.darker(115);
    if (!(option->state & State_Enabled)) fill = withAlpha(fill, 0.5);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(option->rect).adjusted(1, 1, -1, -1), kProminentRadius, kProminentRadius);
    painter->fillPath(shape, fill);
    if (option->state & State_HasFocus) {
      // A ring of the text's colour just inside the edge.
      painter->setPen(QPen(withAlpha(option->palette.color(QPalette::ButtonText), 0.6), 1.5));
      painter->drawRoundedRect(QRectF(option->rect).adjusted(3, 3, -3, -3), kProminentRadius - 2, kProminentRadius - 2);
    }
    painter->restore();
  }
};

QStyle* paddedButtonStyle() {
  // Made again when the application's style was replaced, so the buttons follow it.
  static QPointer<PaddedButtonStyle> style;
  static QString madeFor;
  const QString current = QApplication::style()->name();
  if (!style || madeFor != current) {
    style = new PaddedButtonStyle(QStyleFactory::create(current));
    madeFor = current;
  }
  return style;
}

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

void Switch::setSurface(const QColor& surface) {
  if (surface_ == surface) return;
  surface_ = surface;
  update();
}

QColor Switch::surface() const {
  return surface_.isValid() ? surface_ : controlBackgroundColor(this);
}

QRectF Switch::trackRect() const {
  return QRectF(0, 0, kSwitchWidth, kSwitchHeight).translated(0, (height() - kSwitchHeight) / 2.0);
}

QColor Switch::trackColor() const {
  const QColor around = surface();
  // The palette's highlight (the accent, or a hero's own) when on, a grey when off; either made as dark (or
  // light) as it must be to stand out from the surface, as a non-text control must.
  const QColor base = composited(isChecked() ? palette().color(QPalette::Highlight) : withAlpha(primaryColor(this), 0.18),
                                 around);
  // A little past the ratio, so the colour as drawn (8 bits a channel) still reaches it.
  QColor fill = readableOn(base, around, kMinimumControlContrast + 0.1);
  // A disabled control is exempt, and looks it.
  if (!isEnabled()) fill = composited(withAlpha(fill, 0.5), around);
  return fill;
}

QColor Switch::knobColor() const {
  const QColor track = trackColor();
  // White where it stands out from the track; else the surface's colour, which the track stands out from.
  return contrastRatio(Qt::white, track) >= kMinimumControlContrast ? QColor(Qt::white) : surface();
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track = trackRect();
  painter.fillPath(capsule(track), trackColor());
  const qreal knob = kSwitchHeight - 4;
  const qreal x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setPen(Qt::NoPen);
  painter.setBrush(knobColor());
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

int SegmentedControl::naturalSegmentWidth() const {
  const QFontMetrics metrics(font());
  int widest = 0;
  for (const auto& option : options_) widest = std::max(widest, metrics.horizontalAdvance(option));
  return widest + 2 * kSegmentPadding;
}

int SegmentedControl::segmentWidth() const {
  // A control made wider than its texts need shares the width out, so no bare track is left at its end.
  const int count = std::max(1, static_cast<int>(options_.size()));
  return std::max(naturalSegmentWidth(), (width() - 4) / count);
}

QRect SegmentedControl::segmentRect(int index) const {
  return {2 + index * segmentWidth(), 2, segmentWidth(), height() - 4};
}

QSize SegmentedControl::sizeHint() const {
  return {static_cast<int>(options_.size()) * naturalSegmentWidth() + 4, QFontMetrics(font()).height() + 10};
}

QColor SegmentedControl::trackColor() const {
  return composited(withAlpha(primaryColor(this), 0.08), controlBackgroundColor(this));
}

QColor SegmentedControl::chosenColor() const {
  const QColor track = trackColor();
  // On a card or on the window, whose colour lies under the track elsewhere; a little past the ratio, so the
  // colour as drawn (8 bits a channel) still reaches it.
  const QColor onWindow = composited(withAlpha(primaryColor(this), 0.08), palette().color(QPalette::Window));
  QColor fill = readableOn(readableOn(prominentFillColor(this), track, kMinimumControlContrast + 0.1), onWindow,
                           kMinimumControlContrast + 0.1);
  // A disabled control is exempt, and looks it.
  if (!isEnabled()) fill = composited(withAlpha(fill, 0.4), track);
  return fill;
}

QColor SegmentedControl::textColor(bool chosen) const {
  // The palette's own disabled text is as pale as the disabled fill; faded black still reads, and looks off.
  if (!isEnabled()) return withAlpha(palette().color(QPalette::Active, QPalette::WindowText), 0.5);
  return chosen ? readableOn(prominentTextColor(this), chosenColor(), kMinimumTextContrast + 0.1) : primaryColor(this);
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
      painter.fillPath(chosen, chosenColor());
    } else if (index > 0 && index - 1 != selected_) {
      painter.setPen(QPen(quaternaryColor(this), 1));
      painter.drawLine(segment.topLeft() + QPoint(0, 4), segment.bottomLeft() - QPoint(0, 4));
    }
    painter.setPen(textColor(index == selected_));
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
  padButton(button);
  return button;
}

QSize buttonPadding(const QFont& font) {
  const int line = QFontMetrics(font).height();
  // About one em beside the text and a third of a line above and below it.
  return {std::max(10, (line * 4 + 2) / 5), std::max(5, (line + 1) / 3)};
}

void padButton(QAbstractButton* button) {
  if (button->style() != paddedButtonStyle()) button->setStyle(paddedButtonStyle());
}

bool isProminent(const QAbstractButton* button) {
  return button->property(kProminentProperty).toBool();
}

void makeProminent(QPushButton* button) {
  padButton(button);
  button->setProperty(kProminentProperty, true);
  QPalette palette = button->palette();
  palette.setColor(QPalette::Button, prominentFillColor(button));
  palette.setColor(QPalette::ButtonText, prominentTextColor(button));
  button->setPalette(palette);
  button->update();
}

void makeDestructive(QPushButton* button) {
  padButton(button);
  setTextColor(button, destructiveTextColor(button));
}

}  // namespace jx::ui
