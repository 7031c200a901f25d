/*
 * Encodes captured pictures as H.264 for WebRTC through a media::VideoCompressionSession, and has
 * the factory choose this encoder by codec name. encode() notes each picture's times in inFlight_
 * and passes it to the session; packets return through output_ to deliver(), which finds the
 * matching entry, rewrites the units and calls the callback. mutex_ guards the session pointer,
 * size, rates and callback, and is let go before the session encodes or the callback runs.
 * inFlight_, converter_ and lastKeyFrame_ are used outside it, so encoding, rate changes, resets
 * and delivery must not overlap.
 */
#include "webrtc/LowLatencyH264Encoder.h"

#include <algorithm>
#include <climits>

#include "capture/VideoEncoder.h"

namespace jx {

namespace {

constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

}  // namespace

bool LowLatencyH264Encoder::hardwareAvailable() {
  // Asked once, at the first call, and kept for the life of the process. The render nodes are
  // those of default Options, not of any encoder instance.
  static const bool available = media::hardwareEncoderAvailable(media::VideoCodec::h264, Options{}.renderNodes,
                                                                media::H264Profile::constrainedBaseline);
  return available;
}

LowLatencyH264Encoder::LowLatencyH264Encoder(Options options)
    : options_(std::move(options)), log_(log::logger("webrtc")) {
  output_ = [this](const media::EncodedPacket& packet) { deliver(packet); };
}

LowLatencyH264Encoder::~LowLatencyH264Encoder() {
  release();
}

void LowLatencyH264Encoder::setCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  callback_ = std::move(callback);
}

int LowLatencyH264Encoder::startEncode(const rtc::VideoEncoderSettings& settings, int) {
  {
    std::lock_guard lock(mutex_);
    bitrate_ = static_cast<std::int64_t>(settings.startBitrateKbps) * 1000;
    frameRate_ = settings.maxFramerate == 0 ? 1 : settings.maxFramerate;
    mode_ = settings.mode;
  }
  return resetSession(settings.width, settings.height) ? rtc::kVideoCodecOk : rtc::kVideoCodecError;
}

int LowLatencyH264Encoder::encode(const rtc::VideoFrame& frame, std::span<const rtc::VideoFrameType> frameTypes) {
  // Frames carry the captured picture itself (BGRA or NV12); the session converts what it must.
  const media::PixelBufferRef& picture = frame.buffer;
  if (!picture) return rtc::kVideoCodecError;
  const int width = picture->width(), height = picture->height();
  bool key = std::find(frameTypes.begin(), frameTypes.end(), rtc::VideoFrameType::key) != frameTypes.end();
  bool current;
  {
    std::lock_guard lock(mutex_);
    current = session_ && width == width_ && height == height_;
  }
  // A picture of another size, or a missing session, needs a new session. If making it fails
  // session_ stays null, so the next picture tries again.
  if (!current) {
    if (!resetSession(width, height)) return rtc::kVideoCodecError;
    key = true;
  }
  const auto now = std::chrono::steady_clock::now();
  // lastKeyFrame_ is set in deliver() when a key frame comes out, not when one is asked for;
  // before the first it is empty and forces nothing.
  if (lastKeyFrame_ && now - *lastKeyFrame_ >= kMaxKeyFrameIntervalDuration) key = true;

  media::VideoCompressionSession* session;
  {
    std::lock_guard lock(mutex_);
    session = session_.get();
  }
  if (!session) return rtc::kVideoCodecError;
  const std::int64_t micros = frame.timeStampNs / 1000;
  // Queued before the call, since the packet may come back while encode() is still running. Beyond
  // 16 entries the oldest goes; a packet that still arrives for it gets the fallback values in
  // deliver().
  inFlight_.push_back({micros, frame.timeStamp(), frame.timeStampNs / 1'000'000, frame.rotation});
  if (inFlight_.size() > 16) inFlight_.pop_front();
  if (const media::MediaStatus status = session->encode(picture, micros, key, output_); status != 0) {
    log_->error("H.264 encode failed: {}", status);
    return rtc::kVideoCodecError;
  }
  return rtc::kVideoCodecOk;
}

