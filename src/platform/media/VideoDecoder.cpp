/*
 * Decodes samples by running a single libavcodec context, reopened whenever the description
 * changes. decode() compares the sample's description with the one the context was opened for,
 * drains and reopens on a difference, then sends the packet and collects what is ready. flush()
 * drains the same context but leaves it open. Decoded frames are copied into tightly packed
 * planes, so results do not refer to decoder memory.
 */
#include "platform/media/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>

namespace jx::media {

struct VideoDecoder::Context {
  struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
  };
  struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
  };

  std::unique_ptr<AVCodecContext, CodecContextDeleter> codec;
  std::unique_ptr<AVFrame, FrameDeleter> frame{av_frame_alloc()};
  std::shared_ptr<const VideoFormatDescription> format;

  MediaStatus open(const std::shared_ptr<const VideoFormatDescription>& description) {
    // Clearing both first means a failed open leaves no description behind, so the next sample
    // differs from it and tries to open again.
    codec.reset();
    format.reset();
    const AVCodec* decoder =
        avcodec_find_decoder(description->codec() == VideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
    if (!decoder) return AVERROR_DECODER_NOT_FOUND;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context(avcodec_alloc_context3(decoder));
    if (!context || !frame) return AVERROR(ENOMEM);
    const auto configuration = description->decoderConfiguration();
    // The context takes ownership of this buffer and frees it with av_free, so it must come from
    // libavutil's allocator. The zeroed padding is there because libavcodec's bit readers may read
    // past the end.
    context->extradata = static_cast<std::uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!context->extradata) return AVERROR(ENOMEM);
    std::memcpy(context->extradata, configuration.data(), configuration.size());
    context->extradata_size = static_cast<int>(configuration.size());
    context->pkt_timebase = AVRational{1, 1'000'000};
    // Slices and wavefront rows of one picture decode in parallel; frame threads would hold pictures back.
    context->thread_type = FF_THREAD_SLICE;
    // Zero lets libavcodec choose the number of threads.
    context->thread_count = 0;
    if (int status = avcodec_open2(context.get(), decoder, nullptr); status < 0) return status;
    // Stored only once opened, so a non-null `codec` can be sent packets without a further check.
    codec = std::move(context);
    format = description;
    return 0;
  }

  // Every picture the decoder has ready; end of stream after a drain is no failure.
  MediaStatus receive(std::vector<DecodedPicture>& pictures) {
    while (true) {
      const int status = avcodec_receive_frame(codec.get(), frame.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
      if (status < 0) return status;
      pictures.push_back(copyPicture(*frame));
      av_frame_unref(frame.get());
    }
  }

  // A null packet makes the decoder give up the pictures it holds. AVERROR_EOF from the send means
  // draining had already begun, so the remaining pictures can still be collected.
  MediaStatus drain(std::vector<DecodedPicture>& pictures) {
    if (!codec) return 0;
    if (int status = avcodec_send_packet(codec.get(), nullptr); status < 0 && status != AVERROR_EOF) return status;
    if (int status = receive(pictures); status < 0) return status;
    // A drained decoder refuses packets until it is flushed; this lets the same context go on.
    avcodec_flush_buffers(codec.get());
    return 0;
  }

  // RGB, unknown and non-8-bit formats return with size and time set but empty planes.
  static DecodedPicture copyPicture(const AVFrame& source) {
    DecodedPicture picture;
    picture.size = {source.width, source.height};
    picture.presentationTimeMicros = source.best_effort_timestamp;
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(source.format));
    if (!layout || layout->comp[0].depth != 8 || (layout->flags & AV_PIX_FMT_FLAG_RGB)) return picture;
    copyPlane(source, 0, source.width, source.height, picture.luma);
    // Cb and Cr must lie in planes of their own. NV12 interleaves both in plane 1, so it yields
    // luma only, as does grey.
    if (layout->nb_components >= 3 && layout->comp[1].plane == 1 && layout->comp[2].plane == 2 &&
        layout->comp[1].depth == 8) {
      // Chroma sizes round up: a 4:2:0 picture 1919 wide has 960 chroma columns.
      picture.chromaSize = {AV_CEIL_RSHIFT(source.width, layout->log2_chroma_w),
                            AV_CEIL_RSHIFT(source.height, layout->log2_chroma_h)};
      copyPlane(source, 1, picture.chromaSize.width, picture.chromaSize.height, picture.cb);
      copyPlane(source, 2, picture.chromaSize.width, picture.chromaSize.height, picture.cr);
    }
    return picture;
  }

  // Copies row by row because `linesize` may exceed the width through padding; the output has
  // none.
  static void copyPlane(const AVFrame& source, int plane, int width, int height, std::vector<std::uint8_t>& out) {
    out.resize(static_cast<std::size_t>(width) * height);
    for (int row = 0; row < height; ++row)
      std::memcpy(out.data() + static_cast<std::size_t>(row) * width,
                  source.data[plane] + static_cast<std::ptrdiff_t>(row) * source.linesize[plane], width);
  }
};

VideoDecoder::VideoDecoder() : context_(std::make_unique<Context>()) {}
VideoDecoder::~VideoDecoder() = default;

Expected<std::vector<DecodedPicture>, MediaStatus> VideoDecoder::decode(const VideoSample& sample) {
  std::vector<DecodedPicture> pictures;
  if (!sample.format() || !sample.packet_) return Unexpected(MediaStatus{AVERROR(EINVAL)});
  // Descriptions are compared by address, so an equal one built separately also reopens the
  // decoder. The context shares ownership of its description, so that address cannot be reused
  // meanwhile.
  if (sample.format() != context_->format) {
    if (MediaStatus status = context_->drain(pictures); status < 0) return Unexpected(status);
    if (MediaStatus status = context_->open(sample.format()); status < 0) return Unexpected(status);
  }
  if (int status = avcodec_send_packet(context_->codec.get(), sample.packet_); status < 0) return Unexpected(status);
  if (MediaStatus status = context_->receive(pictures); status < 0) return Unexpected(status);
  return pictures;
}

// Before the first sample there is no decoder, and the result is an empty list.
Expected<std::vector<DecodedPicture>, MediaStatus> VideoDecoder::flush() {
  std::vector<DecodedPicture> pictures;
  if (MediaStatus status = context_->drain(pictures); status < 0) return Unexpected(status);
  return pictures;
}

}  // namespace jx::media
