/*
 * Shows a set of screens as tiles and turns a drag of a movable tile into a new origin for its
 * screen. Tile geometry is not stored: painting, hit testing and the drop rebuild it from screens_
 * and dropped_ through frames() and layout(), so they agree on where a tile lies. A left press
 * fills pressed_, a long enough move turns it into drag_, and the release clears both, finds the
 * snap target and passes it to onMove_. After a real move dropped_ holds the tile at its target
 * until setScreens() or the timer clears it.
 */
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

// The casts drop the fraction, so a width of 1707.5 reads 1707.
QString sizeText(const ArrangedScreen::Frame& frame) {
  return QString::number(static_cast<qint64>(frame.width)) + QStringLiteral(" \u00d7 ") +
         QString::number(static_cast<qint64>(frame.height));
}

constexpr int kSmallestTextPercent = 60;
// textHeight() and paintTileText() both count this gap; they have to agree or the text is no
// longer centred.
constexpr double kSizeGap = 2;

// Room for the text inside a tile.
QRectF textRoom(const QRectF& tile) {
  // A tile narrower or lower than 12 pixels gives a negative size here, which the callers test for
  // before they fit text.
  return tile.adjusted(6, 6, -6, -6);
}

ArrangementMap::TileText tileFontsAt(int percent) {
  ArrangementMap::TileText text;
  const QFont caption = textFont(TextStyle::caption);
  text.nameFont = textFont(TextStyle::caption, QFont::DemiBold);
  text.sizeFont = caption;
  // Integer division rounds down: with an 11 pixel caption, 70 percent gives 7 for the name and 6
  // for the size line, and at 60 percent the floor holds both at 6.
  text.nameFont.setPixelSize(std::max(6, caption.pixelSize() * percent / 100));
  // The size a step smaller than the name.
  text.sizeFont.setPixelSize(std::max(6, caption.pixelSize() * percent / 100 - 1));
  return text;
}

// The name on at most `lines` lines no wider than `width`, broken between words where the two lines come out
// most even ("Virtual" over "Display 2"); none when it does not fit.
std::optional<QStringList> wrappedName(const QString& name, const QFontMetricsF& metrics, double width, int lines) {
  if (metrics.horizontalAdvance(name) <= width) return QStringList{name};
  if (lines < 2) return std::nullopt;
  // Splitting drops empty parts, so a run of spaces in the name becomes a single space once it is
  // wrapped.
  const QStringList words = name.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  std::optional<QStringList> best;
  // Starting from the allowed width rejects a cut with a line too wide, so best stays empty when
  // no cut fits.
  double bestWidth = width;
  // cut is the number of words on the first line; a name of one word has no cut and returns none.
  for (qsizetype cut = 1; cut < words.size(); ++cut) {
    QStringList two{words.mid(0, cut).join(QLatin1Char(' ')), words.mid(cut).join(QLatin1Char(' '))};
    const double wider = std::max(metrics.horizontalAdvance(two[0]), metrics.horizontalAdvance(two[1]));
    if (wider > bestWidth) continue;
    bestWidth = wider;
    best = std::move(two);
  }
  return best;
}

double textHeight(const ArrangementMap::TileText& text) {
  const double name = QFontMetricsF(text.nameFont).height() * static_cast<double>(text.nameLines.size());
  return text.showsSize ? name + kSizeGap + QFontMetricsF(text.sizeFont).height() : name;
}

std::optional<ArrangementMap::TileText> tileTextAt(const QString& name, const QSizeF& room, int percent,
                                                   bool withSize) {
  auto text = tileFontsAt(percent);
  text.showsSize = withSize;
  const QFontMetricsF metrics(text.nameFont);
  // lines is an upper limit: a name that fits the width on one line comes back whole on the second
  // pass too, and is not broken just because the height is short.
  for (int lines = 1; lines <= 2; ++lines) {
    auto wrapped = wrappedName(name, metrics, room.width(), lines);
    if (!wrapped) continue;
    text.nameLines = *wrapped;
    if (textHeight(text) <= room.height()) return text;
  }
  return std::nullopt;
}

}  // namespace