int LowLatencyH264Encoder::setBitrate(std::uint32_t bitrateKbps, std::uint32_t) {
  std::int64_t frameRate;
  media::VideoCompressionSession* session;
  {
    std::lock_guard lock(mutex_);
    // Stored even without a session, so the next one starts at this rate. The cast comes first
    // because a 32-bit product would wrap above 4,294,967 kbit/s.
    bitrate_ = static_cast<std::int64_t>(bitrateKbps) * 1000;
    frameRate = frameRate_;
    session = session_.get();
  }
  if (session) applyRate(*session, static_cast<std::int64_t>(bitrateKbps) * 1000, frameRate);
  return rtc::kVideoCodecOk;
}

int LowLatencyH264Encoder::release() {
  std::unique_ptr<media::VideoCompressionSession> session;
  {
    std::lock_guard lock(mutex_);
    // Moved out so the session is destroyed on return, after the lock is let go. The callback goes
    // as well: a later start needs setCallback() again before images are handed on.
    session = std::move(session_);
    callback_ = nullptr;
  }
  return rtc::kVideoCodecOk;
}

std::string LowLatencyH264Encoder::implementationName() const {
  std::lock_guard lock(mutex_);
  return (encoderName_.empty() ? std::string("libavcodec") : encoderName_) + " low latency";
}

media::VideoRateSettings LowLatencyH264Encoder::rateSettings(std::int64_t bitrate, std::int64_t frameRate) {
  // Frame rate comes first here but second in the parameters; both are std::int64_t, so a swap
  // would still compile.
  return {frameRate, bitrate, dataRateLimitBytes(bitrate)};
}

std::int64_t LowLatencyH264Encoder::bitrate() const {
  std::lock_guard lock(mutex_);
  return bitrate_;
}

std::int64_t LowLatencyH264Encoder::frameRate() const {
  std::lock_guard lock(mutex_);
  return frameRate_;
}

std::optional<media::VideoRateSettings> LowLatencyH264Encoder::sessionRate() const {
  std::lock_guard lock(mutex_);
  if (!session_) return std::nullopt;
  return lastRate_;
}

bool LowLatencyH264Encoder::resetSession(int width, int height) {
  std::unique_ptr<media::VideoCompressionSession> previous;
  std::int64_t bitrate, frameRate;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(session_);
    bitrate = bitrate_;
    frameRate = frameRate_;
  }
  // The old session ends before the new one is created, so this encoder never holds two at once.
  previous.reset();
  auto session = makeSession(width, height, bitrate, frameRate);
  if (!session) return false;
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
  width_ = width;
  height_ = height;
  return true;
}

std::unique_ptr<media::VideoCompressionSession> LowLatencyH264Encoder::makeSession(int width, int height,
                                                                                   std::int64_t bitrate,
                                                                                   std::int64_t frameRate) {
  media::VideoSessionOptions options;
  options.codec = media::VideoCodec::h264;
  options.h264Profile = media::H264Profile::constrainedBaseline;
  options.width = width;
  options.height = height;
  options.keyframeInterval = kMaxKeyFrameInterval;
  options.rate = rateSettings(bitrate, frameRate);
  options.threads = options_.threads;
  options.renderNodes = options_.renderNodes;
  auto created = media::VideoCompressionSession::create(options);
  if (!created) {
    log_->error("H.264 encoder could not be created: {}", created.error());
    return nullptr;
  }
  auto session = std::move(*created);
  for (const auto& refused : session->refusedOptions())
    log_->info("H.264 encoder ignored {}: {}", refused.name, refused.status);
  {
    std::lock_guard lock(mutex_);
    encoderName_ = session->encoderName();
    lastRate_ = options.rate;
  }
  // A new session starts its stream afresh: its own parameter sets, a key frame first.
  converter_ = AnnexBConverter(FrameHeader::Codec::h264);
  converter_.addParameterSets(session->extradata());
  inFlight_.clear();
  log_->info("H.264 encoder {}x{}, low-latency rate control", session->encodedSize().width,
             session->encodedSize().height);
  return session;
}

