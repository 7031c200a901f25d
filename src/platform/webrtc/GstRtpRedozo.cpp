#include "platform/webrtc/GstRtpRedozo.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <thread>

#include "core/Log.h"
#include "platform/webrtc/GstHandles.h"

namespace jx::rtc {

namespace {

void freeBytes(gpointer bytes) {
  delete static_cast<std::vector<std::uint8_t>*>(bytes);
}

}  // namespace

GstRtpRedozo::GstRtpRedozo(std::shared_ptr<VideoEncoderFactory> encoderFactory,
                           std::vector<RtpEncodingParameters> encodings)
    : encoderFactory_(std::move(encoderFactory)) {
  if (encodings.empty()) encodings.emplace_back();
  parameters_.encodings = std::move(encodings);
}

GstRtpRedozo::~GstRtpRedozo() {
  stop();
}

RtpParameters GstRtpRedozo::parameters() const {
  std::lock_guard lock(mutex_);
  return parameters_;
}

bool GstRtpRedozo::setParameters(const RtpParameters& parameters) {
  std::lock_guard lock(mutex_);
  if (parameters.encodings.size() != parameters_.encodings.size()) return false;
  parameters_ = parameters;
  return true;
}

std::shared_ptr<VideoTrack> GstRtpRedozo::track() const {
  std::lock_guard lock(mutex_);
  return track_;
}

void GstRtpRedozo::setTrack(std::shared_ptr<VideoTrack> track) {
  std::shared_ptr<VideoTrack> previous;
  {
    std::lock_guard lock(mutex_);
    if (track_ == track) return;
    previous = std::exchange(track_, track);
    lastAcceptedNs_.reset();
  }
  if (previous) previous->source()->removeSink(this);
  if (track) track->source()->addSink(shared_from_this());
}

void GstRtpRedozo::onFrame(const VideoFrame& frame) {
  std::lock_guard lock(mutex_);
  if (!sending_ || stopped_ || !thread_) return;
  // The encoding's frame rate: a frame that comes much sooner than one interval after the last one sent is skipped.
  const double maxFramerate = parameters_.encodings.front().maxFramerate.value_or(0);
  if (maxFramerate > 0 && lastAcceptedNs_) {
    const double intervalNs = 1e9 / maxFramerate;
    if (static_cast<double>(frame.timeStampNs - *lastAcceptedNs_) < intervalNs * 0.75) return;
  }
  lastAcceptedNs_ = frame.timeStampNs;
  submitLocked(frame, std::exchange(keyFrameRequested_, false));
}

void GstRtpRedozo::attach(GstElement* appsrc, VideoCodecInfo codec) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (appsrc_) gst_object_unref(appsrc_);
  appsrc_ = GST_ELEMENT(gst_object_ref(appsrc));
  codec_ = std::move(codec);
  if (!thread_) {
    thread_ = std::make_unique<EncoderThread<Job>>(
        "webrtc-encode", 1,
        EncoderThread<Job>::Handlers{[this](Job& job) { process(job); },
                                     [](Job& dropped, Job& next) { next.keyFrame = next.keyFrame || dropped.keyFrame; }});
  }
}

void GstRtpRedozo::setSending(bool sending) {
  std::optional<VideoFrame> newest;
  std::shared_ptr<VideoTrack> track;
  {
    std::lock_guard lock(mutex_);
    if (sending_ == sending || stopped_) return;
    sending_ = sending;
    if (!sending) return;
    keyFrameRequested_ = true;
    track = track_;
  }
  if (track) newest = track->source()->lastFrame();
  std::lock_guard lock(mutex_);
  if (newest && sending_ && thread_) {
    lastAcceptedNs_ = newest->timeStampNs;
    submitLocked(*newest, std::exchange(keyFrameRequested_, false));
  }
}

void GstRtpRedozo::requestKeyFrame() {
  std::shared_ptr<VideoTrack> track;
  {
    std::lock_guard lock(mutex_);
    if (!sending_ || stopped_) return;
    keyFrameRequested_ = true;
    // A frame waiting for the encoder becomes the key frame; otherwise the newest picture goes again at once, as the
    // screen may not change for a long time.
    if (queued_ > 0) return;
    track = track_;
  }
  auto newest = track ? track->source()->lastFrame() : std::nullopt;
  std::lock_guard lock(mutex_);
  if (newest && sending_ && thread_ && keyFrameRequested_ && queued_ == 0)
    submitLocked(*newest, std::exchange(keyFrameRequested_, false));
}

void GstRtpRedozo::setBandwidthEstimate(std::int64_t bitrate) {
  std::lock_guard lock(mutex_);
  bandwidthEstimate_ = bitrate;
}

void GstRtpRedozo::setOnSecond(std::function<void()> onSecond) {
  std::lock_guard lock(mutex_);
  onSecond_ = std::move(onSecond);
}

