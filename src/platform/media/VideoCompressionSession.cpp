#include "platform/media/VideoCompressionSession.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "platform/media/ColorConversion.h"

namespace jx::media {

namespace {

struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct BufferDeleter {
  void operator()(AVBufferRef* buffer) const { av_buffer_unref(&buffer); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferDeleter>;

void quietLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
}

const char* softwareEncoderName(VideoCodec codec) {
  return codec == VideoCodec::hevc ? "libx265" : "libx264";
}

const char* hardwareEncoderName(VideoCodec codec) {
  return codec == VideoCodec::hevc ? "hevc_vaapi" : "h264_vaapi";
}

std::int64_t clampToInt(std::int64_t value) {
  return std::clamp<std::int64_t>(value, 0, INT_MAX);
}

struct Hardware {
  BufferPtr device;
  BufferPtr frames;
};

Expected<Hardware, MediaStatus> openHardware(const std::filesystem::path& renderNode, PictureSize size) {
  AVBufferRef* device = nullptr;
  if (int status = av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, renderNode.c_str(), nullptr, 0);
      status < 0)
    return Unexpected(status);
  Hardware hardware{BufferPtr(device), BufferPtr(av_hwframe_ctx_alloc(device))};
  if (!hardware.frames) return Unexpected(AVERROR(ENOMEM));
  auto* frames = reinterpret_cast<AVHWFramesContext*>(hardware.frames->data);
  frames->format = AV_PIX_FMT_VAAPI;
  frames->sw_format = AV_PIX_FMT_NV12;
  frames->width = size.width;
  frames->height = size.height;
  frames->initial_pool_size = 8;
  if (int status = av_hwframe_ctx_init(hardware.frames.get()); status < 0) return Unexpected(status);
  return hardware;
}

void applyRate(AVCodecContext* context, const VideoRateSettings& rate) {
  context->bit_rate = std::max<std::int64_t>(rate.averageBitrate, 0);
  // The limit holds over one second, so the buffer is what may be sent in one second.
  const std::int64_t limitBits = clampToInt(rate.dataRateLimitBytes * 8);
  context->rc_max_rate = limitBits;
  context->rc_buffer_size = static_cast<int>(limitBits);
}

// One open libavcodec encoder. Options are set in the order the streaming properties are listed: real time,
// profile, no reordering, key-frame interval, then the rate. A refused option is noted and the encoder opened
// without it.
Expected<CodecContextPtr, MediaStatus> openEncoder(const AVCodec* encoder, const VideoSessionOptions& options,
                                                   PictureSize size, const VideoRateSettings& rate,
                                                   AVBufferRef* hardwareFrames, std::vector<RefusedOption>& refused) {
  CodecContextPtr context(avcodec_alloc_context3(encoder));
  if (!context) return Unexpected(AVERROR(ENOMEM));
  auto setPrivate = [&](const char* name, const char* value) {
    if (int status = av_opt_set(context->priv_data, name, value, 0); status < 0) refused.push_back({name, status});
  };
  auto setGeneric = [&](const char* name, std::int64_t value) {
    if (int status = av_opt_set_int(context.get(), name, value, 0); status < 0) refused.push_back({name, status});
  };
  const bool hevc = options.codec == VideoCodec::hevc;
  const int threads = options.threads > 0 ? options.threads
                                          : streamThreads(options.codec, size.width, size.height, rate.frameRate);
  context->width = size.width;
  context->height = size.height;
  context->time_base = AVRational{1, 1'000'000};
  context->framerate = AVRational{static_cast<int>(std::clamp<std::int64_t>(rate.frameRate, 1, 1000)), 1};
  // What libyuv's conversion produces: BT.601 matrix, video range, from sRGB pictures.
  context->color_range = AVCOL_RANGE_MPEG;
  context->colorspace = AVCOL_SPC_SMPTE170M;
  context->color_primaries = AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_IEC61966_2_1;
  if (hardwareFrames) {
    context->pix_fmt = AV_PIX_FMT_VAAPI;
    context->hw_frames_ctx = av_buffer_ref(hardwareFrames);
    if (!context->hw_frames_ctx) return Unexpected(AVERROR(ENOMEM));
    setPrivate("async_depth", "1");  // hand each picture back before the next one goes in
  } else {
    context->pix_fmt = hevc ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    setPrivate("preset", "ultrafast");
    setPrivate("tune", "zerolatency");
  }
  const bool baseline = !hevc && options.h264Profile == H264Profile::constrainedBaseline;
  // libx264's "baseline" is constrained baseline; VAAPI names it as such.
  setPrivate("profile", hevc ? "main" : baseline ? (hardwareFrames ? "constrained_baseline" : "baseline") : "high");
  setGeneric("bf", 0);
  setGeneric("g", std::clamp<std::int64_t>(options.keyframeInterval, 1, INT_MAX));
  if (!hardwareFrames) {
    // libx265 otherwise turns a forced key frame into an I-frame that does not reset decoding.
    setPrivate("forced-idr", "1");
    if (hevc) {
      // With open GOPs even a forced IDR comes out as a CRA picture. libavcodec hands its thread count to x265 as
      // frame threads, each of which holds a picture back: one frame thread, no lookahead and no B-frames, so that
      // every picture comes out before the next goes in, as with x264. Threads work on one picture at a time instead,
      // on wavefront rows; `threads` sizes their pool. (x265 holds a picture back for slices too, so it gets none.)
      // Even so x265 takes about three times x264's time for a 1080p picture: the first level of mode decision, no
      // deblocking (as x264's ultrafast) and no psycho-visual tuning take a quarter off it.
      std::string params =
          "log-level=error:open-gop=0:frame-threads=1:rc-lookahead=0:bframes=0:wpp=1:rd=1:no-deblock=1:psy-rd=0";
      params += ":pools=" + std::to_string(threads);
      setPrivate("x265-params", params.c_str());
    } else if (!baseline) {
      // Entropy coding and the 8x8 transform are what High profile adds; ultrafast turns both off.
      setPrivate("coder", "cabac");
      setPrivate("8x8dct", "1");
    }
  }
  setGeneric("threads", threads);
  applyRate(context.get(), rate);
  if (int status = avcodec_open2(context.get(), encoder, nullptr); status < 0) return Unexpected(status);
  return context;
}

void releasePicture(void* opaque, std::uint8_t*) {
  delete static_cast<PixelBufferRef*>(opaque);
}

}  // namespace

// libx265 3.5 keeps a few hundred KB of every encoder it opens for good (its SAO buffers, one set per row of
// blocks: about 300 KB at 2048x1536), so each HEVC viewer grew the process. A software HEVC encoder whose stream ends
// is parked instead, and a stream with the same settings that starts within the parking time takes it; at most two
// wait. A parked encoder holds its pictures (some 150 MB at 2048x1536) and threads: a thread of the parking's own
// closes it once its time is up, so memory still comes back when the viewers have gone.
struct ParkedEncoder {
  std::string key;
  CodecContextPtr codec;
  std::vector<RefusedOption> refused;
  std::int64_t lastPresentationTime = INT64_MIN;
  std::chrono::steady_clock::time_point closeAt;
};

class EncoderParking {
 public:
  ~EncoderParking() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (closer_.joinable()) closer_.join();
  }
  void park(ParkedEncoder encoder) {
    std::vector<ParkedEncoder> closing;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      encoder.closeAt = std::chrono::steady_clock::now() + parkingTime_;
      parked_.push_back(std::move(encoder));
      if (parked_.size() > kMostParked) {
        closing.push_back(std::move(parked_.front()));
        parked_.erase(parked_.begin());
      }
      if (!closer_.joinable()) closer_ = std::thread([this] { closeWhenDue(); });
    }
    changed_.notify_all();
  }
  std::optional<ParkedEncoder> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(parked_.begin(), parked_.end(), [&](const auto& parked) { return parked.key == key; });
    if (found == parked_.end()) return std::nullopt;
    ParkedEncoder taken = std::move(*found);
    parked_.erase(found);
    return taken;
  }
  void clear() {
    std::vector<ParkedEncoder> closing;
    std::lock_guard lock(mutex_);
    closing.swap(parked_);
  }
  void setParkingTime(std::chrono::milliseconds time) {
    std::lock_guard lock(mutex_);
    parkingTime_ = time;
  }

 private:
  static constexpr std::size_t kMostParked = 2;

  // Encoders are closed outside the lock: closing joins their threads.
  void closeWhenDue() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      if (parked_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto due = std::min_element(parked_.begin(), parked_.end(), [](const auto& a, const auto& b) {
                         return a.closeAt < b.closeAt;
                       })->closeAt;
      if (changed_.wait_until(lock, due) != std::cv_status::timeout) continue;
      std::vector<ParkedEncoder> closing;
      const auto now = std::chrono::steady_clock::now();
      for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->closeAt <= now) {
          closing.push_back(std::move(*it));
          it = parked_.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      closing.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ParkedEncoder> parked_;
  std::chrono::milliseconds parkingTime_{std::chrono::seconds(30)};
  bool stopping_ = false;
  std::thread closer_;
};

