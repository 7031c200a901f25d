/*
 * Exercises the conversions between the two framings of H.264 and HEVC units: start codes (Annex
 * B) and four-byte big-endian length prefixes. The first tests cover splitting, prefixing, unit
 * types and key frame detection as plain functions over bytes. The converter tests then feed whole
 * access units to one AnnexBConverter, which remembers parameter sets between calls, so the order
 * of the calls within a test matters. Small helpers build input and expected output in either
 * framing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "protocol/NALUnits.h"

namespace jx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An owning copy of one split unit, with a defaulted equality so that whole lists can be compared
// in a single expectation.
struct Unit {
  std::uint8_t type;
  Bytes bytes;
  bool operator==(const Unit&) const = default;
};

// Copies each unit's view into its own vector, since the views that splitNALUnits returns have no
// life apart from the data.
std::vector<Unit> split(const Bytes& data) {
  std::vector<Unit> units;
  for (const auto& unit : H264::splitNALUnits(data))
    units.push_back({unit.type, Bytes(unit.bytes.begin(), unit.bytes.end())});
  return units;
}

std::vector<Bytes> splitAnnexBCopy(const Bytes& data) {
  std::vector<Bytes> units;
  for (auto unit : splitAnnexB(data)) units.emplace_back(unit.begin(), unit.end());
  return units;
}

TEST(NALUnits, SplitsLengthPrefixedUnitsAndStopsAtAnythingIncomplete) {
  struct Case {
    const char* what;
    Bytes data;
    std::vector<Unit> units;
  };
  // In the first row the prefix 0,0,0,2 takes 0x67 0x42 and the next prefix takes 0x68; 0x67 &
  // 0x1F is 7 and 0x68 & 0x1F is 8. A prefix that is cut short, zero or larger than the remaining
  // bytes ends the split, and the units found before it are kept.
  const Case cases[] = {
      {"two units", {0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68}, {{7, {0x67, 0x42}}, {8, {0x68}}}},
      {"unit runs past the end", {0, 0, 0, 5, 0x65, 0x88}, {}},
      {"zero length stops", {0, 0, 0, 0, 0, 0, 0, 1, 0x68}, {}},
      {"units before a bad one are kept", {0, 0, 0, 1, 0x41, 0, 0, 0, 9, 0x41}, {{1, {0x41}}}},
      {"empty", {}, {}},
      {"three bytes", {0, 0, 0}, {}},
      {"trailing partial prefix", {0, 0, 0, 1, 0x65, 0, 0}, {{5, {0x65}}}},
      {"type is the low five bits", {0, 0, 0, 1, 0x40}, {{0, {0x40}}}},
      {"hostile length 0xFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0x65, 0x88}, {}},
      {"hostile length 0x80000000", {0x80, 0, 0, 0, 0x65}, {}},
  };
  // The streamed text names the failing row, as the loop would otherwise report the same source
  // line for each of them.
  for (const auto& c : cases) EXPECT_EQ(split(c.data), c.units) << c.what;
}

TEST(NALUnits, UnitsViewTheBufferTheyCameFrom) {
  const Bytes data{0, 0, 0, 2, 0x67, 0x42};
  const auto units = H264::splitNALUnits(data);
  ASSERT_EQ(units.size(), 1u);
  // The view starts right after the four prefix bytes, which proves that nothing was copied; the
  // units can be used only while the source buffer lives.
  EXPECT_EQ(units[0].bytes.data(), data.data() + 4);
}

TEST(NALUnits, LengthPrefixedWritesFourByteBigEndianLength) {
  EXPECT_EQ(lengthPrefixed(Bytes{0x06, 0x05, 0xFF}), (Bytes{0, 0, 0, 3, 0x06, 0x05, 0xFF}));
  // 0x012345 is 74,565 bytes. Its length bytes all differ, so a swapped or dropped byte in the
  // prefix would show.
  const Bytes large(0x012345, 0xAA);
  const Bytes prefixed = lengthPrefixed(large);
  EXPECT_EQ(Bytes(prefixed.begin(), prefixed.begin() + 4), (Bytes{0x00, 0x01, 0x23, 0x45}));
  // Writing then splitting gives the units back.
  Bytes joined = lengthPrefixed(Bytes{0x67, 1, 2});
  appendLengthPrefixed(joined, Bytes{0x68, 3});
  EXPECT_EQ(split(joined), (std::vector<Unit>{{7, {0x67, 1, 2}}, {8, {0x68, 3}}}));
}

TEST(NALUnits, TypeTables) {
  // Goes through all 256 byte values, so raw values outside the named types must give an empty
  // result rather than an unnamed enumerator. H.264 names 1 and 5 to 9 here, HEVC 32 to 35.
  for (int raw = 0; raw < 256; ++raw) {
    const auto byte = static_cast<std::uint8_t>(raw);
    const bool h264Known = raw == 1 || (raw >= 5 && raw <= 9);
    EXPECT_EQ(H264::nalTypeFromRawValue(byte).has_value(), h264Known) << raw;
    if (h264Known) {
      EXPECT_EQ(static_cast<int>(*H264::nalTypeFromRawValue(byte)), raw);
    }
    EXPECT_EQ(HEVC::nalTypeFromRawValue(byte).has_value(), raw >= 32 && raw <= 35) << raw;
  }
  EXPECT_EQ(HEVC::nalTypeFromRawValue(32), HEVC::NALType::vps);
  EXPECT_EQ(HEVC::nalTypeFromRawValue(35), HEVC::NALType::accessUnitDelimiter);
  // The HEVC type is the six bits above the lowest bit of the first byte: (0x40 >> 1) & 0x3F is
  // 32, and 0x26 gives 19 in the same way.
  EXPECT_EQ(HEVC::nalType(0x40), 32);  // VPS header byte
  EXPECT_EQ(HEVC::nalType(0x42), 33);
  EXPECT_EQ(HEVC::nalType(0x44), 34);
  EXPECT_EQ(HEVC::nalType(0x46), 35);
  EXPECT_EQ(HEVC::nalType(0x26), 19);  // IDR_W_RADL
  // 0xFF >> 1 is 127, and masking with 0x3F leaves 63.
  EXPECT_EQ(HEVC::nalType(0xFF), 63);  // the forbidden bit is not part of the type
}

TEST(NALUnits, KeyFrameDetection) {
  struct Case {
    FrameHeader::Codec codec;
    Bytes accessUnit;
    bool key;
  };
  // Parameter sets alone do not make a key frame; a random access picture must be present. For
  // HEVC that includes CRA (0x2A >> 1 is 21) as well as IDR.
  const Case cases[] = {
      {FrameHeader::Codec::h264, {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65}, true},
      {FrameHeader::Codec::h264, {0, 0, 0, 1, 0x41}, false},
      {FrameHeader::Codec::h264, {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}, false},
      {FrameHeader::Codec::hevc, {0, 0, 0, 2, 0x26, 0x01}, true},   // IDR_W_RADL
      {FrameHeader::Codec::hevc, {0, 0, 0, 2, 0x2A, 0x01}, true},   // CRA
      {FrameHeader::Codec::hevc, {0, 0, 0, 2, 0x02, 0x01}, false},  // TRAIL_R
      {FrameHeader::Codec::hevc, {0, 0, 0, 2, 0x40, 0x01}, false},  // VPS alone
      {FrameHeader::Codec::hevc, {}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isKeyFrame(c.codec, c.accessUnit), c.key) << ::testing::PrintToString(c.accessUnit);
}

TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  struct Case {
    const char* what;
    Bytes data;
    std::vector<Bytes> units;
  };
  // In 0,0,3,1 the 3 keeps the zeros from forming a start code, so the unit goes on and the 3
  // stays in its bytes. Zeros ahead of a start code are dropped from the preceding unit, and bytes
  // before the first start code are ignored.
  const Case cases[] = {
      {"four then three", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE}, {{0x67, 0x42}, {0x68, 0xCE}}},
      {"trailing zeros belong to no unit", {0, 0, 1, 0x65, 0x88, 0, 0, 0, 0, 0, 0, 1, 0x41}, {{0x65, 0x88}, {0x41}}},
      {"emulation prevention kept", {0, 0, 1, 0x65, 0, 0, 3, 1, 0x80}, {{0x65, 0, 0, 3, 1, 0x80}}},
      {"junk before the first start code", {0xAB, 0xCD, 0, 0, 1, 0x09, 0xF0}, {{0x09, 0xF0}}},
      {"empty units skipped", {0, 0, 1, 0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
      {"no start code", {0x65, 0x88, 0x84}, {}},
      {"empty", {}, {}},
      {"start code at the very end", {0, 0, 1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAnnexBCopy(c.data), c.units) << c.what;
}

// Writes four-byte start codes only; the three-byte form is covered by the split table above.
Bytes annexB(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

Bytes lengthPrefixedUnits(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& unit : units) appendLengthPrefixed(out, unit);
  return out;
}

// Each call gets a new FrameBuffer, so the result holds this call's output alone, while the
// converter keeps its stored parameter sets from call to call.
Bytes convert(AnnexBConverter& converter, const Bytes& input, bool key, bool* complete = nullptr) {
  FrameBuffer frame;
  const bool result = converter.convert(input, key, frame);
  if (complete) *complete = result;
  return Bytes(frame.payload().begin(), frame.payload().end());
}

TEST(AnnexBConverter, H264KeyFramesLeadWithTheLatestParameterSetsAndDelimitersGo) {
  const Bytes aud{0x09, 0xF0}, sps{0x67, 0x64, 0x00, 0x1F}, pps{0x68, 0xEE, 0x3C}, sei{0x06, 0x05, 0x01},
      idr{0x65, 0x88, 0x84}, slice{0x41, 0x9A};
  // One converter serves all the steps below, and each step relies on the sets left by those
  // before it.
  AnnexBConverter converter(FrameHeader::Codec::h264);
  bool complete = false;
  // Sets in the wrong order in the input come out SPS first.
  EXPECT_EQ(convert(converter, annexB({aud, pps, sps, sei, idr}), true, &complete),
            lengthPrefixedUnits({sps, pps, sei, idr}));
  EXPECT_TRUE(complete);
  EXPECT_EQ(convert(converter, annexB({aud, slice}), false), lengthPrefixedUnits({slice}));
  // A later key frame without in-band sets still carries them.
  EXPECT_EQ(convert(converter, annexB({aud, idr}), true), lengthPrefixedUnits({sps, pps, idr}));
  // A new SPS replaces the old one from then on.
  const Bytes newSps{0x67, 0x64, 0x00, 0x28};
  EXPECT_EQ(convert(converter, annexB({newSps, pps, idr}), true), lengthPrefixedUnits({newSps, pps, idr}));
  // Nothing is in-band here, so both the replaced SPS and the PPS must come from the converter's
  // memory.
  EXPECT_EQ(convert(converter, annexB({idr}), true), lengthPrefixedUnits({newSps, pps, idr}));
}

TEST(AnnexBConverter, HevcTakesParameterSetsFromGlobalHeaders) {
  const Bytes vps{0x40, 0x01, 0x0C}, sps{0x42, 0x01, 0x01}, pps{0x44, 0x01, 0xC1}, aud{0x46, 0x01, 0x50},
      idr{0x26, 0x01, 0xAF}, trail{0x02, 0x01, 0xD0}, prefixSei{0x4E, 0x01, 0x05};
  AnnexBConverter converter(FrameHeader::Codec::hevc);
  bool complete = true;
  // The frame is still written without the sets; only the return value says that it cannot be
  // decoded on its own.
  EXPECT_EQ(convert(converter, annexB({idr}), true, &complete), lengthPrefixedUnits({idr}));
  EXPECT_FALSE(complete) << "a key frame without parameter sets is reported";

  // The SEI unit (0x4E >> 1 is 39) is not a parameter set, so it is not stored and does not appear
  // in the next key frame.
  converter.addParameterSets(annexB({vps, sps, pps, prefixSei}));
  EXPECT_TRUE(converter.hasAllParameterSets());
  EXPECT_EQ(convert(converter, annexB({aud, idr}), true, &complete), lengthPrefixedUnits({vps, sps, pps, idr}));
  EXPECT_TRUE(complete);
  EXPECT_EQ(convert(converter, annexB({aud, trail}), false), lengthPrefixedUnits({trail}));
  // Sets a non-key frame carries itself are kept in front of it.
  EXPECT_EQ(convert(converter, annexB({pps, trail}), false), lengthPrefixedUnits({pps, trail}));
}

TEST(AnnexBConverter, AppendsAfterWhatTheBufferHolds) {
  AnnexBConverter converter(FrameHeader::Codec::h264);
  FrameBuffer frame;
  frame.append(Bytes{0xAA});
  // A non-key frame needs no parameter sets, so a converter that has seen none still returns true.
  EXPECT_TRUE(converter.convert(annexB({{0x41, 0x01}}), false, frame));
  EXPECT_EQ(Bytes(frame.payload().begin(), frame.payload().end()), (Bytes{0xAA, 0, 0, 0, 2, 0x41, 0x01}));
  // JPEG frames have no NAL units, so the constructor refuses that codec.
  EXPECT_THROW(AnnexBConverter{FrameHeader::Codec::jpeg}, std::invalid_argument);
}

}  // namespace
}  // namespace jx
