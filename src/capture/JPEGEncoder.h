#pragma once
// JPEG pictures for browsers (the jpeg feed) and media players (the mjpeg feed), with a rate control that keeps
// the feed under a bitrate ceiling: it walks down a short ladder of qualities and, at the lowest, skips frames; it
// walks back up when the last second's output is well under the ceiling. The ceiling is read for every frame.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/EncoderThread.h"
#include "capture/FrameEncoder.h"
#include "core/Clock.h"
#include "core/Expected.h"
#include "core/Log.h"
#include "platform/media/JPEGCompressor.h"

namespace jx {

struct JPEGSettings {
  double quality = 0.8;            // 0 to 1, the top of the ladder
  std::int64_t maxFrameRate = 30;  // the rate the feed's display is captured at
  bool operator==(const JPEGSettings&) const = default;
};

struct JPEGRateControl {
  struct Sent {
    double time = 0;  // seconds of uptime
    std::int64_t bytes = 0;
  };

  // The ladder: `quality`, then 0.5, 0.3 and 0.2, each only when below the rung before.
  explicit JPEGRateControl(double quality);

  // The quality for the next frame, or nothing to skip it. Steps down at most one rung per 0.15 s while over the
  // ceiling, up one rung per 2 s while under 0.3 of it; without a ceiling always the top.
  std::optional<double> nextQuality(std::optional<std::int64_t> ceiling, double now);
  // Bits of the pictures sent less than a second before `now`.
  std::int64_t bitsInWindow(double now) const;

  std::vector<double> qualities;
  std::size_t step = 0;
  std::deque<Sent> sent;
  double steppedAt = -std::numeric_limits<double>::infinity();
};

struct JPEGEncoderError {
  enum class Kind { sessionCreation };
  Kind kind = Kind::sessionCreation;
  std::int32_t status = 0;

  // "Couldn't start video streaming. Try again. Technical details: JPEG encoder error -22."
  std::string description() const;
  bool operator==(const JPEGEncoderError&) const = default;
};

class JPEGEncoder final : public FrameEncoderBase {
 public:
  // The ceiling in bits per second, or nothing for none.
  using MaxBitrate = std::function<std::optional<std::int64_t>()>;

  // `clock` gives the uptime the rate control counts in; it must outlive the encoder.
  static Expected<std::shared_ptr<JPEGEncoder>, JPEGEncoderError> create(std::int64_t width, std::int64_t height,
                                                                         const JPEGSettings& settings,
                                                                         MaxBitrate maxBitrate, const Clock& clock,
                                                                         std::size_t waitingFrames = 2);
  ~JPEGEncoder() override;

  const JPEGSettings& settings() const { return settings_; }

  // Runs the rate control and queues the picture, or skips it. `forceKeyframe` changes nothing: every JPEG picture
  // stands alone.
  void encode(media::PixelBufferRef picture, Clock::TimePoint presentationTime, bool forceKeyframe) override;
  void invalidate() override;

 private:
  struct Job : QueuedPicture {
    double quality = 0;
  };

  JPEGEncoder(std::int64_t width, std::int64_t height, const JPEGSettings& settings, MaxBitrate maxBitrate,
              const Clock& clock, std::unique_ptr<media::JPEGCompressor> compressor);
  double uptime() const;
  void process(Job& job);  // on the encoder thread

  const JPEGSettings settings_;
  const MaxBitrate maxBitrate_;
  const Clock& clock_;
  log::LoggerPtr log_;

  std::mutex rateMutex_;
  JPEGRateControl rate_;

  std::unique_ptr<media::JPEGCompressor> compressor_;  // the encoder thread's own
  std::unique_ptr<EncoderThread<Job>> thread_;         // last, so it stops before anything it uses goes
};

}  // namespace jx
