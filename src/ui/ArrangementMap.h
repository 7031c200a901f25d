#pragma once
// The arrangement map: every attached screen as a small tile in its real relative place, scaled to fit.
// A tile that may move is dragged to a new place; while dragging, a dashed outline shows where the screen
// will land, flush against an edge of another screen; on release the map reports the new origin to its
// owner. The dropped tile stays at its drop place until the screens are read again, or for 2 seconds.

#include <QFont>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "displays/ArrangedScreen.h"
#include "displays/ArrangementLayout.h"

namespace jx::ui {

class ArrangementMap final : public QWidget {
 public:
  using MoveAction = std::function<void(const ArrangedScreen&, DisplayArrangement::Point)>;
  static constexpr int kHeight = 170;
  static constexpr int kDragThreshold = 3;

  struct Drag {
    DisplayId id = 0;
    QPointF translation;
  };

  // What a tile says and in which type: the whole name, on one line or two, with the size below it while there
  // is room, in the caption's size or, where it must, smaller (to 60 percent; the size line goes first). Only a
  // tile too small for even that shows the name cut (its tooltip still gives it whole).
  struct TileText {
    QFont nameFont;
    QFont sizeFont;
    QStringList nameLines;
    bool showsSize = true;
  };
  static TileText fitTileText(const QString& name, const QSizeF& room);

  explicit ArrangementMap(MoveAction onMove, QWidget* parent = nullptr);

  // A new list clears the drop marker: the real arrangement has been read.
  void setScreens(std::vector<ArrangedScreen> screens);
  const std::vector<ArrangedScreen>& screens() const { return screens_; }
  const std::optional<Drag>& drag() const { return drag_; }
  const std::optional<std::pair<DisplayId, DisplayArrangement::Point>>& dropped() const { return dropped_; }

  // The layout at the current size; none when there is nothing to draw.
  std::optional<ArrangementLayout> layout() const;
  // Where a screen's tile is drawn now (without a drag's translation), or an empty rectangle.
  QRectF tileRect(DisplayId id) const;
  // The outline of where the dragged screen would land, or an empty rectangle.
  QRectF snapGuide() const;
  // What the tile of a screen says now; none for a screen without a tile.
  std::optional<TileText> tileText(DisplayId id) const;

  QSize sizeHint() const override { return {480, kHeight}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  ArrangementFrames frames() const;
  const ArrangedScreen* screenAt(const QPointF& point) const;
  void paintTile(class QPainter& painter, const ArrangedScreen& screen, const QRectF& tile) const;
  void paintTileText(class QPainter& painter, const ArrangedScreen& screen, const QRectF& tile) const;
  void updateCursor(const QPointF& point);

  MoveAction onMove_;
  std::vector<ArrangedScreen> screens_;
  std::optional<Drag> drag_;
  std::optional<std::pair<DisplayId, DisplayArrangement::Point>> dropped_;
  // A press on a movable tile, until the pointer has gone the threshold.
  std::optional<std::pair<DisplayId, QPointF>> pressed_;
  QTimer dropMarker_;
};

}  // namespace jx::ui
