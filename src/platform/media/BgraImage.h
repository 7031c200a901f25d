#pragma once
// Still BGRA pictures: a view of anyone's pixels (rows `bytesPerRow` apart, bytes B, G, R, A per pixel), an
// image that owns its pixels, a good-quality downscale and PNG output.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/Expected.h"

namespace jx::media {

struct BgraView {
  std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int bytesPerRow = 0;
};

struct ConstBgraView {
  const std::uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int bytesPerRow = 0;
  ConstBgraView() = default;
  ConstBgraView(const std::uint8_t* data, int width, int height, int bytesPerRow)
      : data(data), width(width), height(height), bytesPerRow(bytesPerRow) {}
  ConstBgraView(const BgraView& view)  // NOLINT: a writable view is readable too
      : data(view.data), width(view.width), height(view.height), bytesPerRow(view.bytesPerRow) {}

  // The pixel as 0xAARRGGBB.
  std::uint32_t pixel(int x, int y) const;
};

class BgraImage {
 public:
  // Largest side an image takes; keeps every size computation far from overflow.
  static constexpr int kMaximumSide = 16384;

  // Opaque black. Throws std::invalid_argument for a side below 1 or above kMaximumSide.
  BgraImage(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  int bytesPerRow() const { return width_ * 4; }
  BgraView view() { return {pixels_.data(), width_, height_, bytesPerRow()}; }
  ConstBgraView view() const { return {pixels_.data(), width_, height_, bytesPerRow()}; }
  std::uint32_t pixel(int x, int y) const { return view().pixel(x, y); }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;
};

// Scales `source` to the size of `target`. Reducing, each target pixel is the mean of the source pixels it
// covers (a box filter: no aliasing, plain areas keep their exact colour), the quality a thumbnail needs;
// enlarging repeats pixels. False when either is empty.
bool scaleBgra(const ConstBgraView& source, const BgraView& target);

// Writes an 8-bit RGBA PNG file.
Expected<void, std::string> writePng(const std::filesystem::path& path, const ConstBgraView& image);
// The same PNG in memory. Alpha is straight (not premultiplied), as PNG stores it.
Expected<std::vector<std::uint8_t>, std::string> encodePng(const ConstBgraView& image);

}  // namespace jx::media
