/*
 * Builds the configuration record a decoder needs from a stream's parameter sets, and wraps access
 * units in packets that carry it along. VideoFormatDescription::create checks the sets, reads the
 * SPS and hands the result to the AVC or the HEVC writer. Each VideoSample owns its packet and
 * shares the description, which is how VideoDecoder notices a change of stream.
 */
#include "platform/media/VideoFormat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
}

#include <cstring>
#include <utility>

#include "platform/media/SequenceParameterSet.h"

namespace jx::media {

namespace {

// Big-endian, as the records require: 300 becomes 0x01 0x2C. Larger values than 65535 would lose
// their upper bits, so create() limits the unit sizes first.
void put16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void putUnit(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  put16(out, unit.size());
  out.insert(out.end(), unit.begin(), unit.end());
}

// The H.264 profiles whose record goes on after the PPS with chroma format and bit depths;
// Baseline (66) and Main (77) end there.
bool hasChromaExtension(std::uint8_t profile) {
  return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

// AVCDecoderConfigurationRecord (ISO/IEC 14496-15) with 4-byte lengths.
std::vector<std::uint8_t> makeAvcConfiguration(const SequenceParameterSetInfo& info, std::span<const std::uint8_t> sps,
                                               std::span<const std::uint8_t> pps) {
  // Version 1, then the profile, compatibility and level bytes. 0xFF is six reserved ones and the
  // length size minus one (3); 0xE1 is three reserved ones and a count of one SPS.
  std::vector<std::uint8_t> out{1, info.profile[0], info.profile[1], info.profile[2], 0xFF, 0xE1};
  putUnit(out, sps);
  out.push_back(1);
  putUnit(out, pps);
  if (hasChromaExtension(info.profile[0])) {
    // The upper bits are reserved ones. 8-bit 4:2:0 gives 0xFD, 0xF8, 0xF8, and the closing zero
    // says that no SPS extensions follow.
    out.push_back(static_cast<std::uint8_t>(0xFC | info.chromaFormat));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (info.bitDepthLuma - 8)));
    out.push_back(static_cast<std::uint8_t>(0xF8 | (info.bitDepthChroma - 8)));
    out.push_back(0);
  }
  return out;
}

// HEVCDecoderConfigurationRecord (ISO/IEC 14496-15) with 4-byte lengths, one array per parameter-set type.
std::vector<std::uint8_t> makeHevcConfiguration(const SequenceParameterSetInfo& info,
                                                std::span<const std::span<const std::uint8_t>> sets) {
  std::vector<std::uint8_t> out{1};
  out.insert(out.end(), info.profile.begin(), info.profile.end());
  // Reserved ones around two zero fields: no minimum spatial segmentation, and parallelism type
  // unknown.
  out.insert(out.end(), {0xF0, 0x00, 0xFC});
  out.push_back(static_cast<std::uint8_t>(0xFC | info.chromaFormat));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (info.bitDepthLuma - 8)));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (info.bitDepthChroma - 8)));
  put16(out, 0);  // avgFrameRate unknown
  // Sub-layer count in bits 3 to 5, length size minus one in the lowest two: one sub-layer gives
  // 0x0B.
  out.push_back(static_cast<std::uint8_t>((info.subLayers << 3) | 0x03));
  out.push_back(static_cast<std::uint8_t>(sets.size()));
  for (auto unit : sets) {
    // The top bit marks the array as complete; the rest is the NAL type from bits 1 to 6 of the
    // unit's first byte. A VPS starting with 0x40 is type 32 and gives 0xA0. Reading `unit[0]`
    // relies on create() having refused empty units.
    out.push_back(static_cast<std::uint8_t>(0x80 | ((unit[0] >> 1) & 0x3F)));
    put16(out, 1);
    putUnit(out, unit);
  }
  return out;
}

}  // namespace

