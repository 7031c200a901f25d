/*
 * Reads picture size, chroma format, bit depths and profile bytes from an H.264 or HEVC sequence
 * parameter set. The codec selects one of two parsers, which walk the fields strictly in bitstream
 * order through a BitReader, since one field skipped or misread shifts all that follow. Both end
 * in applySize, which turns the coded size and crop into the visible size. Reading past the end
 * sets a failure flag that stays set and yields zeros, so the parsers can test it once after the
 * last field they need.
 */
#include "platform/media/SequenceParameterSet.h"

#include <algorithm>
#include <vector>

namespace jx::media {

namespace {

// Larger pictures than any codec level allows; keeps every product below in 32 bits.
constexpr std::uint64_t maximumDimension = 1 << 16;

// Reads the raw byte sequence payload: emulation-prevention bytes (00 00 03) removed, reads past the end fail.
class BitReader {
 public:
  // Copies the payload without its escape bytes: 00 00 03 01 becomes 00 00 01. The zero count
  // restarts after a removed 03, so 00 00 03 00 00 03 loses both.
  explicit BitReader(std::span<const std::uint8_t> escaped) {
    bytes_.reserve(escaped.size());
    int zeros = 0;
    for (std::uint8_t byte : escaped) {
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      bytes_.push_back(byte);
    }
  }

  bool failed() const { return failed_; }
  void fail() { failed_ = true; }

  std::uint32_t bits(int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }

  // The position may land beyond the end; bit() compares before it indexes, so later reads still
  // fail cleanly.
  void skip(std::size_t count) {
    position_ += count;
    if (position_ > bytes_.size() * 8) failed_ = true;
  }

  // Exp-Golomb; more than 31 leading zeros is no valid code.
  std::uint64_t unsignedGolomb() {
    int zeros = 0;
    while (bit() == 0) {
      if (failed_ || ++zeros > 31) {
        failed_ = true;
        return 0;
      }
    }
    // For the bits 00101, two zeros give (1 << 2) - 1 = 3, and the two bits after the 1 add 1, so
    // the value is 4. With 31 zeros the result reaches 2^32 - 2, hence the 64-bit type.
    return ((std::uint64_t{1} << zeros) - 1) + bits(zeros);
  }

  // Codes alternate in sign: 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2.
  std::int64_t signedGolomb() {
    const std::uint64_t code = unsignedGolomb();
    return (code & 1) ? static_cast<std::int64_t>((code + 1) / 2) : -static_cast<std::int64_t>(code / 2);
  }

 private:
  std::uint32_t bit() {
    if (position_ >= bytes_.size() * 8) {
      failed_ = true;
      return 0;
    }
    const std::uint32_t value = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1;
    ++position_;
    return value;
  }