EncoderParking& encoderParking() {
  static EncoderParking parking;
  return parking;
}

// Everything openEncoder makes of the options.
std::string parkingKey(const VideoSessionOptions& options, PictureSize size) {
  return std::to_string(static_cast<int>(options.codec)) + ' ' + std::to_string(size.width) + 'x' +
         std::to_string(size.height) + ' ' + std::to_string(options.keyframeInterval) + ' ' +
         std::to_string(options.rate.frameRate) + ' ' + std::to_string(options.rate.averageBitrate) + ' ' +
         std::to_string(options.rate.dataRateLimitBytes) + ' ' + std::to_string(options.threads);
}

bool parksItsEncoder(const VideoSessionOptions& options, bool hardware) {
  return options.codec == VideoCodec::hevc && !hardware;
}

struct VideoCompressionSession::Context {
  VideoSessionOptions options;
  PictureSize size;
  const AVCodec* encoder = nullptr;
  std::string name;
  Hardware hardware;
  std::optional<MediaStatus> hardwareFailure;
  CodecContextPtr codec;
  std::vector<RefusedOption> refused;
  VideoRateSettings rate;
  FramePtr wrapped{av_frame_alloc()};
  FramePtr converted;
  FramePtr uploaded;
  PacketPtr packet{av_packet_alloc()};
  std::int64_t lastPresentationTime = INT64_MIN;
  // A parked encoder taken over: its pictures go on after its last one (as it expects times to rise), shifted by
  // ptsShift, and the first is a key frame, as it still holds the pictures of the stream before.
  std::optional<std::int64_t> continueAfter;
  std::int64_t ptsShift = 0;

