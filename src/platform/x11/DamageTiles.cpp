/*
 * Records which parts of a picture changed, as a grid of square tiles, and turns them back into
 * rectangles. Rectangles, or another grid, mark tiles; rects then joins marked neighbours into
 * larger areas. Marks only accumulate in these methods, and marked_ must equal the number of set
 * tiles.
 */
#include "platform/x11/DamageTiles.h"

#include <algorithm>

namespace jx::x11 {

// Negative sizes become zero and give no tiles. Division rounds up, so a partial tile at the right
// or bottom edge counts.
DamageTiles::DamageTiles(std::int64_t width, std::int64_t height)
    : width_(std::max<std::int64_t>(width, 0)),
      height_(std::max<std::int64_t>(height, 0)),
      columns_(static_cast<int>((width_ + kTileSide - 1) / kTileSide)),
      rows_(static_cast<int>((height_ + kTileSide - 1) / kTileSide)),
      tiles_(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), 0) {}

void DamageTiles::add(const DisplayRect& rect) {
  const std::int64_t left = std::max<std::int64_t>(rect.x, 0);
  const std::int64_t top = std::max<std::int64_t>(rect.y, 0);
  const std::int64_t right = std::min(rect.maxX(), width_);
  const std::int64_t bottom = std::min(rect.maxY(), height_);
  // Nothing is left after clipping when the rectangle is empty or lies outside.
  if (left >= right || top >= bottom) return;
  // The ends are exclusive, hence the minus one: a rectangle ending exactly on a tile border
  // leaves the next tile unmarked.
  for (auto row = top / kTileSide; row <= (bottom - 1) / kTileSide; ++row)
    for (auto column = left / kTileSide; column <= (right - 1) / kTileSide; ++column) {
      auto& tile = tiles_[static_cast<std::size_t>(row * columns_ + column)];
      if (!tile) ++marked_;
      tile = 1;
    }
}

void DamageTiles::addAll() {
  std::fill(tiles_.begin(), tiles_.end(), 1);
  marked_ = tiles_.size();
}

void DamageTiles::add(const DamageTiles& other) {
  if (other.tiles_.size() != tiles_.size()) return addAll();  // another size: everything counts as changed
  for (std::size_t i = 0; i < tiles_.size(); ++i) {
    if (other.tiles_[i] && !tiles_[i]) {
      tiles_[i] = 1;
      ++marked_;
    }
  }
}

// Only the last rectangle can grow, so two rows with the same two separate runs give four
// rectangles. The results never overlap.
std::vector<DisplayRect> DamageTiles::rects() const {
  std::vector<DisplayRect> rects;
  for (int row = 0; row < rows_; ++row) {
    for (int column = 0; column < columns_;) {
      if (!tiles_[static_cast<std::size_t>(row * columns_ + column)]) {
        ++column;
        continue;
      }
      const int first = column;
      while (column < columns_ && tiles_[static_cast<std::size_t>(row * columns_ + column)]) ++column;
      const std::int64_t x = std::int64_t{first} * kTileSide;
      const std::int64_t y = std::int64_t{row} * kTileSide;
      // Edge tiles may reach past the picture, so the run is cut to its size.
      const DisplayRect run{x, y, std::min(std::int64_t{column} * kTileSide, width_) - x,
                            std::min(y + kTileSide, height_) - y};
      // A run that spans the same columns as the one above it continues that rectangle downwards.
      if (!rects.empty() && rects.back().x == run.x && rects.back().width == run.width &&
          rects.back().maxY() == run.y)
        rects.back().height += run.height;
      else
        rects.push_back(run);
    }
  }
  return rects;
}

}  // namespace jx::x11