void LowLatencyH264Encoder::applyRate(media::VideoCompressionSession& session, std::int64_t bitrate,
                                      std::int64_t frameRate) {
  const auto rate = rateSettings(bitrate, frameRate);
  auto changed = session.setRate(rate, output_);
  // A refused rate is only logged: bitrate_ keeps what was asked for, lastRate_ what the session
  // last accepted.
  if (!changed) {
    log_->info("H.264 encoder ignored the rate {}: {}", bitrate, changed.error());
    return;
  }
  std::lock_guard lock(mutex_);
  lastRate_ = rate;
}

void LowLatencyH264Encoder::deliver(const media::EncodedPacket& packet) {
  // Packets are expected in presentation order, so earlier entries will get none. With 1000, 2000
  // and 3000 queued, a packet at 2000 drops the first, takes the second and leaves the third.
  while (!inFlight_.empty() && inFlight_.front().presentationMicros < packet.presentationTimeMicros)
    inFlight_.pop_front();
  FrameInfo info{packet.presentationTimeMicros, 0, packet.presentationTimeMicros / 1000, 0};
  if (!inFlight_.empty() && inFlight_.front().presentationMicros == packet.presentationTimeMicros) {
    info = inFlight_.front();
    inFlight_.pop_front();
  }
  FrameBuffer units;
  if (!converter_.convert(packet.annexB, packet.isKeyframe, units)) return;
  // Length-prefixed units become start-code units: each 4-byte length is replaced by the start code in place.
  const auto prefixed = units.payload();
  rtc::EncodedImage image;
  image.buffer.assign(prefixed.begin(), prefixed.end());
  for (std::size_t offset = 0; offset + H264::lengthPrefixSize <= image.buffer.size();) {
    // The length is read before the start code overwrites it; both take 4 bytes, so nothing
    // shifts. Units of 5 and 3 bytes start at offsets 0 and 9, and the loop ends at 16, the
    // buffer's size.
    const std::size_t length = (std::size_t(image.buffer[offset]) << 24) | (std::size_t(image.buffer[offset + 1]) << 16) |
                               (std::size_t(image.buffer[offset + 2]) << 8) | std::size_t(image.buffer[offset + 3]);
    std::copy(std::begin(kStartCode), std::end(kStartCode), image.buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += H264::lengthPrefixSize + length;
  }
  Callback callback;
  {
    std::lock_guard lock(mutex_);
    // Clearing the lowest bit rounds an odd size down: 1081 is reported as 1080.
    image.encodedWidth = static_cast<int>(width_ & ~1);
    image.encodedHeight = static_cast<int>(height_ & ~1);
    image.contentType = mode_ == rtc::VideoCodecMode::screensharing ? rtc::VideoContentType::screenshare
                                                                     : rtc::VideoContentType::unspecified;
    // Copied under the lock and called after it, so the callback can use accessors such as
    // bitrate(), which take the lock themselves.
    callback = callback_;
  }
  image.rtpTimeStamp = info.rtpTimeStamp;
  image.captureTimeMs = info.captureTimeMs;
  image.rotation = info.rotation;
  image.qp = -1;
  image.frameType = packet.isKeyframe ? rtc::VideoFrameType::key : rtc::VideoFrameType::delta;
  if (packet.isKeyframe) lastKeyFrame_ = std::chrono::steady_clock::now();
  if (callback) callback(image, rtc::CodecSpecificInfo{"H264", 1});
}

std::shared_ptr<rtc::VideoEncoder> EncoderFactory::createEncoder(const rtc::VideoCodecInfo& info) const {
  // Only the name is compared; the new encoder gets default Options, and hardwareAvailable() is
  // not asked. Other codecs go to base_.
  if (info.name == rtc::kVideoCodecH264Name) return std::make_shared<LowLatencyH264Encoder>();
  return base_->createEncoder(info);
}

}  // namespace jx
