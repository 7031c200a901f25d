#pragma once
// JPEG compression of captured pictures, standing in for a VideoToolbox JPEG session: libjpeg-turbo's TurboJPEG,
// straight from BGRA. Also the decoder that tests use for round trips.
// Statuses: -1 when TurboJPEG fails (it gives no finer code), a negative errno (-EINVAL, -ENOMEM) otherwise.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/Expected.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/VideoFormat.h"

namespace jx::media {

class JPEGCompressor {
 public:
  static Expected<std::unique_ptr<JPEGCompressor>, MediaStatus> create(int width, int height);
  ~JPEGCompressor();
  JPEGCompressor(const JPEGCompressor&) = delete;
  JPEGCompressor& operator=(const JPEGCompressor&) = delete;

  // One baseline JPEG, 4:2:0, of a picture of exactly the compressor's size, at `quality` 1 to 100. The bytes live
  // in the compressor's own buffer, sized once for the worst case, until the next call. NV12 is converted to BGRA
  // first.
  Expected<std::span<const std::uint8_t>, MediaStatus> compress(const PixelBuffer& picture, int quality);
  // TurboJPEG's text for the last failure.
  std::string lastError() const;

 private:
  struct Context;
  explicit JPEGCompressor(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;  // rows of width * 4 bytes
};
Expected<DecodedImage, MediaStatus> decompressJPEG(std::span<const std::uint8_t> jpeg);

}  // namespace jx::media
