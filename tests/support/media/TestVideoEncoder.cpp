/*
 * Encodes generated pictures with a libavcodec encoder, so that tests get real streams whose
 * content they can predict. The constructor opens the encoder and allocates one frame and one
 * packet, which all later calls reuse. encode() draws the picture for an index, sends it and
 * collects whatever packets are ready; finish() drains the rest and has to come last.
 * encodeFrames() runs that whole sequence, while parameterSetsFor() opens an encoder just for its
 * headers.
 */
#include "support/media/TestVideoEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "protocol/NALUnits.h"

namespace jx::test {

// Owns the libavcodec objects. The free functions accept null pointers, so a constructor that
// throws halfway still releases what it had allocated.
struct TestVideoEncoder::Context {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;

  ~Context() {
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }

  std::vector<EncodedPacket> receive() {
    std::vector<EncodedPacket> packets;
    // Ends on any non-zero status: the encoder wants more input, is fully drained, or failed. The
    // bytes are copied first because av_packet_unref() gives up the packet's data.
    while (avcodec_receive_packet(codec, packet) == 0) {
      packets.push_back({std::vector<std::uint8_t>(packet->data, packet->data + packet->size),
                         (packet->flags & AV_PKT_FLAG_KEY) != 0, packet->pts * frameIntervalMicros});
      av_packet_unref(packet);
    }
    return packets;
  }

  void fill(int index) {
    // The encoder may still hold a reference to the previous picture's buffer; this gives the
    // frame a buffer of its own before it is overwritten.
    if (av_frame_make_writable(frame) < 0) throw std::runtime_error("frame not writable");
    const AVPixFmtDescriptor* layout = av_pix_fmt_desc_get(codec->pix_fmt);
    for (int y = 0; y < frame->height; ++y) {
      std::uint8_t* row = frame->data[0] + static_cast<std::ptrdiff_t>(y) * frame->linesize[0];
      for (int x = 0; x < frame->width; ++x) row[x] = luma(index, x, y);
    }
    // Rounds up, so an odd height keeps its last chroma row: 45 rows halved give 23. The value 128
    // is neutral chroma, which leaves the picture grey.
    const int chromaHeight = AV_CEIL_RSHIFT(frame->height, layout->log2_chroma_h);
    for (int plane = 1; plane <= 2; ++plane)
      std::memset(frame->data[plane], 128, static_cast<std::size_t>(frame->linesize[plane]) * chromaHeight);
  }
};

TestVideoEncoder::TestVideoEncoder(const Options& options) : context_(std::make_unique<Context>()) {
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* encoder = avcodec_find_encoder_by_name(options.encoder.c_str());
  if (!encoder) throw std::runtime_error("no encoder " + options.encoder);
  AVCodecContext* codec = context_->codec = avcodec_alloc_context3(encoder);
  codec->width = options.width;
  codec->height = options.height;
  codec->pix_fmt = av_get_pix_fmt(options.pixelFormat.c_str());
  codec->time_base = AVRational{1, 30};
  codec->framerate = AVRational{30, 1};
  codec->gop_size = 250;
  // Puts the parameter sets into extradata when the encoder opens, before any frame is sent.
  if (options.globalHeader) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(codec->priv_data, "preset", "ultrafast", 0);
  av_opt_set(codec->priv_data, "forced-idr", "1", 0);
  av_opt_set(codec->priv_data, "crf", "12", 0);  // close enough to the source for the tests to tell frames apart
  if (options.encoder == "libx265") av_opt_set(codec->priv_data, "x265-params", "log-level=error", 0);
  if (int status = avcodec_open2(codec, encoder, nullptr); status < 0)
    throw std::runtime_error("cannot open " + options.encoder + ": " + std::to_string(status));
  context_->frame = av_frame_alloc();
  context_->packet = av_packet_alloc();
  // av_frame_get_buffer() sizes the planes from these three fields, so they have to be set first.
  context_->frame->format = codec->pix_fmt;
  context_->frame->width = codec->width;
  context_->frame->height = codec->height;
  if (av_frame_get_buffer(context_->frame, 0) < 0) throw std::runtime_error("no frame buffer");
}

TestVideoEncoder::~TestVideoEncoder() = default;

// Averages the same luma() that fill() draws, so it describes the source before compression;
// decoded pictures only come close to it.
double TestVideoEncoder::meanLuma(int index, int width, int height) {
  double sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) sum += luma(index, x, y);
  return sum / (static_cast<double>(width) * height);
}

// A view into the codec context, valid only while this encoder lives.
std::span<const std::uint8_t> TestVideoEncoder::extradata() const {
  return {context_->codec->extradata, static_cast<std::size_t>(context_->codec->extradata_size)};
}

// The index is also the timestamp, so it has to rise from call to call. The result can be empty,
// or hold packets of earlier frames, because encoders may delay output.
std::vector<EncodedPacket> TestVideoEncoder::encode(int index, bool forceKeyframe) {
  context_->fill(index);
  context_->frame->pts = index;
  // The frame is reused, so the type is set each time; otherwise one forced keyframe would force
  // all that follow.
  context_->frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(context_->codec, context_->frame) < 0) throw std::runtime_error("encode failed");
  return context_->receive();
}

std::vector<EncodedPacket> TestVideoEncoder::finish() {
  // A null frame starts the drain; the encoder takes no more pictures after it.
  avcodec_send_frame(context_->codec, nullptr);
  return context_->receive();
}

EncodedStream encodeFrames(const TestVideoEncoder::Options& options, int count,
                           const std::vector<int>& forcedKeyframes) {
  TestVideoEncoder encoder(options);
  EncodedStream stream;
  stream.extradata.assign(encoder.extradata().begin(), encoder.extradata().end());
  for (int index = 0; index < count; ++index) {
    auto out = encoder.encode(index, std::ranges::find(forcedKeyframes, index) != forcedKeyframes.end());
    std::ranges::move(out, std::back_inserter(stream.packets));
  }
  std::ranges::move(encoder.finish(), std::back_inserter(stream.packets));
  return stream;
}

std::vector<std::vector<std::uint8_t>> parameterSetsFor(FrameHeader::Codec codec, int width, int height) {
  TestVideoEncoder encoder({.encoder = codec == FrameHeader::Codec::hevc ? "libx265" : "libx264",
                            .width = width,
                            .height = height,
                            .globalHeader = true});
  std::vector<std::vector<std::uint8_t>> sets;
  // The outer loop goes by type, so the sets come out in the order of parameterSetTypes(),
  // whatever their order in extradata. They are copied because the encoder ends with this
  // function.
  for (std::uint8_t type : parameterSetTypes(codec))
    for (auto unit : splitAnnexB(encoder.extradata()))
      if (nalUnitType(codec, unit) == type) sets.emplace_back(unit.begin(), unit.end());
  return sets;
}

}  // namespace jx::test
