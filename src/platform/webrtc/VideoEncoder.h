#pragma once
// The encoder interfaces of the WebRTC layer. A peer connection asks its encoder factory for one encoder per sending
// transceiver once the codec is negotiated, and drives it on the transceiver's encoding thread: start, encode frame
// after frame, new rates, release. The default factory knows H.264 and VP8 and makes VP8 encoders (libvpx in real-time
// mode); H.264 encoders come from the application's own factory.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/webrtc/RTCTypes.h"

namespace jx::rtc {

class VideoEncoder {
 public:
  // Receives every encoded frame, on the thread that called encode. The result is not used.
  using Callback = std::function<bool(const EncodedImage&, const CodecSpecificInfo&)>;

  virtual ~VideoEncoder() = default;
  virtual void setCallback(Callback callback) = 0;
  // kVideoCodecOk or kVideoCodecError.
  virtual int startEncode(const VideoEncoderSettings& settings, int numberOfCores) = 0;
  // A key frame is made when `frameTypes` holds VideoFrameType::key.
  virtual int encode(const VideoFrame& frame, std::span<const VideoFrameType> frameTypes) = 0;
  virtual int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) = 0;
  virtual int release() = 0;
  virtual std::string implementationName() const = 0;
};

class VideoEncoderFactory {
 public:
  virtual ~VideoEncoderFactory() = default;
  virtual std::vector<VideoCodecInfo> supportedCodecs() const = 0;
  // None when the codec is not supported.
  virtual std::shared_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& info) const = 0;
};

// H.264 constrained baseline (profile-level-id 42e01f, packetization mode 1) and VP8. Makes VP8 encoders only.
class DefaultVideoEncoderFactory final : public VideoEncoderFactory {
 public:
  std::vector<VideoCodecInfo> supportedCodecs() const override;
  std::shared_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& info) const override;
};

// The VP8 encoder of the default factory.
std::shared_ptr<VideoEncoder> makeVP8Encoder();

}  // namespace jx::rtc
