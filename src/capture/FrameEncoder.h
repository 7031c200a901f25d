#pragma once
// What the display streamer drives, whatever the codec: a frame encoder and the encoded frames it delivers.

#include <cstdint>
#include <functional>
#include <utility>

#include "core/Clock.h"
#include "platform/media/PixelBuffer.h"
#include "protocol/FrameHeader.h"

namespace jx {

// One encoded frame: one complete JPEG image, or one access unit of length-prefixed NAL units with the parameter
// sets first on key frames. `data` keeps the room for the frame header in front, so the streamer writes the header
// in place and the payload is never copied on its way to the viewers.
struct EncodedFrame {
  FrameHeader::Codec codec = FrameHeader::Codec::jpeg;
  FrameBuffer data;
  bool isKeyframe = false;
  Clock::TimePoint presentationTime{};  // of the captured picture, on the host clock
  std::int64_t width = 0;               // of the encoded picture
  std::int64_t height = 0;
};

// Implemented by VideoEncoder and JPEGEncoder, shared through std::shared_ptr.
class FrameEncoder {
 public:
  using OnFrame = std::function<void(EncodedFrame)>;

  virtual ~FrameEncoder() = default;

  // The picture size the encoder was made for.
  virtual std::int64_t width() const = 0;
  virtual std::int64_t height() const = 0;

  // Called once for every frame produced, on the encoder's own thread. Set it before the first encode; while it
  // is empty, frames are made and dropped.
  virtual const OnFrame& onFrame() const = 0;
  virtual void setOnFrame(OnFrame onFrame) = 0;

  // Hands one captured picture over and returns at once; the frame arrives later through onFrame. With
  // `forceKeyframe` the frame is a key frame. Called on the capture queue, one picture at a time.
  virtual void encode(media::PixelBufferRef picture, Clock::TimePoint presentationTime, bool forceKeyframe) = 0;

  // Ends the encoder: once this returns, onFrame is not called again. Called once, just before the encoder is
  // dropped; dropping the last reference does the same.
  virtual void invalidate() = 0;
};

// A picture handed to an encoder, waiting for its encoder thread.
struct QueuedPicture {
  media::PixelBufferRef picture;
  Clock::TimePoint presentationTime{};
};

// What the encoders keep alike: the size they were made for and the frame callback, which they call from their
// encoder threads.
class FrameEncoderBase : public FrameEncoder {
 public:
  std::int64_t width() const final { return width_; }
  std::int64_t height() const final { return height_; }
  const OnFrame& onFrame() const final { return onFrame_; }
  void setOnFrame(OnFrame onFrame) final { onFrame_ = std::move(onFrame); }

 protected:
  FrameEncoderBase(std::int64_t width, std::int64_t height) : width_(width), height_(height) {}

 private:
  const std::int64_t width_;
  const std::int64_t height_;
  OnFrame onFrame_;
};

}  // namespace jx
