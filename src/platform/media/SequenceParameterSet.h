#pragma once
// What a decoder description needs from a sequence parameter set: the picture size after cropping, the chroma
// format and bit depths, and the profile bytes. Read from outside input, so every field is bounds-checked.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/media/VideoFormat.h"

namespace jx::media {

struct SequenceParameterSetInfo {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint8_t chromaFormat = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  std::uint8_t bitDepthLuma = 8;
  std::uint8_t bitDepthChroma = 8;
  std::uint8_t subLayers = 1;  // HEVC only
  // H.264: profile_idc, constraint flags, level_idc. HEVC: the 12 bytes of general_profile_space through
  // general_level_idc.
  std::array<std::uint8_t, 12> profile{};
};

// `unit` is the whole NAL unit, header included. Nothing when it is not a sequence parameter set of the codec,
// is cut short, or describes an empty or impossibly large picture.
std::optional<SequenceParameterSetInfo> readSequenceParameterSet(VideoCodec codec, std::span<const std::uint8_t> unit);

}  // namespace jx::media