GstRtpRedozo::Counters GstRtpRedozo::counters() const {
  std::lock_guard lock(mutex_);
  Counters counters = counters_;
  const Rate rate = rateLocked();
  counters.targetBitrate = static_cast<std::int64_t>(rate.bitrateKbps) * 1000;
  const auto& encoding = parameters_.encodings.front();
  counters.bandwidthLimited = encoding.maxBitrateBps && bandwidthEstimate_ < *encoding.maxBitrateBps;
  return counters;
}

void GstRtpRedozo::stop() {
  std::unique_ptr<EncoderThread<Job>> thread;
  std::shared_ptr<VideoTrack> track;
  GstElement* appsrc = nullptr;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    sending_ = false;
    thread = std::move(thread_);
    track = std::move(track_);
    appsrc = std::exchange(appsrc_, nullptr);
    onSecond_ = nullptr;
  }
  if (track) track->source()->removeSink(this);
  thread.reset();
  if (encoder_) encoder_->release();
  encoder_.reset();
  if (appsrc) gst_object_unref(appsrc);
}

GstRtpRedozo::Rate GstRtpRedozo::rateLocked() const {
  const auto& encoding = parameters_.encodings.front();
  std::int64_t bitrate = bandwidthEstimate_;
  if (encoding.maxBitrateBps) bitrate = std::min(bitrate, *encoding.maxBitrateBps);
  if (encoding.minBitrateBps) bitrate = std::max(bitrate, *encoding.minBitrateBps);
  bitrate = std::clamp<std::int64_t>(bitrate, 100'000, 4'000'000'000);
  const double framerate = encoding.maxFramerate.value_or(30);
  return {static_cast<std::uint32_t>(bitrate / 1000),
          static_cast<std::uint32_t>(std::clamp(framerate, 1.0, 240.0))};
}

void GstRtpRedozo::submitLocked(VideoFrame frame, bool keyFrame) {
  if (!thread_->submit(Job{std::move(frame), keyFrame}).droppedOlder) queued_ += 1;
}

void GstRtpRedozo::process(Job& job) {
  std::optional<VideoCodecInfo> codec;
  Rate rate;
  std::function<void()> onSecond;
  {
    std::lock_guard lock(mutex_);
    queued_ = std::max(queued_ - 1, 0);
    if (std::exchange(keyFrameRequested_, false)) job.keyFrame = true;
    if (stopped_ || !codec_) return;
    codec = codec_;
    rate = rateLocked();
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSecond_ >= std::chrono::seconds(1)) {
      lastSecond_ = now;
      onSecond = onSecond_;
    }
  }
  if (onSecond) onSecond();

  if (!encoder_ || encoderCodec_ != codec) {
    if (encoder_) encoder_->release();
    encoder_ = encoderFactory_->createEncoder(*codec);
    encoderCodec_ = codec;
    appliedRate_.reset();
    if (!encoder_) {
      log::logger("libwebrtc")->error("no encoder for {}", codec->name);
      return;
    }
    encoder_->setCallback([this](const EncodedImage& image, const CodecSpecificInfo&) {
      push(image);
      return true;
    });
  }
  if (!appliedRate_) {
    VideoEncoderSettings settings;
    settings.name = codec->name;
    settings.width = job.frame.width();
    settings.height = job.frame.height();
    settings.startBitrateKbps = rate.bitrateKbps;
    settings.maxFramerate = rate.framerate;
    settings.mode = VideoCodecMode::screensharing;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (encoder_->startEncode(settings, cores) != kVideoCodecOk) {
      log::logger("libwebrtc")->error("{} encoder did not start for {}x{}", codec->name, settings.width,
                                      settings.height);
      encoder_.reset();
      encoderCodec_.reset();
      return;
    }
    appliedRate_ = rate;
    job.keyFrame = true;
    std::lock_guard lock(mutex_);
    counters_.encoderImplementation = encoder_->implementationName();
  } else if (*appliedRate_ != rate) {
    encoder_->setBitrate(rate.bitrateKbps, rate.framerate);
    appliedRate_ = rate;
  }
  const VideoFrameType type = job.keyFrame ? VideoFrameType::key : VideoFrameType::delta;
  if (encoder_->encode(job.frame, std::span(&type, 1)) != kVideoCodecOk) {
    // The next frame tries again from a key frame.
    std::lock_guard lock(mutex_);
    keyFrameRequested_ = true;
  }
}

void GstRtpRedozo::push(const EncodedImage& image) {
  GstElement* appsrc = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || !appsrc_) return;
    appsrc = GST_ELEMENT(gst_object_ref(appsrc_));
    counters_.framesEncoded += 1;
    if (image.frameType == VideoFrameType::key) counters_.keyFramesEncoded += 1;
    counters_.frameWidth = image.encodedWidth;
    counters_.frameHeight = image.encodedHeight;
  }
  auto* bytes = new std::vector<std::uint8_t>(image.buffer);
  GstBuffer* buffer = gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0,
                                                  bytes->size(), bytes, freeBytes);
  if (image.frameType != VideoFrameType::key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer);
  gst_object_unref(appsrc);
  if (flow == GST_FLOW_OK) {
    std::lock_guard lock(mutex_);
    counters_.framesSent += 1;
  }
}

}  // namespace jx::rtc
