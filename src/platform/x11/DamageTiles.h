#pragma once
// Where a frame changed, as tiles of a fixed size: damage reports (often hundreds of small rectangles a frame)
// are marked in a bitmap, several frames' damage is joined by or-ing bitmaps, and the result is handed to the X
// server as a few rectangles, one per run of tiles in a row. Coarse on purpose: a tile's extra pixels cost the
// server less than a long list of rectangles.

#include <cstdint>
#include <vector>

#include "platform/x11/DisplayServices.h"

namespace jx::x11 {

class DamageTiles {
 public:
  static constexpr int kTileSide = 32;

  DamageTiles() = default;
  // No tile marked yet, for a picture of width × height pixels.
  DamageTiles(std::int64_t width, std::int64_t height);

  // Marks the tiles `rect` touches (picture coordinates); what lies outside the picture is left out.
  void add(const DisplayRect& rect);
  void addAll();
  void add(const DamageTiles& other);
  bool empty() const { return marked_ == 0; }
  bool all() const { return marked_ == tiles_.size(); }
  // The share of the picture's tiles marked, 0 to 1.
  double coverage() const { return tiles_.empty() ? 0 : static_cast<double>(marked_) / static_cast<double>(tiles_.size()); }
  // The marked tiles as rectangles (runs of tiles in each row, clipped to the picture), top to bottom.
  std::vector<DisplayRect> rects() const;
  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }

 private:
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  int columns_ = 0;
  int rows_ = 0;
  std::vector<std::uint8_t> tiles_;
  std::size_t marked_ = 0;
};

}  // namespace jx::x11