  bool isHardware() const { return hardware.frames != nullptr; }
  AVPixelFormat inputFormat() const {
    return isHardware() || options.codec == VideoCodec::h264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  }

  // The picture as the encoder takes it. An NV12 picture going to an NV12 encoder is lent, not copied: the frame
  // holds a reference until libavcodec lets go of it.
  Expected<AVFrame*, MediaStatus> input(const PixelBufferRef& picture) {
    if (picture->width() < size.width || picture->height() < size.height) return Unexpected(AVERROR(EINVAL));
    AVFrame* software = nullptr;
    if (picture->format() == PixelFormat::nv12 && inputFormat() == AV_PIX_FMT_NV12) {
      AVFrame* frame = wrapped.get();
      av_frame_unref(frame);
      const std::uint8_t* end = picture->plane(1) + static_cast<std::size_t>(picture->bytesPerRow(1)) *
                                                        picture->planeHeight(1);
      auto* holder = new PixelBufferRef(picture);
      frame->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(picture->plane(0)),
                                       static_cast<std::size_t>(end - picture->plane(0)), releasePicture, holder,
                                       AV_BUFFER_FLAG_READONLY);
      if (!frame->buf[0]) {
        delete holder;
        return Unexpected(AVERROR(ENOMEM));
      }
      for (int plane = 0; plane < 2; ++plane) {
        frame->data[plane] = const_cast<std::uint8_t*>(picture->plane(plane));
        frame->linesize[plane] = picture->bytesPerRow(plane);
      }
      frame->format = AV_PIX_FMT_NV12;
      frame->width = size.width;
      frame->height = size.height;
      software = frame;
    } else {
      if (!converted) {
        converted.reset(av_frame_alloc());
        if (!converted) return Unexpected(AVERROR(ENOMEM));
        converted->format = inputFormat();
        converted->width = size.width;
        converted->height = size.height;
        if (int status = av_frame_get_buffer(converted.get(), 0); status < 0) {
          converted.reset();
          return Unexpected(status);
        }
      }
      if (int status = av_frame_make_writable(converted.get()); status < 0) return Unexpected(status);
      const YUVPlanes planes{{converted->data[0], converted->data[1], converted->data[2]},
                             {converted->linesize[0], converted->linesize[1], converted->linesize[2]}};
      const bool done = inputFormat() == AV_PIX_FMT_NV12 ? convertToNV12(*picture, planes, size.width, size.height)
                                                          : convertToI420(*picture, planes, size.width, size.height);
      if (!done) return Unexpected(AVERROR(EINVAL));
      software = converted.get();
    }
    if (!isHardware()) return software;
    if (!uploaded) {
      uploaded.reset(av_frame_alloc());
      if (!uploaded) return Unexpected(AVERROR(ENOMEM));
    }
    av_frame_unref(uploaded.get());
    if (int status = av_hwframe_get_buffer(hardware.frames.get(), uploaded.get(), 0); status < 0)
      return Unexpected(status);
    const int status = av_hwframe_transfer_data(uploaded.get(), software, 0);
    av_frame_unref(wrapped.get());
    if (status < 0) return Unexpected(status);
    return uploaded.get();
  }

  MediaStatus receive(AVCodecContext* from, const PacketOutput& output) {
    while (true) {
      const int status = avcodec_receive_packet(from, packet.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
      if (status < 0) return status;
      output({{packet->data, static_cast<std::size_t>(packet->size)},
              (packet->flags & AV_PKT_FLAG_KEY) != 0,
              packet->pts - ptsShift});
      av_packet_unref(packet.get());
    }
  }
};

