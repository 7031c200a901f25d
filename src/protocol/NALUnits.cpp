/*
 * Converts H.264 and HEVC video between Annex B, where start codes separate NAL units, and the
 * form where a big-endian length precedes each unit. splitAnnexB and H264::splitNALUnits return
 * views into the caller's bytes, so that data must outlive them. AnnexBConverter builds on these
 * helpers and keeps copies of the latest parameter sets between calls, so that it can put them in
 * front of a key frame that arrives without them.
 */
#include "protocol/NALUnits.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

#include "protocol/ByteOrder.h"

namespace jx {

namespace {

// The order matters: convert() writes parameter sets in the order of these tables, which puts a
// set before those that refer to it.
constexpr std::array<std::uint8_t, 2> h264ParameterSetTypes{7, 8};
constexpr std::array<std::uint8_t, 3> hevcParameterSetTypes{32, 33, 34};

std::array<std::uint8_t, H264::lengthPrefixSize> lengthPrefix(std::size_t size) {
  // Checked before the cast, which would silently drop the high bits. A size of 300 gives the
  // bytes 00 00 01 2C.
  if (size > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("NAL unit too long for its prefix");
  std::array<std::uint8_t, H264::lengthPrefixSize> prefix{};
  putBigEndian(prefix.data(), static_cast<std::uint32_t>(size));
  return prefix;
}

// Index of the next 00 00 01 at or after `from`, or data.size().
std::size_t findStartCode(std::span<const std::uint8_t> data, std::size_t from) {
  for (std::size_t i = from; i + 2 < data.size();) {
    // A third byte above 1 cannot be part of a start code, so no code begins at any of these three
    // positions. In 41 9A 05 00 00 01 the 05 moves the search from 0 straight to the match at 3.
    if (data[i + 2] > 1) {
      i += 3;
    } else if (data[i + 2] == 1 && data[i + 1] == 0 && data[i] == 0) {
      return i;
    } else {
      ++i;
    }
  }
  return data.size();
}

}  // namespace

namespace H264 {

std::optional<NALType> nalTypeFromRawValue(std::uint8_t raw) {
  switch (raw) {
    case 1:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return static_cast<NALType>(raw);
    default:
      return std::nullopt;
  }
}

bool NALUnit::operator==(const NALUnit& other) const {
  // Spans have no comparison of their own; this compares the contents, so equal units in different
  // buffers are equal.
  return type == other.type && std::ranges::equal(bytes, other.bytes);
}

std::vector<NALUnit> splitNALUnits(std::span<const std::uint8_t> data) {
  std::vector<NALUnit> units;
  std::size_t position = 0;
  while (data.size() - position >= lengthPrefixSize) {
    const std::size_t length = getBigEndian<std::uint32_t>(data.data() + position);
    position += lengthPrefixSize;
    // A zero or overlong length ends the split, keeping the units already found. It also keeps
    // position within the data, so the subtraction in the loop condition cannot wrap around. For
    // 00 00 00 02 65 88 00 00 00 09 41 the result is the one unit 65 88, since 9 bytes are claimed
    // and 1 is left.
    if (length == 0 || length > data.size() - position) break;
    auto bytes = data.subspan(position, length);
    // This is the H.264 reading of the header byte (65 gives 5); for HEVC, take the type from
    // nalUnitType instead.
    units.push_back({static_cast<std::uint8_t>(bytes[0] & 0x1F), bytes});
    position += length;
  }
  return units;
}

}  // namespace H264

namespace HEVC {

std::optional<NALType> nalTypeFromRawValue(std::uint8_t raw) {
  if (raw < 32 || raw > 35) return std::nullopt;
  return static_cast<NALType>(raw);
}

}  // namespace HEVC

std::uint8_t nalUnitType(FrameHeader::Codec codec, std::span<const std::uint8_t> unit) {
  // An empty unit has no header byte to read; 0 is neither a parameter set type nor a key frame
  // type here.
  if (unit.empty()) return 0;
  return codec == FrameHeader::Codec::hevc ? HEVC::nalType(unit[0]) : static_cast<std::uint8_t>(unit[0] & 0x1F);
}

std::span<const std::uint8_t> parameterSetTypes(FrameHeader::Codec codec) {
  switch (codec) {
    case FrameHeader::Codec::h264:
      return h264ParameterSetTypes;
    case FrameHeader::Codec::hevc:
      return hevcParameterSetTypes;
    case FrameHeader::Codec::jpeg:
      break;
  }
  return {};
}

bool isParameterSetType(FrameHeader::Codec codec, std::uint8_t type) {
  // Both calls return a span over the same static table, so the two iterators can be compared.
  return std::ranges::find(parameterSetTypes(codec), type) != parameterSetTypes(codec).end();
}

std::optional<std::uint8_t> accessUnitDelimiterType(FrameHeader::Codec codec) {
  switch (codec) {
    case FrameHeader::Codec::h264:
      return static_cast<std::uint8_t>(H264::NALType::accessUnitDelimiter);
    case FrameHeader::Codec::hevc:
      return static_cast<std::uint8_t>(HEVC::NALType::accessUnitDelimiter);
    case FrameHeader::Codec::jpeg:
      break;
  }
  return std::nullopt;
}

std::vector<std::uint8_t> lengthPrefixed(std::span<const std::uint8_t> unit) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(H264::lengthPrefixSize + unit.size());
  appendLengthPrefixed(bytes, unit);
  return bytes;
}

void appendLengthPrefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> unit) {
  // Made before the output is touched, so a unit that is too long throws and leaves it unchanged.
  const auto prefix = lengthPrefix(unit.size());
  out.insert(out.end(), prefix.begin(), prefix.end());
  out.insert(out.end(), unit.begin(), unit.end());
}

