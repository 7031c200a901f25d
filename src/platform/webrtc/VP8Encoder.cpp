// VP8 through libvpx in real-time mode: no look-ahead, constant bitrate, error resilient (every frame decodes after a
// lost one once a key frame arrives), key frames only when asked for or when the picture size changes.
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <thread>

#include "core/Log.h"
#include "platform/media/ColorConversion.h"
#include "platform/webrtc/VideoEncoder.h"

namespace jx::rtc {

namespace {

struct ImageDeleter {
  void operator()(vpx_image_t* image) const { vpx_img_free(image); }
};

// The codec context and the input picture belong together: open creates both for one size, release
// ends both, and open_ tells whether codec_ may be used. Nothing here locks, so calls must not
// overlap. Rates, thread count and screen mode are kept outside the codec, so that they survive a
// reopening.
class VP8Encoder final : public VideoEncoder {
 public:
  ~VP8Encoder() override { release(); }

  void setCallback(Callback callback) override { callback_ = std::move(callback); }

  int startEncode(const VideoEncoderSettings& settings, int numberOfCores) override {
    // The floors keep later steps valid: encode divides by framerate_, so it must not be zero, and
    // the codec is not given a target below 100 kbps.
    bitrateKbps_ = std::max<std::uint32_t>(settings.startBitrateKbps, 100);
    framerate_ = std::max<std::uint32_t>(settings.maxFramerate, 1);
    screen_ = settings.mode == VideoCodecMode::screensharing;
    threads_ = std::clamp(numberOfCores, 1, 4);
    return open(settings.width, settings.height) ? kVideoCodecOk : kVideoCodecError;
  }

  int encode(const VideoFrame& frame, std::span<const VideoFrameType> frameTypes) override {
    if (!frame.buffer) return kVideoCodecError;
    // 4:2:0 needs even sizes, as for H.264.
    const int width = frame.width() & ~1, height = frame.height() & ~1;
    bool key = std::find(frameTypes.begin(), frameTypes.end(), VideoFrameType::key) != frameTypes.end();
    // The comparison uses the even sizes, so 1367x769 and 1366x768 share one codec. After release
    // or a failed open, open_ is false and the next frame tries to open again with the stored
    // settings.
    if (!open_ || width != width_ || height != height_) {
      if (!open(width, height)) return kVideoCodecError;
      key = true;
    }
    // The conversion writes straight into the picture the codec reads, using its own strides,
    // which may be wider than the row because of alignment.
    const media::YUVPlanes planes{{image_->planes[0], image_->planes[1], image_->planes[2]},
                                  {image_->stride[0], image_->stride[1], image_->stride[2]}};
    if (!media::convertToI420(*frame.buffer, planes, width, height)) return kVideoCodecError;
    const vpx_codec_pts_t pts = frame.timeStamp();
    // Time and duration count in the 1/90000 s timebase set in open; at 30 frames per second a
    // frame lasts 3000 ticks.
    if (vpx_codec_encode(&codec_, image_.get(), pts, 90000 / framerate_, key ? VPX_EFLAG_FORCE_KF : 0,
                         VPX_DL_REALTIME) != VPX_CODEC_OK) {
      log::logger("libwebrtc")->warn("VP8 encode failed: {}", vpx_codec_error(&codec_));
      return kVideoCodecError;
    }
    // A null iterator starts the packet list, and the loop drains it until libvpx returns null.
    vpx_codec_iter_t iterator = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&codec_, &iterator)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      EncodedImage image;
      const auto* bytes = static_cast<const std::uint8_t*>(packet->data.frame.buf);
      // The bytes are copied because libvpx keeps its packet memory valid only until a later call
      // on the codec.
      image.buffer.assign(bytes, bytes + packet->data.frame.sz);
      image.encodedWidth = width;
      image.encodedHeight = height;
      image.rtpTimeStamp = frame.timeStamp();
      image.captureTimeMs = frame.timeStampNs / 1'000'000;
      image.frameType = (packet->data.frame.flags & VPX_FRAME_IS_KEY) ? VideoFrameType::key : VideoFrameType::delta;
      image.rotation = frame.rotation;
      image.contentType = screen_ ? VideoContentType::screenshare : VideoContentType::unspecified;
      // Runs inside encode, before the next packet is fetched, so the callback must not release
      // this encoder.
      if (callback_) callback_(image, CodecSpecificInfo{std::string(kVideoCodecVp8Name), 1});
    }
    return kVideoCodecOk;
  }