VideoCompressionSession::VideoCompressionSession(std::unique_ptr<Context> context) : context_(std::move(context)) {}
VideoCompressionSession::~VideoCompressionSession() {
  Context& context = *context_;
  if (!context.codec || !parksItsEncoder(context.options, context.isHardware())) return;
  // A changed rate opened the encoder with other settings than the options say.
  if (context.rate != context.options.rate) return;
  encoderParking().park({parkingKey(context.options, context.size), std::move(context.codec), std::move(context.refused),
                         context.lastPresentationTime});
}

void VideoCompressionSession::closeParkedEncoders() {
  encoderParking().clear();
}

void VideoCompressionSession::setEncoderParkingTime(std::chrono::milliseconds time) {
  encoderParking().setParkingTime(time);
}

Expected<std::unique_ptr<VideoCompressionSession>, MediaStatus> VideoCompressionSession::create(
    const VideoSessionOptions& options) {
  quietLibraryLogs();
  auto context = std::make_unique<Context>();
  if (!context->wrapped || !context->packet) return Unexpected(AVERROR(ENOMEM));
  context->options = options;
  context->size = {options.width & ~1, options.height & ~1};
  context->rate = options.rate;
  if (context->size.width < 2 || context->size.height < 2) return Unexpected(AVERROR(EINVAL));

  if (auto renderNode = findRenderNode(options.renderNodes)) {
    const AVCodec* encoder = avcodec_find_encoder_by_name(hardwareEncoderName(options.codec));
    auto hardware = encoder ? openHardware(*renderNode, context->size)
                            : Expected<Hardware, MediaStatus>(Unexpected(AVERROR_ENCODER_NOT_FOUND));
    if (hardware) {
      std::vector<RefusedOption> refused;
      auto codec = openEncoder(encoder, options, context->size, options.rate, hardware->frames.get(), refused);
      if (codec) {
        context->encoder = encoder;
        context->name = encoder->name;
        context->hardware = std::move(*hardware);
        context->codec = std::move(*codec);
        context->refused = std::move(refused);
        return std::unique_ptr<VideoCompressionSession>(new VideoCompressionSession(std::move(context)));
      }
      context->hardwareFailure = codec.error();
    } else {
      context->hardwareFailure = hardware.error();
    }
  }

  const AVCodec* encoder = avcodec_find_encoder_by_name(softwareEncoderName(options.codec));
  if (!encoder) return Unexpected(AVERROR_ENCODER_NOT_FOUND);
  if (parksItsEncoder(options, false))
    if (auto parked = encoderParking().take(parkingKey(options, context->size))) {
      context->encoder = encoder;
      context->name = encoder->name;
      context->codec = std::move(parked->codec);
      context->refused = std::move(parked->refused);
      if (parked->lastPresentationTime != INT64_MIN) context->continueAfter = parked->lastPresentationTime;
      return std::unique_ptr<VideoCompressionSession>(new VideoCompressionSession(std::move(context)));
    }
  auto codec = openEncoder(encoder, options, context->size, options.rate, nullptr, context->refused);
  if (!codec) return Unexpected(codec.error());
  context->encoder = encoder;
  context->name = encoder->name;
  context->codec = std::move(*codec);
  return std::unique_ptr<VideoCompressionSession>(new VideoCompressionSession(std::move(context)));
}

bool VideoCompressionSession::isHardwareAccelerated() const {
  return context_->isHardware();
}

const std::string& VideoCompressionSession::encoderName() const {
  return context_->name;
}

