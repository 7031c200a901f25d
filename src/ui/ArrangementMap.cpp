#include "ui/ArrangementMap.h"

#include <QHelpEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <cmath>

#include "ui/Styles.h"

namespace jx::ui {

namespace {

QRectF qrect(const ArrangedScreen::Frame& frame) {
  return {frame.x, frame.y, frame.width, frame.height};
}

QString sizeText(const ArrangedScreen::Frame& frame) {
  return QString::number(static_cast<qint64>(frame.width)) + QStringLiteral(" \u00d7 ") +
         QString::number(static_cast<qint64>(frame.height));
}

}  // namespace

ArrangementMap::ArrangementMap(MoveAction onMove, QWidget* parent) : QWidget(parent), onMove_(std::move(onMove)) {
  setFixedHeight(kHeight);
  setMouseTracking(true);
  setMinimumWidth(120);
  dropMarker_.setSingleShot(true);
  dropMarker_.setInterval(2000);
  connect(&dropMarker_, &QTimer::timeout, this, [this] {
    dropped_.reset();
    update();
  });
}

void ArrangementMap::setScreens(std::vector<ArrangedScreen> screens) {
  screens_ = std::move(screens);
  dropped_.reset();
  dropMarker_.stop();
  if (drag_) {
    const bool stillThere =
        std::any_of(screens_.begin(), screens_.end(), [&](const auto& s) { return s.id == drag_->id; });
    if (!stillThere) drag_.reset();
  }
  update();
}

ArrangementFrames ArrangementMap::frames() const {
  return arrangementFrames(screens_, dropped_);
}

std::optional<ArrangementLayout> ArrangementMap::layout() const {
  return fitArrangement(frames(), width(), height());
}

QRectF ArrangementMap::tileRect(DisplayId id) const {
  const auto fitted = layout();
  if (!fitted) return {};
  const auto all = frames();
  const auto* frame = frameOf(all, id);
  if (!frame) return {};
  return qrect(arrangementTile(fitted->map(*frame)));
}

QRectF ArrangementMap::snapGuide() const {
  if (!drag_) return {};
  const auto fitted = layout();
  if (!fitted) return {};
  const auto all = frames();
  const auto* frame = frameOf(all, drag_->id);
  if (!frame) return {};
  const auto target = arrangementSnapTarget(drag_->id, all, *fitted, drag_->translation.x(), drag_->translation.y());
  if (!target) return {};
  return qrect(arrangementTile(fitted->map({target->x, target->y, frame->width, frame->height})));
}

const ArrangedScreen* ArrangementMap::screenAt(const QPointF& point) const {
  // The last drawn is on top.
  for (auto it = screens_.rbegin(); it != screens_.rend(); ++it)
    if (tileRect(it->id).contains(point)) return &*it;
  return nullptr;
}

void ArrangementMap::paintTile(QPainter& painter, const ArrangedScreen& screen, const QRectF& tile) const {
  const bool isVirtual = screen.configurationID.has_value();
  QPainterPath shape;
  shape.addRoundedRect(tile, 6, 6);
  if (isVirtual) {
    // The accent's glow under the tile.
    QPainterPath glow;
    glow.addRoundedRect(tile.translated(0, 2), 6, 6);
    painter.fillPath(glow, withAlpha(tintColor(this), 0.35 * 0.5));
    QLinearGradient fill(tile.topLeft(), tile.bottomRight());
    fill.setColorAt(0, tintColor(this));
    fill.setColorAt(1, colors::cyan);
    painter.fillPath(shape, fill);
  } else {
    painter.fillPath(shape, withAlpha(secondaryColor(this), 0.14));
    painter.setPen(QPen(withAlpha(secondaryColor(this), 0.35), 1));
    painter.drawPath(shape);
  }
  if (screen.isMain && tile.width() > 12) {
    QPainterPath bar;
    bar.addRoundedRect(QRectF(tile.x() + 6, tile.y() + 4, tile.width() - 12, 3), 1.5, 1.5);
    painter.fillPath(bar, isVirtual ? withAlpha(Qt::white, 0.6) : withAlpha(secondaryColor(this), 0.45));
  }
  const QColor textColor = isVirtual ? QColor(Qt::white) : primaryColor(this);
  const QRectF inner = tile.adjusted(6, 6, -6, -6);
  if (inner.width() < 4 || inner.height() < 4) return;
  QFont nameFont = textFont(TextStyle::caption, QFont::DemiBold);
  QFont sizeFont = textFont(TextStyle::caption);
  sizeFont.setPixelSize(std::max(8, sizeFont.pixelSize() - 1));
  const QString name = QString::fromStdString(screen.name);
  const QString size = sizeText(screen.frame);
  // Shrinks the text to 60% at most, then cuts it.
  for (double factor = 1.0; factor >= 0.6; factor -= 0.1) {
    QFontMetricsF nameMetrics(nameFont), sizeMetrics(sizeFont);
    if (nameMetrics.horizontalAdvance(name) <= inner.width() &&
        nameMetrics.height() + 2 + sizeMetrics.height() <= inner.height())
      break;
    nameFont.setPixelSize(
        std::max(6, static_cast<int>(std::round(textFont(TextStyle::caption).pixelSize() * (factor - 0.1)))));
    sizeFont.setPixelSize(
        std::max(6, static_cast<int>(std::round(textFont(TextStyle::caption).pixelSize() * (factor - 0.1)))));
  }
  QFontMetricsF nameMetrics(nameFont), sizeMetrics(sizeFont);
  const double total = nameMetrics.height() + 2 + sizeMetrics.height();
  const double top = inner.center().y() - total / 2;
  painter.setPen(textColor);
  painter.setFont(nameFont);
  painter.drawText(QRectF(inner.x(), top, inner.width(), nameMetrics.height()), Qt::AlignCenter,
                   nameMetrics.elidedText(name, Qt::ElideRight, inner.width()));
  QColor sizeColor = textColor;
  sizeColor.setAlphaF(0.8);
  painter.setPen(sizeColor);
  painter.setFont(sizeFont);
  painter.drawText(QRectF(inner.x(), top + nameMetrics.height() + 2, inner.width(), sizeMetrics.height()),
                   Qt::AlignCenter, sizeMetrics.elidedText(size, Qt::ElideRight, inner.width()));
}

void ArrangementMap::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!layout()) return;
  const QRectF guide = snapGuide();
  if (!guide.isEmpty()) {
    QPen dashed(tintColor(this), 2);
    dashed.setDashPattern({2.5, 1.5});
    painter.setPen(dashed);
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(guide.adjusted(1, 1, -1, -1), 6, 6);
  }
  const ArrangedScreen* dragged = nullptr;
  for (const auto& screen : screens_) {
    if (drag_ && drag_->id == screen.id) {
      dragged = &screen;
      continue;
    }
    paintTile(painter, screen, tileRect(screen.id));
  }
  if (dragged) {
    const QRectF tile = tileRect(dragged->id).translated(drag_->translation);
    QPainterPath shadow;
    shadow.addRoundedRect(tile.translated(0, 3), 6, 6);
    painter.fillPath(shadow, withAlpha(Qt::black, 0.25 * 0.5));
    painter.setOpacity(0.85);
    paintTile(painter, *dragged, tile);
    painter.setOpacity(1);
  }
}