  std::vector<std::uint8_t> bytes_;
  std::size_t position_ = 0;
  bool failed_ = false;
};

// Offsets in crop units, not pixels; applySize multiplies them by the unit sizes that the chroma
// format sets.
struct Cropping {
  std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
};

Cropping readCropping(BitReader& reader) {
  Cropping crop;
  crop.left = reader.unsignedGolomb();
  crop.right = reader.unsignedGolomb();
  crop.top = reader.unsignedGolomb();
  crop.bottom = reader.unsignedGolomb();
  return crop;
}

// The cropped size, or nothing when the crop eats the picture or a field is out of range.
bool applySize(SequenceParameterSetInfo& info, std::uint64_t width, std::uint64_t height, const Cropping& crop,
               std::uint64_t unitX, std::uint64_t unitY) {
  if (width == 0 || height == 0 || width > maximumDimension || height > maximumDimension) return false;
  // Bounds each raw offset before multiplying. With units of at most 4, a crop product then stays
  // within 4 * 131072.
  if (crop.left > width || crop.right > width || crop.top > height || crop.bottom > height) return false;
  const std::uint64_t cropX = unitX * (crop.left + crop.right);
  const std::uint64_t cropY = unitY * (crop.top + crop.bottom);
  // Equality is refused too, as it would leave a picture with no columns or rows. In the usual
  // 1080p case, 1088 rows with a bottom crop of 4 units of 2 leave 1080.
  if (cropX >= width || cropY >= height) return false;
  info.width = static_cast<std::int32_t>(width - cropX);
  info.height = static_cast<std::int32_t>(height - cropY);
  return true;
}

// The values are discarded but must be followed, because they decide how many codes the list
// holds. Once next becomes 0, no further deltas are coded: a first delta of -8 gives (8 - 8 + 256)
// % 256 = 0, and the list ends after one code.
void skipScalingList(BitReader& reader, int size) {
  std::int64_t last = 8, next = 8;
  for (int j = 0; j < size && !reader.failed(); ++j) {
    if (next != 0) {
      const std::int64_t delta = reader.signedGolomb();
      if (delta < -128 || delta > 127) {
        reader.fail();
        return;
      }
      next = (last + delta + 256) % 256;
    }
    if (next != 0) last = next;
  }
}

// Only these profiles code the chroma format, bit depths and scaling matrices. For others the bits
// go straight on to the frame number field, and info keeps its initial values.
bool hasChromaFields(std::uint32_t profile) {
  constexpr std::array<std::uint32_t, 13> profiles{100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
  return std::ranges::find(profiles, profile) != profiles.end();
}

std::optional<SequenceParameterSetInfo> readH264(std::span<const std::uint8_t> unit) {
  // The unit starts at its NAL header, without a start code; the low five bits hold the type, 7
  // for an H.264 parameter set.
  if (unit.empty() || (unit[0] & 0x1F) != 7) return std::nullopt;
  BitReader reader(unit.subspan(1));
  SequenceParameterSetInfo info;
  for (int i = 0; i < 3; ++i) info.profile[i] = static_cast<std::uint8_t>(reader.bits(8));
  if (reader.unsignedGolomb() > 31) return std::nullopt;  // seq_parameter_set_id
  bool separateColourPlanes = false;
  if (hasChromaFields(info.profile[0])) {
    const std::uint64_t chroma = reader.unsignedGolomb();
    if (chroma > 3) return std::nullopt;
    info.chromaFormat = static_cast<std::uint8_t>(chroma);
    if (chroma == 3) separateColourPlanes = reader.bits(1) != 0;
    const std::uint64_t depthLuma = reader.unsignedGolomb();
    const std::uint64_t depthChroma = reader.unsignedGolomb();
    if (depthLuma > 6 || depthChroma > 6) return std::nullopt;
    info.bitDepthLuma = static_cast<std::uint8_t>(depthLuma + 8);
    info.bitDepthChroma = static_cast<std::uint8_t>(depthChroma + 8);
    reader.bits(1);  // qpprime_y_zero_transform_bypass_flag
    if (reader.bits(1)) {
      // 4:4:4 has twelve lists, other formats eight. The first six are 4x4 with 16 entries, the
      // rest 8x8 with 64.
      const int lists = chroma != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i)
        if (reader.bits(1)) skipScalingList(reader, i < 6 ? 16 : 64);
    }
  }
  if (reader.unsignedGolomb() > 12) return std::nullopt;  // log2_max_frame_num_minus4
  // Each type is followed by different fields: type 0 by one length, type 1 by offsets and a
  // counted list, type 2 by nothing.
  const std::uint64_t pictureOrderCountType = reader.unsignedGolomb();
  if (pictureOrderCountType == 0) {
    if (reader.unsignedGolomb() > 12) return std::nullopt;
  } else if (pictureOrderCountType == 1) {
    reader.bits(1);
    reader.signedGolomb();
    reader.signedGolomb();
    const std::uint64_t cycle = reader.unsignedGolomb();
    if (cycle > 255) return std::nullopt;
    for (std::uint64_t i = 0; i < cycle && !reader.failed(); ++i) reader.signedGolomb();
  } else if (pictureOrderCountType != 2) {
    return std::nullopt;
  }
  reader.unsignedGolomb();  // max_num_ref_frames
  reader.bits(1);           // gaps_in_frame_num_value_allowed_flag
  const std::uint64_t widthInMacroblocks = reader.unsignedGolomb() + 1;
  const std::uint64_t heightInMapUnits = reader.unsignedGolomb() + 1;
  const std::uint64_t frameMacroblocksOnly = reader.bits(1);
  if (!frameMacroblocksOnly) reader.bits(1);  // mb_adaptive_frame_field_flag
  reader.bits(1);                             // direct_8x8_inference_flag
  Cropping crop;
  if (reader.bits(1)) crop = readCropping(reader);
  // Zeros read past the end could pass for real values, so nothing is computed from the fields
  // before this check.
  if (reader.failed()) return std::nullopt;

  const std::uint8_t chromaArrayType = separateColourPlanes ? 0 : info.chromaFormat;
  const std::uint64_t unitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
  // When frames may be coded as fields, map units and vertical crop units both count double: 34
  // units * 16 * 2 is 1088 rows, and a 4:2:0 crop unit is 4 rows instead of 2.
  const std::uint64_t unitY = (chromaArrayType == 1 ? 2 : 1) * (2 - frameMacroblocksOnly);
  if (widthInMacroblocks > maximumDimension || heightInMapUnits > maximumDimension) return std::nullopt;
  if (!applySize(info, widthInMacroblocks * 16, heightInMapUnits * 16 * (2 - frameMacroblocksOnly), crop, unitX, unitY))
    return std::nullopt;
  return info;
}

std::optional<SequenceParameterSetInfo> readHEVC(std::span<const std::uint8_t> unit) {
  // HEVC has a two-byte NAL header with the type in the six bits below the top one; 33 is a
  // sequence parameter set.
  if (unit.size() < 2 || ((unit[0] >> 1) & 0x3F) != 33) return std::nullopt;
  BitReader reader(unit.subspan(2));
  SequenceParameterSetInfo info;
  reader.bits(4);  // sps_video_parameter_set_id
  const std::uint32_t maxSubLayersMinus1 = reader.bits(3);
  if (maxSubLayersMinus1 > 6) return std::nullopt;
  info.subLayers = static_cast<std::uint8_t>(maxSubLayersMinus1 + 1);
  reader.bits(1);  // sps_temporal_id_nesting_flag
  // The general profile, tier and level start byte-aligned right after the first byte.
  for (auto& byte : info.profile) byte = static_cast<std::uint8_t>(reader.bits(8));
  std::array<bool, 8> profilePresent{}, levelPresent{};
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = reader.bits(1) != 0;
    levelPresent[i] = reader.bits(1) != 0;
  }
  // The flag pairs are padded to eight when there are extra sub-layers: with 2 of them, 6 more
  // pairs follow. Without any, there is no padding.
  if (maxSubLayersMinus1 > 0)
    for (std::uint32_t i = maxSubLayersMinus1; i < 8; ++i) reader.bits(2);
  for (std::uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    // A sub-layer's profile takes 88 bits and its level 8, each present only if flagged.
    if (profilePresent[i]) reader.skip(88);
    if (levelPresent[i]) reader.skip(8);
  }
  if (reader.unsignedGolomb() > 15) return std::nullopt;  // sps_seq_parameter_set_id
  const std::uint64_t chroma = reader.unsignedGolomb();
  if (chroma > 3) return std::nullopt;
  info.chromaFormat = static_cast<std::uint8_t>(chroma);
  bool separateColourPlanes = false;
  if (chroma == 3) separateColourPlanes = reader.bits(1) != 0;
  // Already in luma samples, so unlike H.264 there is no scaling by macroblocks or fields.
  const std::uint64_t width = reader.unsignedGolomb();
  const std::uint64_t height = reader.unsignedGolomb();
  Cropping crop;
  if (reader.bits(1)) crop = readCropping(reader);
  const std::uint64_t depthLuma = reader.unsignedGolomb();
  const std::uint64_t depthChroma = reader.unsignedGolomb();
  // Parsing stops here because the remaining fields are not needed, so damage further on goes
  // unnoticed.
  if (reader.failed() || depthLuma > 8 || depthChroma > 8) return std::nullopt;
  info.bitDepthLuma = static_cast<std::uint8_t>(depthLuma + 8);
  info.bitDepthChroma = static_cast<std::uint8_t>(depthChroma + 8);

  const std::uint8_t chromaArrayType = separateColourPlanes ? 0 : info.chromaFormat;
  const std::uint64_t unitX = (chromaArrayType == 1 || chromaArrayType == 2) ? 2 : 1;
  const std::uint64_t unitY = chromaArrayType == 1 ? 2 : 1;
  if (!applySize(info, width, height, crop, unitX, unitY)) return std::nullopt;
  return info;
}

}  // namespace

// Any codec other than HEVC is parsed as H.264, where a unit of another type is turned away by its
// header.
std::optional<SequenceParameterSetInfo> readSequenceParameterSet(VideoCodec codec, std::span<const std::uint8_t> unit) {
  return codec == VideoCodec::hevc ? readHEVC(unit) : readH264(unit);
}

}  // namespace jx::media
