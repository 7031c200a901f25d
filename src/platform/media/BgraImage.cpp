#include "platform/media/BgraImage.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace jx::media {

std::uint32_t ConstBgraView::pixel(int x, int y) const {
  const std::uint8_t* p = data + static_cast<std::ptrdiff_t>(y) * bytesPerRow + static_cast<std::ptrdiff_t>(x) * 4;
  return static_cast<std::uint32_t>(p[3]) << 24 | static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[1]) << 8 | p[0];
}

BgraImage::BgraImage(int width, int height) : width_(width), height_(height) {
  if (width < 1 || height < 1 || width > kMaximumSide || height > kMaximumSide)
    throw std::invalid_argument("image size out of range");
  pixels_.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  for (std::size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 0xFF;
}

namespace {

// The source span [begin, end) behind target position `index` of `count` along an axis of `length`.
std::pair<int, int> boxSpan(int index, int count, int length) {
  int begin = static_cast<int>(static_cast<std::int64_t>(index) * length / count);
  int end = static_cast<int>(static_cast<std::int64_t>(index + 1) * length / count);
  return {begin, std::max(end, begin + 1)};
}

// libpng's description of a BGRA image, for writing it.
png_image pngDescription(const ConstBgraView& image) {
  png_image description;
  std::memset(&description, 0, sizeof description);
  description.version = PNG_IMAGE_VERSION;
  description.width = static_cast<png_uint_32>(image.width);
  description.height = static_cast<png_uint_32>(image.height);
  description.format = PNG_FORMAT_BGRA;
  return description;
}

}  // namespace

// Each target pixel is the rounded mean of the source pixels of its box. Reducing, boxes split the source
// at integer positions, so every source pixel counts once and a plain area keeps its exact colour (libyuv's
// ARGB scaler interpolates at ratios that are not whole numbers and turns white into 253); enlarging, a box
// is the one source pixel under the target pixel.
bool scaleBgra(const ConstBgraView& source, const BgraView& target) {
  if (!source.data || !target.data || source.width < 1 || source.height < 1 || target.width < 1 || target.height < 1)
    return false;
  std::vector<std::pair<int, int>> columns(static_cast<std::size_t>(target.width));
  for (int x = 0; x < target.width; ++x) columns[static_cast<std::size_t>(x)] = boxSpan(x, target.width, source.width);
  // The rows of one box added up first, channel by channel, then each box's columns.
  const std::size_t rowBytes = static_cast<std::size_t>(source.width) * 4;
  std::vector<std::uint32_t> rowSums(rowBytes);
  for (int y = 0; y < target.height; ++y) {
    auto [top, bottom] = boxSpan(y, target.height, source.height);
    std::fill(rowSums.begin(), rowSums.end(), 0);
    for (int row = top; row < bottom; ++row) {
      const std::uint8_t* line = source.data + static_cast<std::ptrdiff_t>(row) * source.bytesPerRow;
      std::uint32_t* sum = rowSums.data();
      for (std::size_t i = 0; i < rowBytes; ++i) sum[i] += line[i];
    }
    std::uint8_t* out = target.data + static_cast<std::ptrdiff_t>(y) * target.bytesPerRow;
    for (const auto& [left, right] : columns) {
      std::uint64_t b = 0, g = 0, r = 0, a = 0;
      for (const std::uint32_t* sum = rowSums.data() + left * 4; sum < rowSums.data() + right * 4; sum += 4) {
        b += sum[0];
        g += sum[1];
        r += sum[2];
        a += sum[3];
      }
      const auto count = static_cast<std::uint64_t>(bottom - top) * static_cast<std::uint64_t>(right - left);
      out[0] = static_cast<std::uint8_t>((b + count / 2) / count);
      out[1] = static_cast<std::uint8_t>((g + count / 2) / count);
      out[2] = static_cast<std::uint8_t>((r + count / 2) / count);
      out[3] = static_cast<std::uint8_t>((a + count / 2) / count);
      out += 4;
    }
  }
  return true;
}

Expected<void, std::string> writePng(const std::filesystem::path& path, const ConstBgraView& image) {
  if (!image.data || image.width < 1 || image.height < 1) return Unexpected(std::string("empty image"));
  png_image description = pngDescription(image);
  if (!png_image_write_to_file(&description, path.c_str(), 0, image.data, image.bytesPerRow, nullptr)) {
    std::string message = description.message;
    png_image_free(&description);
    return Unexpected(path.string() + ": " + message);
  }
  return {};
}

Expected<std::vector<std::uint8_t>, std::string> encodePng(const ConstBgraView& image) {
  if (!image.data || image.width < 1 || image.height < 1) return Unexpected(std::string("empty image"));
  png_image description = pngDescription(image);
  // The first call only measures.
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&description, nullptr, &size, 0, image.data, image.bytesPerRow, nullptr)) {
    std::vector<std::uint8_t> bytes(size);
    if (png_image_write_to_memory(&description, bytes.data(), &size, 0, image.data, image.bytesPerRow, nullptr)) {
      bytes.resize(size);
      return bytes;
    }
  }
  std::string message = description.message;
  png_image_free(&description);
  return Unexpected(message);
}

}  // namespace jx::media