void ArrangementMap::updateCursor(const QPointF& point) {
  if (drag_) {
    setCursor(Qt::ClosedHandCursor);
    return;
  }
  const auto* screen = screenAt(point);
  if (screen && screen->canMove) {
    setCursor(Qt::OpenHandCursor);
  } else {
    unsetCursor();
  }
}

void ArrangementMap::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
  const auto* screen = screenAt(event->position());
  if (screen && screen->canMove) pressed_ = std::make_pair(screen->id, event->position());
}

void ArrangementMap::mouseMoveEvent(QMouseEvent* event) {
  if (pressed_ && (event->buttons() & Qt::LeftButton)) {
    const QPointF translation = event->position() - pressed_->second;
    if (drag_ || std::hypot(translation.x(), translation.y()) >= kDragThreshold) {
      drag_ = Drag{pressed_->first, translation};
      update();
    }
  }
  updateCursor(event->position());
}

void ArrangementMap::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
  const auto press = pressed_;
  pressed_.reset();
  if (!drag_ || !press) return;
  Drag ended = *drag_;
  ended.translation = event->position() - press->second;
  drag_.reset();
  const auto fitted = layout();
  const auto all = frames();
  const auto* frame = frameOf(all, ended.id);
  std::optional<DisplayArrangement::Point> target;
  if (fitted && frame) {
    target = arrangementSnapTarget(ended.id, all, *fitted, ended.translation.x(), ended.translation.y());
    if (target && target->x == frame->x && target->y == frame->y) target.reset();
  }
  if (target) {
    dropped_ = std::make_pair(ended.id, *target);
    dropMarker_.start();
  }
  update();
  updateCursor(event->position());
  if (!target) return;
  for (const auto& screen : screens_) {
    if (screen.id != ended.id) continue;
    const ArrangedScreen moved = screen;
    if (onMove_) onMove_(moved, *target);
    break;
  }
}

bool ArrangementMap::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (const auto* screen = screenAt(help->pos())) {
      QString text = QString::fromStdString(screen->name);
      if (screen->configurationID) text += QStringLiteral(", a virtual display");
      QToolTip::showText(help->globalPos(), text, this);
    } else {
      QToolTip::hideText();
    }
    return true;
  }
  return QWidget::event(event);
}

}  // namespace jx::ui
