/*
 * Turns captured pictures into H.264 or HEVC frames on a dedicated thread, with rates that can
 * change while it runs. encode() runs on the caller's thread: it notes changed live settings and
 * queues the picture. process() then takes the job on the encoder thread, applies the noted
 * settings, decides whether to force a key frame and feeds the session, whose packets come back
 * through output() to the onFrame() handler. The two sides share the noted settings under
 * appliedMutex_, while the session, the in-flight list and the key frame time are used without a
 * lock because the encoding path runs on the one thread.
 */
#include "capture/VideoEncoder.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace jx {

namespace {

std::int64_t micros(Clock::TimePoint time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

media::VideoCodec videoCodec(FrameHeader::Codec codec) {
  return codec == FrameHeader::Codec::hevc ? media::VideoCodec::hevc : media::VideoCodec::h264;
}

// Used both when the session is created and when settings change later, so the two always derive
// the same limits from the same settings.
media::VideoRateSettings rateSettings(const VideoEncoderSettings& settings, std::int64_t width, std::int64_t height) {
  const std::int64_t bitrate = settings.bitrate(width, height);
  return {settings.frameRate, bitrate, dataRateLimitBytes(bitrate)};
}

// The session takes int sizes; anything out of range becomes 0, which it refuses.
int sessionDimension(std::int64_t value) {
  return value >= 1 && value <= media::PixelBuffer::maximumDimension ? static_cast<int>(value) : 0;
}

// Thins out the dropped-frame warning: drops 1, 10, 100 and so on are logged, the ones between are
// only counted.
bool isPowerOfTen(std::uint64_t value) {
  while (value >= 10 && value % 10 == 0) value /= 10;
  return value == 1;
}

}  // namespace

// With bitsPerPixelPerFrame at 0.125, a 1920x1080 picture at 30 frames per second gives 7,776,000
// bits per second before the limits below.
std::int64_t VideoEncoderSettings::bitrate(std::int64_t width, std::int64_t height) const {
  // The product in floating point cannot overflow; it is exact for every real picture size and frame rate.
  const double raw =
      static_cast<double>(width) * static_cast<double>(height) * static_cast<double>(frameRate) * bitsPerPixelPerFrame;
  // Truncation toward zero, kept inside the 64-bit range (and NaN treated as 0) before the conversion.
  std::int64_t result = 0;
  // The bound sits just under 2^63, about 9.22e18, because converting a double outside the 64-bit
  // range is undefined.
  if (raw >= 9.2e18)
    result = std::numeric_limits<std::int64_t>::max();
  else if (raw <= -9.2e18)
    result = std::numeric_limits<std::int64_t>::min();
  else if (!std::isnan(raw))
    result = static_cast<std::int64_t>(raw);
  result = std::min(std::max(result, minimumBitrate), maximumBitrate);
  // The user's ceiling comes last and only lowers the result, so it wins even over minimumBitrate.
  if (maxBitrate && *maxBitrate < result) result = *maxBitrate;
  return result;
}

// One and a half times the bytes of one second at the average rate: 8,000,000 bits give 1,000,000
// bytes and a limit of 1,500,000. Dividing by 8 first keeps the multiplication by 3 from
// overflowing even at the largest 64-bit bit rate.
std::int64_t dataRateLimitBytes(std::int64_t bitrate) {
  return bitrate / 8 * 3 / 2;
}

std::string VideoEncoderError::description() const {
  return "Couldn't start video streaming. Try again. Technical details: " + std::string(displayName(codec)) +
         " encoder error " + std::to_string(status) + ".";
}

Expected<std::shared_ptr<VideoEncoder>, VideoEncoderError> VideoEncoder::create(FrameHeader::Codec codec,
                                                                                std::int64_t width,
                                                                                std::int64_t height,
                                                                                const VideoEncoderSettings& settings,
                                                                                LiveSettings liveSettings,
                                                                                const VideoEncoderOptions& options) {
  // videoCodec() maps everything but hevc to h264, so without this check a jpeg request would
  // silently open an H.264 session.
  if (codec == FrameHeader::Codec::jpeg) throw std::invalid_argument("VideoEncoder takes h264 or hevc");
  media::VideoSessionOptions sessionOptions;
  sessionOptions.codec = videoCodec(codec);
  sessionOptions.width = sessionDimension(width);
  sessionOptions.height = sessionDimension(height);
  sessionOptions.keyframeInterval = settings.keyframeInterval;
  sessionOptions.rate = rateSettings(settings, width, height);
  sessionOptions.threads = options.threads;
  sessionOptions.renderNodes = options.renderNodes;
  auto session = media::VideoCompressionSession::create(sessionOptions);
  if (!session) return Unexpected(VideoEncoderError{VideoEncoderError::Kind::sessionCreation, codec, session.error()});

  std::shared_ptr<VideoEncoder> encoder(
      new VideoEncoder(codec, width, height, settings, std::move(liveSettings), std::move(*session)));
  auto& log = *encoder->log_;
  const auto name = displayName(codec);
  if (auto failure = encoder->session_->hardwareFailure())
    log.info("{} hardware encoder unavailable: {}", name, media::describeStatus(*failure));
  encoder->logRefusedOptions();
  log.info("{} encoder {}x{} at {} fps, {} Mbit/s", name, width, height, settings.frameRate,
           settings.bitrate(width, height) / 1'000'000);
  // Without a GPU encoder every stream is in software: worth saying once, not as a fault on every start.
  static std::once_flag softwareNoted;
  if (!encoder->hardware_)
    std::call_once(softwareNoted, [&] {
      log.info("{} encoder is in software (no hardware encoder here): it costs more CPU than a GPU would", name);
    });

  // The encoder owns the thread, so a shared pointer in the handler would form a cycle and keep
  // both alive forever. The thread can only be made here, after the constructor, because a weak
  // pointer needs the finished shared one.
  std::weak_ptr<VideoEncoder> weak = encoder;
  encoder->thread_ = std::make_unique<EncoderThread<Job>>(
      "jx-video-encode", options.waitingFrames,
      EncoderThread<Job>::Handlers{
          [weak](Job& job) {
            if (auto self = weak.lock()) self->process(job);
          },
          [](Job& dropped, Job& next) { next.forceKeyframe = next.forceKeyframe || dropped.forceKeyframe; }});
  return encoder;
}

bool VideoEncoder::hardwareHEVCAvailable() {
  // Probed on the first call and kept for the life of the process.
  static const bool available = media::hardwareEncoderAvailable(media::VideoCodec::hevc);
  return available;
}

VideoEncoder::VideoEncoder(FrameHeader::Codec codec, std::int64_t width, std::int64_t height,
                           const VideoEncoderSettings& settings, LiveSettings liveSettings,
                           std::unique_ptr<media::VideoCompressionSession> session)
    : FrameEncoderBase(width, height),
      codec_(codec),
      settings_(settings),
      liveSettings_(std::move(liveSettings)),
      log_(log::logger("encoder")),
      applied_(settings),
      session_(std::move(session)),
      hardware_(session_->isHardwareAccelerated()),
      packetOutput_([this](const media::EncodedPacket& packet) { output(packet); }),
      converter_(codec) {
  converter_.addParameterSets(session_->extradata());
}

VideoEncoder::~VideoEncoder() {
  thread_.reset();
}

void VideoEncoder::encode(media::PixelBufferRef picture, Clock::TimePoint presentationTime, bool forceKeyframe) {
  // Settings are compared with the last ones noted, not with what the session runs at, so each
  // change is handed over once. If several changes arrive before the thread gets to them, the
  // newest replaces the others.
  if (liveSettings_) {
    VideoEncoderSettings current = liveSettings_();
    std::lock_guard lock(appliedMutex_);
    if (!(current == applied_)) {
      applied_ = current;
      pending_ = std::move(current);
    }
  }
  if (thread_->submit({{std::move(picture), presentationTime}, forceKeyframe}).droppedOlder) {
    const std::uint64_t dropped = ++droppedPictures_;
    if (isPowerOfTen(dropped)) log_->warn("encoder is behind: {} waiting frames dropped", dropped);
  }
}

void VideoEncoder::invalidate() {
  thread_->stop();
}

void VideoEncoder::process(Job& job) {
  std::optional<VideoEncoderSettings> settings;
  {
    std::lock_guard lock(appliedMutex_);
    // The swap empties pending_ and ends the lock at once, so encode() never waits while the
    // session changes its rate.
    settings.swap(pending_);
  }
  bool force = job.forceKeyframe;
  if (settings && applyRateSettings(*settings)) force = true;
  const auto interval = std::chrono::duration<double>(settings_.keyframeIntervalSeconds);
  // Measured in presentation time: with a 2 second interval and the last key frame at 10.0 s, a
  // picture at 12.0 s is forced.
  if (lastKeyframe_ && job.presentationTime - *lastKeyframe_ >= interval) force = true;
  // A forced picture counts as the newest key frame now: the encoder may still hold pictures that went in before
  // it, and waiting for its key frame to come out would force those too.
  if (force) noteKeyframe(job.presentationTime);

  const std::int64_t time = micros(job.presentationTime);
  // Added before the call because packets may come out during encode(), and output() looks up
  // their capture time in this list.
  inFlight_.emplace_back(time, job.presentationTime);
  if (int status = session_->encode(job.picture, time, force, packetOutput_); status < 0) {
    // The picture will yield no packet, so its entry goes, unless output() has already taken it.
    if (!inFlight_.empty() && inFlight_.back().first == time) inFlight_.pop_back();
    log_->error("encode failed: {}", status);
  }
}

// Returns true when the encoder was reopened, so the next picture is a key frame anyway.
bool VideoEncoder::applyRateSettings(const VideoEncoderSettings& settings) {
  const auto rate = rateSettings(settings, width(), height());
  auto change = session_->setRate(rate, packetOutput_);
  if (!change) {
    log_->info("encoder ignored rate settings: {}", change.error());
    return false;
  }
  log_->info("{} encoder {}x{} at {} fps, {} Mbit/s", displayName(codec_), width(), height(), settings.frameRate,
             rate.averageBitrate / 1'000'000);
  if (*change != media::VideoCompressionSession::RateChange::reopened) return false;
  logRefusedOptions();
  // A reopened session can have new parameter sets, which the converter needs before the next key
  // frame is converted.
  converter_.addParameterSets(session_->extradata());
  return true;
}

void VideoEncoder::noteKeyframe(Clock::TimePoint presentationTime) {
  // Moves only forward: after a picture at 12 s was forced, an older key frame from 11 s coming
  // out late leaves the time at 12 s.
  if (!lastKeyframe_ || *lastKeyframe_ < presentationTime) lastKeyframe_ = presentationTime;
}

void VideoEncoder::output(const media::EncodedPacket& packet) {
  const auto size = session_->encodedSize();
  EncodedFrame frame{codec_, FrameBuffer(packet.annexB.size() + 256), packet.isKeyframe,
                     presentationTimeOf(packet.presentationTimeMicros), size.width, size.height};
  // A key frame that cannot carry its parameter sets would not decode on its own: it is lost.
  if (!converter_.convert(packet.annexB, packet.isKeyframe, frame.data)) return;
  if (packet.isKeyframe) noteKeyframe(frame.presentationTime);
  thread_->deliver([&] {
    if (onFrame()) onFrame()(std::move(frame));
  });
}

// The captured time of the picture a packet came from. Pictures leave in the order they went in; a time the
// session had to nudge up falls back to the packet's own microseconds.
Clock::TimePoint VideoEncoder::presentationTimeOf(std::int64_t time) {
  // With 100, 200 and 300 in flight, a packet at 200 discards 100, returns the capture time of 200
  // and leaves 300. A packet at 201 removes 100 and 200, matches neither and uses its own time.
  while (!inFlight_.empty() && inFlight_.front().first <= time) {
    const auto [sent, captured] = inFlight_.front();
    inFlight_.pop_front();
    if (sent == time) return captured;
  }
  return Clock::TimePoint(std::chrono::duration_cast<Clock::Duration>(std::chrono::microseconds(time)));
}

void VideoEncoder::logRefusedOptions() {
  for (const auto& refused : session_->refusedOptions())
    log_->info("encoder ignored {}: {}", refused.name, refused.status);
}

}  // namespace jx
