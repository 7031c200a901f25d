#pragma once
// A libavcodec H.264/HEVC decoder for VideoSample: what a viewer runs to show a stream, and what tests run to
// prove that an encoder's output decodes.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Expected.h"
#include "platform/media/VideoFormat.h"

namespace jx::media {

struct DecodedPicture {
  PictureSize size;
  std::int64_t presentationTimeMicros = 0;
  // The luma plane, rows of `size.width` bytes, for 8-bit pictures; empty for deeper ones.
  std::vector<std::uint8_t> luma;
  // The Cb and Cr planes, rows of `chromaSize.width` bytes, for 8-bit planar pictures; empty otherwise. Viewers
  // need them to tell colours apart.
  PictureSize chromaSize;
  std::vector<std::uint8_t> cb;
  std::vector<std::uint8_t> cr;
};

class VideoDecoder {
 public:
  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // The pictures that became ready. A sample with another description than the one before drains the current
  // decoder (its pictures come first) and opens a new one for the new description.
  Expected<std::vector<DecodedPicture>, MediaStatus> decode(const VideoSample& sample);
  // The pictures still held back for reordering; the decoder then waits for the next sample.
  Expected<std::vector<DecodedPicture>, MediaStatus> flush();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace jx::media
