#pragma once
// The pointer's picture as XFixes gives it.

#include <cstdint>
#include <vector>

namespace jx::x11 {

// Premultiplied 0xAARRGGBB words, row by row, with the hot spot (the pixel at the pointer's position) inside
// the picture.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<std::uint32_t> pixels;
  bool isEmpty() const { return width <= 0 || height <= 0; }
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

}  // namespace jx::x11
