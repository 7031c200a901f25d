#pragma once
// H.264 for browsers, in place of the WebRTC engine's own: constrained baseline (what every browser decodes), real
// time, no frame reordering, an average bitrate with at most one and a half times it in any one second, automatic key
// frames only every 7200 frames or 240 seconds, otherwise when the connection asks for one or the picture size
// changes. Each encoded frame is an Annex B access unit, every NAL unit behind 00 00 00 01, a key frame led by its
// sequence and picture parameter sets. EncoderFactory hands these out for H.264 and the engine's defaults otherwise.

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "core/Log.h"
#include "platform/media/VideoCompressionSession.h"
#include "platform/webrtc/DefaultBitrates.h"
#include "platform/webrtc/VideoEncoder.h"
#include "protocol/NALUnits.h"

namespace jx {

class LowLatencyH264Encoder final : public rtc::VideoEncoder {
 public:
  static constexpr std::int64_t kMaxKeyFrameInterval = 7200;
  static constexpr std::chrono::seconds kMaxKeyFrameIntervalDuration{240};

  struct Options {
    int threads = 0;
    std::filesystem::path renderNodes = "/dev/dri";
  };

  // Whether this machine encodes browsers' H.264 in hardware (VAAPI on the default render node), as a session
  // with the default options would: probed once, on first use.
  static bool hardwareAvailable();

  LowLatencyH264Encoder() : LowLatencyH264Encoder(Options{}) {}
  explicit LowLatencyH264Encoder(Options options);
  ~LowLatencyH264Encoder() override;

  void setCallback(Callback callback) override;
  int startEncode(const rtc::VideoEncoderSettings& settings, int numberOfCores) override;
  int encode(const rtc::VideoFrame& frame, std::span<const rtc::VideoFrameType> frameTypes) override;
  // The frame rate is left as the start settings gave it.
  int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) override;
  int release() override;
  std::string implementationName() const override;

  // What a session is asked for at bitrate B and frame rate F: average B, at most ((B / 8) * 3) / 2 bytes in any
  // one second, F frames per second.
  static media::VideoRateSettings rateSettings(std::int64_t bitrate, std::int64_t frameRate);

  // Read under the lock, for tests and statistics.
  std::int64_t bitrate() const;
  std::int64_t frameRate() const;
  std::optional<media::VideoRateSettings> sessionRate() const;

 private:
  struct FrameInfo {
    std::int64_t presentationMicros = 0;
    std::uint32_t rtpTimeStamp = 0;
    std::int64_t captureTimeMs = 0;
    int rotation = 0;
  };

  bool resetSession(int width, int height);
  std::unique_ptr<media::VideoCompressionSession> makeSession(int width, int height, std::int64_t bitrate,
                                                              std::int64_t frameRate);
  void applyRate(media::VideoCompressionSession& session, std::int64_t bitrate, std::int64_t frameRate);
  void deliver(const media::EncodedPacket& packet);

  const Options options_;
  const log::LoggerPtr log_;

  mutable std::mutex mutex_;
  std::unique_ptr<media::VideoCompressionSession> session_;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  std::int64_t bitrate_ = rtc::kDefaultStartBitrate;
  std::int64_t frameRate_ = 30;
  rtc::VideoCodecMode mode_ = rtc::VideoCodecMode::screensharing;
  Callback callback_;
  std::string encoderName_;
  media::VideoRateSettings lastRate_;

  // The encoding thread's own.
  AnnexBConverter converter_{FrameHeader::Codec::h264};
  std::deque<FrameInfo> inFlight_;
  std::optional<std::chrono::steady_clock::time_point> lastKeyFrame_;
  media::PacketOutput output_;
};

class EncoderFactory final : public rtc::VideoEncoderFactory {
 public:
  EncoderFactory() : base_(std::make_shared<rtc::DefaultVideoEncoderFactory>()) {}
  std::vector<rtc::VideoCodecInfo> supportedCodecs() const override { return base_->supportedCodecs(); }
  // Ours for every H.264 description, whatever its profile or packetization; the default factory's otherwise.
  std::shared_ptr<rtc::VideoEncoder> createEncoder(const rtc::VideoCodecInfo& info) const override;

 private:
  const std::shared_ptr<rtc::DefaultVideoEncoderFactory> base_;
};

}  // namespace jx
