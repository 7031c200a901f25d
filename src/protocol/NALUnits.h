#pragma once
// H.264 and HEVC NAL units in the payload of a video message: each unit preceded by its length as a 4-byte
// big-endian integer. Also the encoder side's converter from start-code (Annex B) output to that form.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "protocol/FrameHeader.h"

namespace jx {

namespace H264 {

enum class NALType : std::uint8_t {
  nonIDRSlice = 1,
  idrSlice = 5,
  sei = 6,
  sps = 7,
  pps = 8,
  accessUnitDelimiter = 9,
};
std::optional<NALType> nalTypeFromRawValue(std::uint8_t raw);

// One unit of a buffer of length-prefixed units. `bytes` (header byte included, prefix not) views that buffer,
// which must outlive the unit.
struct NALUnit {
  std::uint8_t type = 0;  // first byte AND 0x1F, whatever the codec
  std::span<const std::uint8_t> bytes;

  bool operator==(const NALUnit& other) const;
};

inline constexpr std::size_t lengthPrefixSize = 4;

// The complete units in order. Stops without error at a zero length or at a unit that runs past the end, so a
// hostile length never reads outside the buffer.
std::vector<NALUnit> splitNALUnits(std::span<const std::uint8_t> data);

}  // namespace H264

namespace HEVC {

enum class NALType : std::uint8_t { vps = 32, sps = 33, pps = 34, accessUnitDelimiter = 35 };
std::optional<NALType> nalTypeFromRawValue(std::uint8_t raw);

// The type sits in bits 1 to 6 of an HEVC unit's first byte.
constexpr std::uint8_t nalType(std::uint8_t firstByte) {
  return (firstByte >> 1) & 0x3F;
}

}  // namespace HEVC

// The unit's type under the codec's own rule; 0 for an empty unit.
std::uint8_t nalUnitType(FrameHeader::Codec codec, std::span<const std::uint8_t> unit);
// The codec's parameter-set types in the order a decoder description takes them: SPS, PPS for H.264; VPS, SPS, PPS
// for HEVC. Empty for JPEG.
std::span<const std::uint8_t> parameterSetTypes(FrameHeader::Codec codec);
bool isParameterSetType(FrameHeader::Codec codec, std::uint8_t type);
std::optional<std::uint8_t> accessUnitDelimiterType(FrameHeader::Codec codec);

// 4-byte big-endian length, then the unit. Units of 2^32 bytes or more throw std::length_error.
std::vector<std::uint8_t> lengthPrefixed(std::span<const std::uint8_t> unit);
void appendLengthPrefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit);
void appendLengthPrefixed(FrameBuffer& out, std::span<const std::uint8_t> unit);

// True when the access unit (length-prefixed) holds an IDR slice (H.264) or an IRAP picture (HEVC types 16 to 23).
bool isKeyFrame(FrameHeader::Codec codec, std::span<const std::uint8_t> accessUnit);

// The units of a start-code stream (00 00 01 or 00 00 00 01 before each), views into `data`. Bytes before the
// first start code and zero bytes trailing a unit are not part of any unit; empty units are skipped.
std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> data);

// Turns an encoder's Annex B access units into the payload viewers receive: access-unit delimiters dropped and
// every key frame led by the codec's latest parameter sets in description order, so each key frame decodes on
// its own even when the encoder sent its sets once, or only in its global header. One converter per stream.
class AnnexBConverter {
 public:
  // For h264 or hevc; jpeg throws std::invalid_argument.
  explicit AnnexBConverter(FrameHeader::Codec codec);

  // Keeps the parameter sets of out-of-band headers (an encoder's extradata); other units are ignored.
  void addParameterSets(std::span<const std::uint8_t> annexB);

  // Appends one access unit to `out`'s payload: parameter sets first (all of them on a key frame; on other frames
  // only those the frame itself carried), then the other units in their order. Returns false when a key frame
  // goes out without one of the codec's parameter sets, which leaves it undecodable on its own.
  bool convert(std::span<const std::uint8_t> annexB, bool isKeyframe, FrameBuffer& out);

  bool hasAllParameterSets() const;

 private:
  FrameHeader::Codec codec_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> parameterSets_;
};

}  // namespace jx
