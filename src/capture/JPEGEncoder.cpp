/*
 * Compresses captured pictures to JPEG on a thread of its own, at a quality chosen from what was
 * produced in the last second. encode picks the quality or skips the picture before anything is
 * queued; process later compresses it, records its size and delivers the frame. Those recorded
 * sizes feed the next choice, so both threads reach rate_ through rateMutex_. A size is known only
 * after compression, so pictures still queued do not count towards the ceiling yet.
 */
#include "capture/JPEGEncoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace jx {

namespace {

// Rounds rather than truncates: 0.29 * 100 is slightly under 29 in floating point and would
// otherwise become 28. The clamp turns a quality of 0 into 1.
int turboQuality(double quality) {
  return std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100);
}

// The session takes int sizes; anything out of range becomes 0, which it refuses.
int compressorDimension(std::int64_t value) {
  return value >= 1 && value <= media::PixelBuffer::maximumDimension ? static_cast<int>(value) : 0;
}

}  // namespace

// The given quality is the first rung whatever it is, so the ladder is never empty: 0.8 gives 0.8,
// 0.5, 0.3, 0.2, while 0.1 gives just 0.1.
JPEGRateControl::JPEGRateControl(double quality) : qualities{quality} {
  for (double rung : {0.5, 0.3, 0.2})
    if (quality > rung) qualities.push_back(rung);
}

std::int64_t JPEGRateControl::bitsInWindow(double now) const {
  std::int64_t bytes = 0;
  for (const Sent& entry : sent)
    if (now - entry.time < 1.0) bytes += entry.bytes;
  return bytes * 8;
}

// With a ceiling of 10,000,000 and the ladder 0.8, 0.5, 0.3, 0.2, a window of 12,000,000 bits
// moves the first frame to 0.5. A frame 33 ms later that is still over stays at 0.5, since the
// older large pictures are still in the window; after 0.15 s the next one goes to 0.3.
std::optional<double> JPEGRateControl::nextQuality(std::optional<std::int64_t> ceiling, double now) {
  std::erase_if(sent, [now](const Sent& entry) { return now - entry.time >= 1.0; });
  if (!ceiling) {
    step = 0;
    return qualities.front();
  }
  const std::int64_t bits = bitsInWindow(now);
  if (bits > *ceiling) {
    // A skipped frame adds nothing to the window, so the total falls as old entries expire and
    // encoding resumes by itself.
    if (step + 1 == qualities.size()) return std::nullopt;
    if (now - steppedAt >= 0.15) {
      ++step;
      steppedAt = now;
    }
    return qualities[step];
  }
  // Between 0.3 of the ceiling and the ceiling the rung is held, which keeps the quality from
  // swinging. For 10,000,000 the way up opens below 3,000,000 bits.
  if (step > 0 && 0.3 * static_cast<double>(*ceiling) > static_cast<double>(bits) && now - steppedAt >= 2.0) {
    --step;
    steppedAt = now;
  }
  return qualities[step];
}

std::string JPEGEncoderError::description() const {
  return "Couldn't start video streaming. Try again. Technical details: JPEG encoder error " + std::to_string(status) +
         ".";
}

Expected<std::shared_ptr<JPEGEncoder>, JPEGEncoderError> JPEGEncoder::create(std::int64_t width, std::int64_t height,
                                                                             const JPEGSettings& settings,
                                                                             MaxBitrate maxBitrate, const Clock& clock,
                                                                             std::size_t waitingFrames) {
  auto compressor = media::JPEGCompressor::create(compressorDimension(width), compressorDimension(height));
  if (!compressor) return Unexpected(JPEGEncoderError{JPEGEncoderError::Kind::sessionCreation, compressor.error()});
  std::shared_ptr<JPEGEncoder> encoder(
      new JPEGEncoder(width, height, settings, std::move(maxBitrate), clock, std::move(*compressor)));
  // The thread's handler holds the encoder weakly; a strong reference would form a cycle through
  // thread_ and the encoder would never be destroyed.
  std::weak_ptr<JPEGEncoder> weak = encoder;
  // A dropped picture was never compressed, so the rate control has nothing to take back.
  encoder->thread_ = std::make_unique<EncoderThread<Job>>("jx-jpeg-encode", waitingFrames,
                                                          EncoderThread<Job>::Handlers{[weak](Job& job) {
                                                            if (auto self = weak.lock()) self->process(job);
                                                          }});
  encoder->log_->info("JPEG encoder {}x{} quality {:f}", width, height, settings.quality);
  return encoder;
}

JPEGEncoder::JPEGEncoder(std::int64_t width, std::int64_t height, const JPEGSettings& settings, MaxBitrate maxBitrate,
                         const Clock& clock, std::unique_ptr<media::JPEGCompressor> compressor)
    : FrameEncoderBase(width, height),
      settings_(settings),
      maxBitrate_(std::move(maxBitrate)),
      clock_(clock),
      log_(log::logger("jpeg")),
      rate_(settings.quality),
      compressor_(std::move(compressor)) {}

JPEGEncoder::~JPEGEncoder() {
  thread_.reset();
}

double JPEGEncoder::uptime() const {
  return std::chrono::duration<double>(clock_.now().time_since_epoch()).count();
}

void JPEGEncoder::encode(media::PixelBufferRef picture, Clock::TimePoint presentationTime, bool) {
  if (!picture) return;
  const std::optional<std::int64_t> ceiling = maxBitrate_ ? maxBitrate_() : std::nullopt;
  double quality = 0;
  {
    // Held for the decision alone, so the capture queue does not wait here while a picture is
    // being compressed.
    std::lock_guard lock(rateMutex_);
    const std::optional<double> next = rate_.nextQuality(ceiling, uptime());
    if (!next) return;
    quality = *next;
  }
  thread_->submit({{std::move(picture), presentationTime}, quality});
}

void JPEGEncoder::invalidate() {
  thread_->stop();
}

void JPEGEncoder::process(Job& job) {
  auto bytes = compressor_->compress(*job.picture, turboQuality(job.quality));
  if (!bytes) {
    log_->error("encode failed: {}", bytes.error());
    return;
  }
  {
    std::lock_guard lock(rateMutex_);
    // Recorded with the time compression ended, and even when no callback is set to receive the
    // frame.
    rate_.sent.push_back({uptime(), static_cast<std::int64_t>(bytes->size())});
  }
  thread_->deliver([&] {
    if (!onFrame()) return;
    // Copied once from the compressor's worst-case buffer into a frame buffer of the exact size.
    EncodedFrame frame{
        FrameHeader::Codec::jpeg, FrameBuffer(bytes->size()), true, job.presentationTime, width(), height()};
    frame.data.append(*bytes);
    onFrame()(std::move(frame));
  });
}

}  // namespace jx
