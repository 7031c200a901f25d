#pragma once
// H.264 (High profile) and HEVC (Main) for the app viewers: one encoder per video feed of a display. Live
// streaming settings: real time, no frame reordering, an average bitrate worked out from the picture size and frame
// rate, at most 1.5 times that in any one second, key frames at least every `keyframeInterval` frames and
// `keyframeIntervalSeconds`. Bitrate and frame rate follow the live settings from frame to frame.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/EncoderThread.h"
#include "capture/FrameEncoder.h"
#include "core/Expected.h"
#include "core/Log.h"
#include "platform/media/VideoCompressionSession.h"
#include "protocol/NALUnits.h"

namespace jx {

struct VideoEncoderSettings {
  std::int64_t frameRate = 60;
  double bitsPerPixelPerFrame = 0.08;
  std::int64_t minimumBitrate = 4'000'000;   // bits per second
  std::int64_t maximumBitrate = 60'000'000;  // bits per second
  std::optional<std::int64_t> maxBitrate;    // the receiver's ceiling, bits per second; none = no ceiling
  std::int64_t keyframeInterval = 120;       // frames
  double keyframeIntervalSeconds = 2.0;

  bool operator==(const VideoEncoderSettings&) const = default;

  // W x H x frameRate x bitsPerPixelPerFrame (truncated), held between minimumBitrate and maximumBitrate; a lower
  // ceiling replaces the result, even below the minimum.
  std::int64_t bitrate(std::int64_t width, std::int64_t height) const;
};

// The data-rate limit for an average bitrate: one and a half times it, in bytes, per one-second window (integer
// division at each step: 9,953,280 bits per second gives 1,866,240 bytes).
std::int64_t dataRateLimitBytes(std::int64_t bitrate);

struct VideoEncoderError {
  enum class Kind { sessionCreation };
  Kind kind = Kind::sessionCreation;
  FrameHeader::Codec codec = FrameHeader::Codec::h264;
  std::int32_t status = 0;  // libavcodec's status

  // "Couldn't start video streaming. Try again. Technical details: H.264 encoder error -22."
  std::string description() const;
  bool operator==(const VideoEncoderError&) const = default;
};

// Tuning that the platform decides rather than the stream.
struct VideoEncoderOptions {
  int threads = 0;  // encoder threads; 0: the encoder's own choice
  std::filesystem::path renderNodes = "/dev/dri";
  std::size_t waitingFrames = 2;  // pictures that may wait for the encoder thread before the oldest is dropped
};

class VideoEncoder final : public FrameEncoderBase {
 public:
  using LiveSettings = std::function<VideoEncoderSettings()>;

  // `codec` is h264 or hevc (jpeg throws std::invalid_argument).
  static Expected<std::shared_ptr<VideoEncoder>, VideoEncoderError> create(FrameHeader::Codec codec,
                                                                           std::int64_t width, std::int64_t height,
                                                                           const VideoEncoderSettings& settings,
                                                                           LiveSettings liveSettings = {},
                                                                           const VideoEncoderOptions& options = {});

  // Whether this machine encodes HEVC in hardware; probed once, on first use.
  static bool hardwareHEVCAvailable();

  ~VideoEncoder() override;

  FrameHeader::Codec codec() const { return codec_; }
  const VideoEncoderSettings& settings() const { return settings_; }
  bool isHardwareAccelerated() const { return hardware_; }

  // Applies changed live settings, then queues the picture for the encoder thread. When pictures already wait
  // there, the oldest is dropped and its key-frame request passes to the next.
  void encode(media::PixelBufferRef picture, Clock::TimePoint presentationTime, bool forceKeyframe) override;
  void invalidate() override;

 private:
  struct Job : QueuedPicture {
    bool forceKeyframe = false;
  };

  VideoEncoder(FrameHeader::Codec codec, std::int64_t width, std::int64_t height,
               const VideoEncoderSettings& settings, LiveSettings liveSettings,
               std::unique_ptr<media::VideoCompressionSession> session);

  // On the encoder thread.
  void process(Job& job);
  bool applyRateSettings(const VideoEncoderSettings& settings);
  void output(const media::EncodedPacket& packet);
  // A key frame was forced or came out; the interval counts from the newest.
  void noteKeyframe(Clock::TimePoint presentationTime);
  Clock::TimePoint presentationTimeOf(std::int64_t micros);
  void logRefusedOptions();

  const FrameHeader::Codec codec_;
  const VideoEncoderSettings settings_;
  const LiveSettings liveSettings_;
  log::LoggerPtr log_;

  std::mutex appliedMutex_;
  VideoEncoderSettings applied_;
  std::optional<VideoEncoderSettings> pending_;  // applied on the encoder thread before the next picture
  std::atomic<std::uint64_t> droppedPictures_ = 0;

  // The encoder thread's own.
  std::unique_ptr<media::VideoCompressionSession> session_;
  bool hardware_ = false;
  media::PacketOutput packetOutput_;
  AnnexBConverter converter_;
  std::deque<std::pair<std::int64_t, Clock::TimePoint>> inFlight_;  // submitted pictures, microseconds and time
  std::optional<Clock::TimePoint> lastKeyframe_;  // of the newest key frame forced or encoded

  // Last, so it stops before anything it uses goes.
  std::unique_ptr<EncoderThread<Job>> thread_;
};

}  // namespace jx