std::optional<MediaStatus> VideoCompressionSession::hardwareFailure() const {
  return context_->hardwareFailure;
}

PictureSize VideoCompressionSession::encodedSize() const {
  return context_->size;
}

const std::vector<RefusedOption>& VideoCompressionSession::refusedOptions() const {
  return context_->refused;
}

std::span<const std::uint8_t> VideoCompressionSession::extradata() const {
  const AVCodecContext* codec = context_->codec.get();
  if (!codec->extradata || codec->extradata_size <= 0) return {};
  return {codec->extradata, static_cast<std::size_t>(codec->extradata_size)};
}

Expected<VideoCompressionSession::RateChange, MediaStatus> VideoCompressionSession::setRate(
    const VideoRateSettings& rate, const PacketOutput& output) {
  Context& context = *context_;
  if (rate == context.rate) return RateChange::unchanged;
  // libx264 picks up a new bitrate and buffer between two pictures; a new frame rate needs a new encoder.
  if (!context.isHardware() && context.options.codec == VideoCodec::h264 && rate.frameRate == context.rate.frameRate) {
    applyRate(context.codec.get(), rate);
    context.rate = rate;
    return RateChange::inPlace;
  }
  std::vector<RefusedOption> refused;
  auto fresh = openEncoder(context.encoder, context.options, context.size, rate, context.hardware.frames.get(), refused);
  if (!fresh) return Unexpected(fresh.error());
  if (avcodec_send_frame(context.codec.get(), nullptr) == 0) (void)context.receive(context.codec.get(), output);
  context.codec = std::move(*fresh);
  context.refused = std::move(refused);
  context.rate = rate;
  return RateChange::reopened;
}

MediaStatus VideoCompressionSession::encode(const PixelBufferRef& picture, std::int64_t presentationTimeMicros,
                                            bool forceKeyframe, const PacketOutput& output) {
  Context& context = *context_;
  if (!picture) return AVERROR(EINVAL);
  auto frame = context.input(picture);
  if (!frame) return frame.error();
  if (context.continueAfter) {
    context.ptsShift = *context.continueAfter + 1 - presentationTimeMicros;
    context.lastPresentationTime = *context.continueAfter;
    context.continueAfter.reset();
    forceKeyframe = true;
  }
  const std::int64_t shifted = presentationTimeMicros + context.ptsShift;
  const std::int64_t pts =
      context.lastPresentationTime == INT64_MIN ? shifted : std::max(shifted, context.lastPresentationTime + 1);
  context.lastPresentationTime = pts;
  (*frame)->pts = pts;
  (*frame)->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const int status = avcodec_send_frame(context.codec.get(), *frame);
  av_frame_unref(context.wrapped.get());
  if (context.uploaded) av_frame_unref(context.uploaded.get());
  if (status < 0) return status;
  return context.receive(context.codec.get(), output);
}

int streamThreads(VideoCodec codec, int width, int height, std::int64_t frameRate) {
  // What one thread keeps up with at ultrafast (x264) and at the settings above (x265, about three times x264's
  // work a picture), with room to spare: 1080p at 30 fps takes 2 threads in H.264 and 6 in HEVC.
  const double pixelsPerThread = codec == VideoCodec::hevc ? 11e6 : 32e6;
  const double pixels = static_cast<double>(std::max(width, 1)) * std::max(height, 1) *
                        static_cast<double>(std::clamp<std::int64_t>(frameRate, 1, 240));
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int most = std::min(cores, codec == VideoCodec::hevc ? 8 : 4);
  return std::clamp(static_cast<int>(std::ceil(pixels / pixelsPerThread)), 1, most);
}

std::optional<std::filesystem::path> findRenderNode(const std::filesystem::path& folder) {
  std::error_code error;
  std::optional<std::filesystem::path> first;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.starts_with("renderD") && (!first || name < first->filename().string())) first = entry->path();
  }
  return first;
}

bool hardwareEncoderAvailable(VideoCodec codec, const std::filesystem::path& renderNodes, H264Profile profile) {
  if (!findRenderNode(renderNodes)) return false;
  VideoSessionOptions probe;
  probe.codec = codec;
  probe.h264Profile = profile;
  probe.width = 640;
  probe.height = 360;
  probe.rate = {30, 1'000'000, 187'500};
  probe.threads = 1;
  probe.renderNodes = renderNodes;
  auto session = VideoCompressionSession::create(probe);
  return session && (*session)->isHardwareAccelerated();
}

}  // namespace jx::media
