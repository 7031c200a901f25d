// Capture-to-encoded time of our H.264 encoder against bare x264_encoder_encode, 1920x1080, one core.
//
// Ours: a captured BGRA picture handed to VideoEncoder::encode until its EncodedFrame arrives (libyuv BGRA to NV12,
// hand-over to the encoder thread, libx264 through libavcodec, Annex B to length-prefixed units in the frame
// buffer). The reference: x264_encoder_encode alone on the same frames, already in NV12, with the settings our
// encoder gives libx264 (ultrafast, zerolatency, CABAC and 8x8 transform for High profile, 9.95 Mbit/s average,
// 1.5 times that over one second). Goal: ours at most 1.25 times the reference.
//
// Run: scripts/bench VideoEncoderBench [frames per content, default 300]

#include <cstdint>
// x264.h needs the fixed-width integer types first.
#include <x264.h>

#include <cstdlib>

#include "capture/VideoEncoder.h"
#include "encoding/EncodingBench.h"
#include "platform/media/ColorConversion.h"

namespace jx::bench {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

const VideoEncoderSettings settings;  // 60 fps, 0.08 bits per pixel: 9,953,280 bits per second at 1080p

Clock::TimePoint frameTime(int index) {
  return Clock::TimePoint(std::chrono::seconds(1000)) + index * 16'666'667ns;
}

class Reference {
 public:
  Reference() {
    const std::int64_t bitrate = settings.bitrate(width, height);
    const std::int64_t limitKilobits = dataRateLimitBytes(bitrate) * 8 / 1000;
    x264_param_t param;
    x264_param_default_preset(&param, "ultrafast", "zerolatency");
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_NV12;
    param.i_fps_num = static_cast<std::uint32_t>(settings.frameRate);
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 1'000'000;
    param.i_keyint_max = static_cast<int>(settings.keyframeInterval);
    param.i_bframe = 0;
    param.i_threads = 1;
    param.b_cabac = 1;
    param.analyse.b_transform_8x8 = 1;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = static_cast<int>(bitrate / 1000);
    param.rc.i_vbv_max_bitrate = static_cast<int>(limitKilobits);
    param.rc.i_vbv_buffer_size = static_cast<int>(limitKilobits);
    param.vui.b_fullrange = 0;
    param.vui.i_colmatrix = 6;  // SMPTE 170M
    param.vui.i_colorprim = 1;  // BT.709
    param.vui.i_transfer = 13;  // sRGB
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    param.i_log_level = X264_LOG_NONE;
    x264_param_apply_profile(&param, "high");
    encoder_ = x264_encoder_open(&param);
    x264_picture_alloc(&input_, X264_CSP_NV12, width, height);
  }
  ~Reference() {
    x264_picture_clean(&input_);
    x264_encoder_close(encoder_);
  }

  // The conversion to NV12 is not timed: the reference starts from what the encoder takes.
  void encode(const media::PixelBuffer& bgra, int index) {
    media::convertToNV12(bgra,
                         {{input_.img.plane[0], input_.img.plane[1], nullptr},
                          {input_.img.i_stride[0], input_.img.i_stride[1], 0}},
                         width, height);
    input_.i_pts = std::chrono::duration_cast<std::chrono::microseconds>(frameTime(index).time_since_epoch()).count();
    input_.i_type = X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t output;
    const auto start = SteadyClock::now();
    const int bytes = x264_encoder_encode(encoder_, &nals, &count, &input_, &output);
    run.millis.push_back(millisSince(start, SteadyClock::now()));
    run.bytes += static_cast<std::size_t>(std::max(bytes, 0));
  }

  Run run;

 private:
  x264_t* encoder_ = nullptr;
  x264_picture_t input_;
};

}  // namespace
}  // namespace jx::bench

int main(int argc, char** argv) {
  using namespace jx;
  using namespace jx::bench;
  const int frames = argc > 1 ? std::max(std::atoi(argv[1]), 20) : 300;
  jx::log::setLevel(spdlog::level::off);
  const int core = pinToOneCore();
  std::printf("H.264 High %dx%d at 60 fps, %.2f Mbit/s, %d frames per content, all on core %d\n", width, height,
              settings.bitrate(width, height) / 1e6, frames, core);
  for (Content content : {Content::desktop, Content::motion}) {
    // Frame by frame in turn, so that whatever else the machine does weighs on both alike.
    TimedEncoder ours(VideoEncoder::create(FrameHeader::Codec::h264, width, height, settings, {}, {.threads = 1}));
    Reference reference;
    media::PixelBufferPool pool(media::PixelFormat::bgra, width, height, 3);
    for (int index = 0; index < frames; ++index) {
      auto picture = pool.makeBuffer();
      draw(content, *picture, index);
      reference.encode(*picture, index);
      ours.encode(std::move(picture), frameTime(index));
    }
    const Stats o = stats(ours.run.millis);
    const Stats r = stats(reference.run.millis);
    std::printf("%-12s ours (capture to encoded)  median %6.2f ms  p95 %6.2f ms  %7.1f kB/frame\n", contentName(content),
                o.median, o.p95, ours.run.bytes / 1000.0 / frames);
    std::printf("%-12s x264_encoder_encode        median %6.2f ms  p95 %6.2f ms  %7.1f kB/frame\n", "", r.median, r.p95,
                reference.run.bytes / 1000.0 / frames);
    std::printf("%-12s ratio                      median %6.2fx    p95 %6.2fx    (goal: at most 1.25x)\n", "",
                o.median / r.median, o.p95 / r.p95);
  }
  return 0;
}