  int setBitrate(std::uint32_t bitrateKbps, std::uint32_t framerate) override {
    bitrateKbps_ = std::max<std::uint32_t>(bitrateKbps, 100);
    // A frame rate of zero keeps the former one, so the division in encode stays valid. The new
    // rate shows only in the duration of later frames.
    if (framerate > 0) framerate_ = framerate;
    // With no codec open the stored values are enough, since open reads the bitrate again.
    if (!open_) return kVideoCodecOk;
    config_.rc_target_bitrate = bitrateKbps_;
    return vpx_codec_enc_config_set(&codec_, &config_) == VPX_CODEC_OK ? kVideoCodecOk : kVideoCodecError;
  }

  // May be called repeatedly: open, the destructor and the owner all use it. The callback and the
  // rates stay.
  int release() override {
    if (open_) vpx_codec_destroy(&codec_);
    open_ = false;
    image_.reset();
    return kVideoCodecOk;
  }

  std::string implementationName() const override { return "libvpx"; }

 private:
  bool open(int width, int height) {
    release();
    // An input side of 1 pixel has been rounded down to 0 by encode and is refused here.
    if (width < 2 || height < 2) return false;
    // This overwrites the whole configuration, so every setting, the current bitrate included,
    // must follow it.
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &config_, 0) != VPX_CODEC_OK) return false;
    config_.g_w = static_cast<unsigned>(width);
    config_.g_h = static_cast<unsigned>(height);
    config_.g_timebase = {1, 90000};
    config_.g_threads = static_cast<unsigned>(threads_);
    // Without look-ahead a frame's packet comes out of the same encode call, which lets encode
    // label it with that frame's times and rotation.
    config_.g_lag_in_frames = 0;
    config_.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
    config_.g_pass = VPX_RC_ONE_PASS;
    config_.rc_end_usage = VPX_CBR;
    config_.rc_target_bitrate = bitrateKbps_;
    config_.rc_min_quantizer = 2;
    config_.rc_max_quantizer = 56;
    config_.rc_undershoot_pct = 100;
    config_.rc_overshoot_pct = 15;
    // The buffer sizes are in milliseconds of data at the target bitrate: at 1000 kbps, 500 ms
    // stands for 500 kilobits.
    config_.rc_buf_initial_sz = 500;
    config_.rc_buf_optimal_sz = 600;
    config_.rc_buf_sz = 1000;
    // Zero turns frame dropping off; rate control has to work through the quantizer, within 2 to
    // 56.
    config_.rc_dropframe_thresh = 0;
    config_.kf_mode = VPX_KF_DISABLED;
    if (vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &config_, 0) != VPX_CODEC_OK) {
      log::logger("libwebrtc")->warn("VP8 encoder could not be created for {}x{}", width, height);
      return false;
    }
    // Set before the picture is allocated, so that release destroys the codec if that allocation
    // fails.
    open_ = true;
    // Controls need an initialised codec and are lost with it, so they are applied again at each
    // opening.
    vpx_codec_control(&codec_, VP8E_SET_CPUUSED, -12);
    vpx_codec_control(&codec_, VP8E_SET_NOISE_SENSITIVITY, 0);
    vpx_codec_control(&codec_, VP8E_SET_STATIC_THRESHOLD, 1);
    vpx_codec_control(&codec_, VP8E_SET_TOKEN_PARTITIONS, static_cast<int>(VP8_ONE_TOKENPARTITION));
    if (screen_) vpx_codec_control(&codec_, VP8E_SET_SCREEN_CONTENT_MODE, 1);
    image_.reset(vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, static_cast<unsigned>(width), static_cast<unsigned>(height), 32));
    if (!image_) {
      release();
      return false;
    }
    // Recorded only after full success; encode compares the next frame with these.
    width_ = width;
    height_ = height;
    return true;
  }

  Callback callback_;
  vpx_codec_ctx_t codec_{};
  vpx_codec_enc_cfg_t config_{};
  std::unique_ptr<vpx_image_t, ImageDeleter> image_;
  bool open_ = false;
  int width_ = 0;
  int height_ = 0;
  std::uint32_t bitrateKbps_ = 1000;
  std::uint32_t framerate_ = 30;
  int threads_ = 1;
  bool screen_ = true;
};

}  // namespace

// The encoder starts closed; startEncode, or else the first frame, opens the codec.
std::shared_ptr<VideoEncoder> makeVP8Encoder() {
  return std::make_shared<VP8Encoder>();
}

std::vector<VideoCodecInfo> DefaultVideoEncoderFactory::supportedCodecs() const {
  return {
      {std::string(kVideoCodecH264Name),
       {{"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}, {"profile-level-id", "42e01f"}}},
      {std::string(kVideoCodecVp8Name), {}},
  };
}

// The name must match exactly, and the parameters are not looked at. H.264 gets null although
// supportedCodecs lists it.
std::shared_ptr<VideoEncoder> DefaultVideoEncoderFactory::createEncoder(const VideoCodecInfo& info) const {
  if (info.name == kVideoCodecVp8Name) return makeVP8Encoder();
  return nullptr;
}

}  // namespace jx::rtc
