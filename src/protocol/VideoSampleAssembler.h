#pragma once
// Turns received H.264/HEVC access units back into samples a decoder accepts: the viewer's side of the video
// payload. The system itself only sends; its tests use this to prove that what it sends decodes.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/Expected.h"
#include "platform/media/VideoFormat.h"
#include "protocol/FrameHeader.h"

namespace jx {

struct VideoStreamError {
  enum class Kind { formatDescription, blockBuffer, sampleBuffer };
  Kind kind;
  std::int32_t status;  // the platform's status code

  bool operator==(const VideoStreamError&) const = default;
};

using VideoFormatDescriptionRef = std::shared_ptr<const media::VideoFormatDescription>;

// `parameterSets` are whole NAL units in the codec's description order (see parameterSetTypes).
Expected<VideoFormatDescriptionRef, VideoStreamError> makeFormatDescription(
    FrameHeader::Codec codec, std::span<const std::span<const std::uint8_t>> parameterSets);
// `data` is the sample's length-prefixed units.
Expected<media::VideoSample, VideoStreamError> makeSampleBuffer(std::span<const std::uint8_t> data,
                                                                VideoFormatDescriptionRef format,
                                                                std::int64_t presentationTimeMicros);

// One per received stream, used from one thread at a time.
class VideoSampleAssembler {
 public:
  // For h264 or hevc; jpeg throws std::invalid_argument.
  explicit VideoSampleAssembler(FrameHeader::Codec codec);

  // `payload` is one video message's payload: one access unit. Parameter sets are kept (never put into the
  // sample) and a changed one rebuilds the description once all of the codec's sets are known; delimiters are
  // dropped. Nothing comes out before the first description, or for a unit that holds only parameter sets and
  // delimiters. A description that cannot be built fails the call and leaves the previous one current.
  Expected<std::optional<media::VideoSample>, VideoStreamError> assemble(std::span<const std::uint8_t> payload,
                                                                         std::int64_t presentationTimeMicros);

  FrameHeader::Codec codec() const { return codec_; }
  const VideoFormatDescriptionRef& formatDescription() const { return formatDescription_; }
  std::optional<media::PictureSize> dimensions() const;
  const std::map<std::uint8_t, std::vector<std::uint8_t>>& parameterSets() const { return parameterSets_; }

 private:
  FrameHeader::Codec codec_;
  VideoFormatDescriptionRef formatDescription_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> parameterSets_;
};

}  // namespace jx
