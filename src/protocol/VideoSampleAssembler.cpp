/*
 * Splits an access unit into its NAL units, keeps the parameter sets aside and packs the rest into
 * a sample tied to the current format description. The stored sets and the description last
 * between calls, so a frame that carries no sets uses those of earlier ones. Platform failures
 * come back as VideoStreamError values that name the failed step.
 */
#include "protocol/VideoSampleAssembler.h"

#include <algorithm>
#include <stdexcept>

#include "protocol/NALUnits.h"

namespace jx {

namespace {

// Any codec but hevc maps to h264; for the assembler this is exact, because its constructor turns
// jpeg away.
media::VideoCodec mediaCodec(FrameHeader::Codec codec) {
  return codec == FrameHeader::Codec::hevc ? media::VideoCodec::hevc : media::VideoCodec::h264;
}

}  // namespace

Expected<VideoFormatDescriptionRef, VideoStreamError> makeFormatDescription(
    FrameHeader::Codec codec, std::span<const std::span<const std::uint8_t>> parameterSets) {
  auto description = media::VideoFormatDescription::create(mediaCodec(codec), parameterSets);
  if (!description) return Unexpected(VideoStreamError{VideoStreamError::Kind::formatDescription, description.error()});
  return std::move(*description);
}

Expected<media::VideoSample, VideoStreamError> makeSampleBuffer(std::span<const std::uint8_t> data,
                                                                VideoFormatDescriptionRef format,
                                                                std::int64_t presentationTimeMicros) {
  auto sample = media::VideoSample::create(std::move(format), data, presentationTimeMicros);
  if (!sample) {
    const auto kind = sample.error().step == media::VideoSample::Error::Step::blockBuffer
                          ? VideoStreamError::Kind::blockBuffer
                          : VideoStreamError::Kind::sampleBuffer;
    return Unexpected(VideoStreamError{kind, sample.error().status});
  }
  return std::move(*sample);
}

VideoSampleAssembler::VideoSampleAssembler(FrameHeader::Codec codec) : codec_(codec) {
  if (codec == FrameHeader::Codec::jpeg) throw std::invalid_argument("JPEG frames need no sample assembly");
}

Expected<std::optional<media::VideoSample>, VideoStreamError> VideoSampleAssembler::assemble(
    std::span<const std::uint8_t> payload, std::int64_t presentationTimeMicros) {
  const auto units = H264::splitNALUnits(payload);
  const auto delimiter = accessUnitDelimiterType(codec_);
  std::vector<std::uint8_t> sampleData;
  // Each kept unit takes up the same 4-byte prefix and length as in the payload, so the sample
  // never outgrows this reservation.
  sampleData.reserve(payload.size());
  bool changed = false;
  for (const auto& unit : units) {
    const std::uint8_t type = nalUnitType(codec_, unit.bytes);
    if (isParameterSetType(codec_, type)) {
      // A type seen for the first time gets an empty entry here. Units from splitNALUnits are
      // never empty, so the comparison then differs and the set counts as changed.
      auto& stored = parameterSets_[type];
      if (!std::ranges::equal(stored, unit.bytes)) {
        stored.assign(unit.bytes.begin(), unit.bytes.end());
        changed = true;
      }
    } else if (type != delimiter) {
      appendLengthPrefixed(sampleData, unit.bytes);
    }
  }

  const auto types = parameterSetTypes(codec_);
  const bool complete = std::ranges::all_of(types, [this](std::uint8_t type) { return parameterSets_.contains(type); });
  // With H.264, an SPS arriving alone is only stored; the PPS that follows completes the pair and
  // triggers the build. Repeated identical sets leave the description as it is.
  if (changed && complete) {
    std::vector<std::span<const std::uint8_t>> sets;
    // These spans view the vectors in parameterSets_, which must stay unchanged until the
    // description is built.
    for (std::uint8_t type : types) sets.emplace_back(parameterSets_.at(type));
    auto description = makeFormatDescription(codec_, sets);
    if (!description) return Unexpected(description.error());
    formatDescription_ = std::move(*description);
  }

  // An empty optional is a success, not an error: after a payload of parameter sets alone,
  // dimensions() can already report the new size.
  if (!formatDescription_ || sampleData.empty()) return std::optional<media::VideoSample>();
  auto sample = makeSampleBuffer(sampleData, formatDescription_, presentationTimeMicros);
  if (!sample) return Unexpected(sample.error());
  return std::optional<media::VideoSample>(std::move(*sample));
}

std::optional<media::PictureSize> VideoSampleAssembler::dimensions() const {
  if (!formatDescription_) return std::nullopt;
  return formatDescription_->dimensions();
}

}  // namespace jx