// For a code it does not know, av_strerror still writes a generic text, so its result needs no
// check.
std::string describeStatus(MediaStatus status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

Expected<std::shared_ptr<const VideoFormatDescription>, MediaStatus> VideoFormatDescription::create(
    VideoCodec codec, std::span<const std::span<const std::uint8_t>> parameterSets) {
  const std::size_t expected = codec == VideoCodec::hevc ? 3 : 2;
  if (parameterSets.size() != expected) return Unexpected(MediaStatus{AVERROR(EINVAL)});
  // The writers store each length in 16 bits and the HEVC one reads the first byte, so both limits
  // must hold before they run.
  for (auto unit : parameterSets)
    if (unit.empty() || unit.size() > 0xFFFF) return Unexpected(MediaStatus{AVERROR_INVALIDDATA});
  // In HEVC order the VPS comes first, which puts the SPS at index 1.
  const auto sps = parameterSets[codec == VideoCodec::hevc ? 1 : 0];
  const auto info = readSequenceParameterSet(codec, sps);
  if (!info) return Unexpected(MediaStatus{AVERROR_INVALIDDATA});

  std::shared_ptr<VideoFormatDescription> description(new VideoFormatDescription);
  description->codec_ = codec;
  description->dimensions_ = {info->width, info->height};
  description->configuration_ = codec == VideoCodec::hevc ? makeHevcConfiguration(*info, parameterSets)
                                                          : makeAvcConfiguration(*info, sps, parameterSets[1]);
  return std::shared_ptr<const VideoFormatDescription>(std::move(description));
}

Expected<VideoSample, VideoSample::Error> VideoSample::create(std::shared_ptr<const VideoFormatDescription> format,
                                                              std::span<const std::uint8_t> data,
                                                              std::int64_t presentationTimeMicros) {
  // A packet's size is an int, and the padding has to fit on top of it.
  if (data.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
    return Unexpected(Error{Error::Step::blockBuffer, AVERROR(EINVAL)});
  // The block: a padded, reference-counted buffer that the decoder may keep as long as it likes.
  AVBufferRef* block = av_buffer_alloc(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
  if (!block) return Unexpected(Error{Error::Step::blockBuffer, AVERROR(ENOMEM)});
  std::memcpy(block->data, data.data(), data.size());
  // Decoders may read beyond the data; zeros keep them from taking stray bytes for stream content.
  std::memset(block->data + data.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);

  VideoSample sample;
  sample.packet_ = av_packet_alloc();
  if (!sample.packet_) {
    // No packet owns the block yet, so it is released by hand. Once `buf` is set, av_packet_free
    // releases it.
    av_buffer_unref(&block);
    return Unexpected(Error{Error::Step::sampleBuffer, AVERROR(ENOMEM)});
  }
  sample.packet_->buf = block;
  sample.packet_->data = block->data;
  sample.packet_->size = static_cast<int>(data.size());
  sample.packet_->pts = presentationTimeMicros;
  sample.packet_->dts = AV_NOPTS_VALUE;
  sample.packet_->time_base = AVRational{1, 1'000'000};
  sample.format_ = std::move(format);
  return sample;
}

// The source is left with a null packet, which its destructor accepts; data() then returns an
// empty span and VideoDecoder rejects the sample.
VideoSample::VideoSample(VideoSample&& other) noexcept
    : format_(std::move(other.format_)), packet_(std::exchange(other.packet_, nullptr)) {}

VideoSample& VideoSample::operator=(VideoSample&& other) noexcept {
  // Without this check, self-assignment would free the packet it is about to keep.
  if (this != &other) {
    av_packet_free(&packet_);
    format_ = std::move(other.format_);
    packet_ = std::exchange(other.packet_, nullptr);
  }
  return *this;
}

VideoSample::~VideoSample() {
  av_packet_free(&packet_);
}

std::span<const std::uint8_t> VideoSample::data() const {
  if (!packet_) return {};
  return {packet_->data, static_cast<std::size_t>(packet_->size)};
}

std::int64_t VideoSample::presentationTimeMicros() const {
  return packet_ ? packet_->pts : 0;
}

}  // namespace jx::media