void appendLengthPrefixed(FrameBuffer& out, std::span<const std::uint8_t> unit) {
  out.append(lengthPrefix(unit.size()));
  out.append(unit);
}

bool isKeyFrame(FrameHeader::Codec codec, std::span<const std::uint8_t> accessUnit) {
  // Expects length-prefixed units, not Annex B. One matching unit is enough, and data without a
  // complete unit is no key frame.
  return std::ranges::any_of(H264::splitNALUnits(accessUnit), [codec](const H264::NALUnit& unit) {
    const std::uint8_t type = nalUnitType(codec, unit.bytes);
    switch (codec) {
      case FrameHeader::Codec::h264:
        return type == static_cast<std::uint8_t>(H264::NALType::idrSlice);
      case FrameHeader::Codec::hevc:
        // The range HEVC sets aside for random access pictures, not just IDR.
        return type >= 16 && type <= 23;
      case FrameHeader::Codec::jpeg:
        break;
    }
    return false;
  });
}

std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t startCode = findStartCode(data, 0);
  while (startCode < data.size()) {
    const std::size_t begin = startCode + 3;
    // The next start code ends this unit, or the end of the data does. Bytes before the first
    // start code are ignored. In 00 00 00 01 67 42 00 00 00 01 68 codes are found at 1 and 7; the
    // zero at 6 is trimmed, leaving 67 42 and then 68.
    startCode = findStartCode(data, begin);
    std::size_t end = startCode;
    // A 4-byte start code's leading zero, and any trailing_zero_8bits, belong to no unit.
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.push_back(data.subspan(begin, end - begin));
  }
  return units;
}

AnnexBConverter::AnnexBConverter(FrameHeader::Codec codec) : codec_(codec) {
  if (codec == FrameHeader::Codec::jpeg) throw std::invalid_argument("JPEG has no NAL units");
}

void AnnexBConverter::addParameterSets(std::span<const std::uint8_t> annexB) {
  for (auto unit : splitAnnexB(annexB)) {
    const std::uint8_t type = nalUnitType(codec_, unit);
    // One set is kept per type, so a later one replaces an earlier one. The bytes are copied
    // because the unit is a view into the caller's data.
    if (isParameterSetType(codec_, type)) parameterSets_[type].assign(unit.begin(), unit.end());
  }
}

bool AnnexBConverter::convert(std::span<const std::uint8_t> annexB, bool isKeyframe, FrameBuffer& out) {
  const auto delimiter = accessUnitDelimiterType(codec_);
  std::vector<std::span<const std::uint8_t>> others;
  std::vector<std::uint8_t> carried;
  for (auto unit : splitAnnexB(annexB)) {
    const std::uint8_t type = nalUnitType(codec_, unit);
    if (type == delimiter) continue;
    if (isParameterSetType(codec_, type)) {
      // Stored before anything is written, so the output below uses the newest set even when this
      // access unit changes it.
      parameterSets_[type].assign(unit.begin(), unit.end());
      carried.push_back(type);
    } else {
      others.push_back(unit);
    }
  }

  std::vector<std::span<const std::uint8_t>> leading;
  for (std::uint8_t type : parameterSetTypes(codec_)) {
    auto found = parameterSets_.find(type);
    // A key frame gets each stored set, whether or not it carried them; another frame gets just
    // the types it brought along.
    const bool wanted = isKeyframe || std::ranges::find(carried, type) != carried.end();
    if (wanted && found != parameterSets_.end()) leading.push_back(found->second);
  }
  std::size_t size = 0;
  for (auto unit : leading) size += H264::lengthPrefixSize + unit.size();
  for (auto unit : others) size += H264::lengthPrefixSize + unit.size();
  // The units are added after any payload already in the buffer, so the reservation includes it.
  out.reservePayload(out.payloadSize() + size);
  for (auto unit : leading) appendLengthPrefixed(out, unit);
  for (auto unit : others) appendLengthPrefixed(out, unit);
  // False means a key frame lacks a parameter set. Its units have been appended by then, so the
  // caller has to decide what becomes of the buffer.
  return !isKeyframe || hasAllParameterSets();
}

bool AnnexBConverter::hasAllParameterSets() const {
  return std::ranges::all_of(parameterSetTypes(codec_),
                             [this](std::uint8_t type) { return parameterSets_.contains(type); });
}

}  // namespace jx
