/*
 * Lays items out in rows of equal columns. columns() turns a width into a column count and size,
 * and arrange() uses it both to measure for heightForWidth() and to place for setGeometry(), so
 * the two cannot disagree. Positions are worked out afresh on each call; only the items and the
 * four sizes are stored.
 */
#include "ui/AdaptiveGrid.h"

#include <QWidget>

#include <algorithm>

namespace jx::ui {

AdaptiveGrid::AdaptiveGrid(int minimumColumn, int maximumColumn, int columnSpacing, int rowSpacing, QWidget* parent)
    : QLayout(parent),
      minimumColumn_(minimumColumn),
      maximumColumn_(maximumColumn),
      columnSpacing_(columnSpacing),
      rowSpacing_(rowSpacing) {
  // arrange() fills the whole rectangle it is given, so margins set later would have no effect.
  setContentsMargins(0, 0, 0, 0);
}

AdaptiveGrid::~AdaptiveGrid() {
  while (auto* item = takeAt(0)) delete item;
}

void AdaptiveGrid::addItem(QLayoutItem* item) {
  items_.append(item);
}

QLayoutItem* AdaptiveGrid::takeAt(int index) {
  if (index < 0 || index >= items_.size()) return nullptr;
  return items_.takeAt(index);
}

std::pair<int, int> AdaptiveGrid::columns(int width) const {
  // n columns need n - 1 gaps, so one gap is added to both sides of the division. Width 640,
  // minimum 200 and spacing 10 give 650 / 210 = 3 columns of (640 - 20) / 3 = 206. A width of 100
  // still gives one column, narrower than the minimum.
  const int count = std::max(1, (width + columnSpacing_) / (minimumColumn_ + columnSpacing_));
  int column = (width - columnSpacing_ * (count - 1)) / count;
  if (maximumColumn_ > 0) column = std::min(column, maximumColumn_);
  return {count, std::max(column, 1)};
}

QSize AdaptiveGrid::sizeHint() const {
  const int width = minimumColumn_ * 2 + columnSpacing_;
  return {width, heightForWidth(width)};
}

QSize AdaptiveGrid::minimumSize() const {
  return {minimumColumn_, 0};
}

int AdaptiveGrid::heightForWidth(int width) const {
  return arrange(QRect(0, 0, width, 0), false);
}

void AdaptiveGrid::setGeometry(const QRect& rect) {
  QLayout::setGeometry(rect);
  arrange(rect, true);
}

int AdaptiveGrid::arrange(const QRect& rect, bool apply) const {
  const auto [count, column] = columns(rect.width());
  int y = rect.y();
  int total = 0;
  QList<QLayoutItem*> shown;
  for (auto* item : items_)
    if (!item->isEmpty()) shown.append(item);
  for (int start = 0; start < shown.size(); start += count) {
    int rowHeight = 0;
    for (int index = start; index < std::min<int>(start + count, shown.size()); ++index) {
      auto* item = shown[index];
      const int height = item->hasHeightForWidth() ? item->heightForWidth(column) : item->sizeHint().height();
      rowHeight = std::max(rowHeight, height);
    }
    for (int index = start; index < std::min<int>(start + count, shown.size()); ++index) {
      auto* item = shown[index];
      const int height = item->hasHeightForWidth() ? item->heightForWidth(column) : item->sizeHint().height();
      const int x = rect.x() + (index - start) * (column + columnSpacing_);
      if (apply) item->setGeometry(QRect(x, y, column, height));
    }
    y += rowHeight + rowSpacing_;
    // Spacing counts only between rows: heights 40 and 60 with spacing 8 give 108.
    total += rowHeight + (start > 0 ? rowSpacing_ : 0);
  }
  return total;
}

}  // namespace jx::ui