// Dropping the size line is tried before smaller type: the name alone at 100 percent wins over
// name and size at 90.
ArrangementMap::TileText ArrangementMap::fitTileText(const QString& name, const QSizeF& room) {
  // At each type size from the caption's down: one line, then two, with the size below, then without it; the
  // name is what a person reads the tile by.
  for (int percent = 100; percent >= kSmallestTextPercent; percent -= 10)
    for (bool withSize : {true, false})
      if (auto text = tileTextAt(name, room, percent, withSize)) return *text;
  // Nothing fitted even at the smallest type, so the name is cut to the width on one line. The
  // height is not checked here.
  auto cut = tileFontsAt(kSmallestTextPercent);
  cut.showsSize = false;
  cut.nameLines = {QFontMetricsF(cut.nameFont).elidedText(name, Qt::ElideRight, room.width())};
  return cut;
}

ArrangementMap::ArrangementMap(MoveAction onMove, QWidget* parent) : QWidget(parent), onMove_(std::move(onMove)) {
  setFixedHeight(kHeight);
  // Without tracking, Qt sends moves only while a button is down, and the open hand would not
  // appear on hover.
  setMouseTracking(true);
  setMinimumWidth(120);
  dropMarker_.setSingleShot(true);
  dropMarker_.setInterval(2000);
  // If no new list came in time, the tile goes back to the place screens_ gives it.
  connect(&dropMarker_, &QTimer::timeout, this, [this] {
    dropped_.reset();
    update();
  });
}

void ArrangementMap::setScreens(std::vector<ArrangedScreen> screens) {
  screens_ = std::move(screens);
  dropped_.reset();
  dropMarker_.stop();
  // A drag outlives a new list as long as its screen is still in it; otherwise drag_ would name a
  // screen without a tile.
  if (drag_) {
    const bool stillThere =
        std::any_of(screens_.begin(), screens_.end(), [&](const auto& s) { return s.id == drag_->id; });
    if (!stillThere) drag_.reset();
  }
  update();
}

// The drag is left out on purpose of the frames: its translation is added when painting, so moving
// a tile does not rescale the map or shift the others.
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
  // The translation is in widget pixels, but the target comes back in the screens' own
  // coordinates, so it goes through map() before it is drawn.
  const auto target = arrangementSnapTarget(drag_->id, all, *fitted, drag_->translation.x(), drag_->translation.y());
  if (!target) return {};
  return qrect(arrangementTile(fitted->map({target->x, target->y, frame->width, frame->height})));
}

// The result points into screens_ and is invalid once setScreens() replaces the list.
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
  // The bar is 12 pixels narrower than the tile, so this check keeps its width above zero.
  if (screen.isMain && tile.width() > 12) {
    QPainterPath bar;
    bar.addRoundedRect(QRectF(tile.x() + 6, tile.y() + 4, tile.width() - 12, 3), 1.5, 1.5);
    painter.fillPath(bar, isVirtual ? withAlpha(Qt::white, 0.6) : withAlpha(secondaryColor(this), 0.45));
  }
  paintTileText(painter, screen, tile);
}

void ArrangementMap::paintTileText(QPainter& painter, const ArrangedScreen& screen, const QRectF& tile) const {
  const QRectF inner = textRoom(tile);
  if (inner.width() < 4 || inner.height() < 4) return;
  const TileText text = fitTileText(QString::fromStdString(screen.name), inner.size());
  const QColor textColor = screen.configurationID ? QColor(Qt::white) : primaryColor(this);
  const QFontMetricsF nameMetrics(text.nameFont), sizeMetrics(text.sizeFont);
  // Centres the whole block: with the middle at 50 and a text height of 30, the first line starts
  // at 35.
  double top = inner.center().y() - textHeight(text) / 2;
  painter.setPen(textColor);
  painter.setFont(text.nameFont);
  for (const auto& line : text.nameLines) {
    painter.drawText(QRectF(inner.x(), top, inner.width(), nameMetrics.height()), Qt::AlignCenter, line);
    top += nameMetrics.height();
  }
  if (!text.showsSize) return;
  QColor sizeColor = textColor;
  sizeColor.setAlphaF(0.8);
  painter.setPen(sizeColor);
  painter.setFont(text.sizeFont);
  // The fit tests the name's width and the total height but not the width of the size line, so
  // that line may still need cutting here.
  painter.drawText(QRectF(inner.x(), top + kSizeGap, inner.width(), sizeMetrics.height()), Qt::AlignCenter,
                   sizeMetrics.elidedText(sizeText(screen.frame), Qt::ElideRight, inner.width()));
}

// Repeats the limits and the fit of paintTileText(). An unknown id has an empty tile, whose text
// room is negative, and so returns none.
std::optional<ArrangementMap::TileText> ArrangementMap::tileText(DisplayId id) const {
  const QRectF inner = textRoom(tileRect(id));
  if (inner.width() < 4 || inner.height() < 4) return std::nullopt;
  for (const auto& screen : screens_)
    if (screen.id == id) return fitTileText(QString::fromStdString(screen.name), inner.size());
  return std::nullopt;
}

void ArrangementMap::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!layout()) return;
  // The guide is painted first, so tiles lie over it.
  const QRectF guide = snapGuide();
  if (!guide.isEmpty()) {
    QPen dashed(tintColor(this), 2);
    // Dash lengths count in pen widths: at 2 pixels wide this is a 5 pixel dash and a 3 pixel gap.
    dashed.setDashPattern({2.5, 1.5});
    painter.setPen(dashed);
    painter.setBrush(Qt::NoBrush);
    // Half of the 2 pixel stroke falls outside the path, so the inset of 1 keeps it within the
    // guide.
    painter.drawRoundedRect(guide.adjusted(1, 1, -1, -1), 6, 6);
  }
  const ArrangedScreen* dragged = nullptr;
  for (const auto& screen : screens_) {
    if (drag_ && drag_->id == screen.id) {
      // Held back and painted after the loop, so the dragged tile is above the others whatever its
      // place in the list.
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
  // Tested before the hit test, because a dragged tile's pointer may be over another tile or none.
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
  // The press is just noted; a click without enough movement therefore moves nothing.
  if (screen && screen->canMove) pressed_ = std::make_pair(screen->id, event->position());
}

void ArrangementMap::mouseMoveEvent(QMouseEvent* event) {
  if (pressed_ && (event->buttons() & Qt::LeftButton)) {
    const QPointF translation = event->position() - pressed_->second;
    // A move of 2 right and 2 down is about 2.8 and does not start a drag, 3 to one side does.
    // Once drag_ is set the threshold no longer counts, so the tile can be brought back to its
    // start.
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
  // The release may lie beyond the last move event, so the translation is taken again from its own
  // position.
  ended.translation = event->position() - press->second;
  drag_.reset();
  const auto fitted = layout();
  const auto all = frames();
  const auto* frame = frameOf(all, ended.id);
  std::optional<DisplayArrangement::Point> target;
  if (fitted && frame) {
    target = arrangementSnapTarget(ended.id, all, *fitted, ended.translation.x(), ended.translation.y());
    // Landing on the present origin is no move: no marker is set and the owner is not called.
    if (target && target->x == frame->x && target->y == frame->y) target.reset();
  }
  if (target) {
    // Set before onMove_ runs: if the owner calls setScreens() from it, the marker is cleared and
    // stays cleared.
    dropped_ = std::make_pair(ended.id, *target);
    dropMarker_.start();
  }
  update();
  updateCursor(event->position());
  if (!target) return;
  for (const auto& screen : screens_) {
    if (screen.id != ended.id) continue;
    // A copy, because onMove_ may replace screens_ and leave the reference dangling. The break
    // after the call keeps the loop from using its iterators again.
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
    // Handled here also when no tile is hit, so QWidget does not go on to show its own tooltip.
    return true;
  }
  return QWidget::event(event);
}

}  // namespace jx::ui
