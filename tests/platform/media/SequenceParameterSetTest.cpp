/*
 * Checks the H.264 and HEVC SPS reader against two kinds of input. Hand-made H.264 units come from
 * h264Sps, which turns an H264Fields into bits through BitWriter, so a case names just the fields
 * that differ from a 320x240 default. Such units are read whole, cut short and under the wrong
 * codec. Real encoder output then covers both codecs, where the expected values are the ones the
 * encoder was opened with.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/media/SequenceParameterSet.h"
#include "protocol/NALUnits.h"
#include "support/media/TestVideoEncoder.h"

namespace jx::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

class BitWriter {
 public:
  BitWriter& bits(std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bit((value >> i) & 1);
    return *this;
  }
  // Unsigned Exp-Golomb: value + 1 is written in binary behind as many zeros as it has bits after
  // its first. For 4 the code is 5 (101), length is 2, and the bits are 00101; for 0 it is a lone
  // 1.
  BitWriter& ue(std::uint64_t value) {
    const std::uint64_t code = value + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    bits(0, length);
    return bits(code, length + 1);
  }
  // Signed values are interleaved before the unsigned code: 3 becomes 5, -1 becomes 2 and -8
  // becomes 16.
  BitWriter& se(std::int64_t value) { return ue(value > 0 ? 2 * value - 1 : -2 * value); }

  // The NAL unit: header byte, then the payload with stop bit and emulation prevention.
  Bytes unit(std::uint8_t header) {
    bit(1);
    while (count_ % 8) bit(0);
    Bytes out{header};
    int zeros = 0;
    for (std::uint8_t byte : bytes_) {
      // A 3 goes in before a byte of 0 to 3 that follows two zero bytes, so 0 0 0 leaves as 0 0 3
      // 0. The zero count restarts at the inserted byte, and the current byte is then counted
      // afresh.
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      zeros = byte == 0 ? zeros + 1 : 0;
      out.push_back(byte);
    }
    return out;
  }

 private:
  void bit(std::uint64_t value) {
    // A fresh zero byte is appended at each multiple of eight bits, which is why OR alone is
    // enough to set a bit.
    if (count_ % 8 == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<std::uint8_t>(value << (7 - count_ % 8));
    ++count_;
  }
  Bytes bytes_;
  int count_ = 0;
};

struct H264Fields {
  std::uint8_t profile = 66;
  std::uint64_t chroma = 1;  // written only for high profiles
  int pictureOrderCountType = 2;
  std::uint64_t widthInMacroblocksMinus1 = 19;
  std::uint64_t heightInMapUnitsMinus1 = 14;
  bool frameMacroblocksOnly = true;
  std::optional<std::array<std::uint64_t, 4>> crop;
  std::uint64_t spsId = 0;
};

Bytes h264Sps(const H264Fields& f) {
  BitWriter w;
  w.bits(f.profile, 8).bits(0, 8).bits(30, 8).ue(f.spsId);
  if (f.profile == 100 || f.profile == 244) {
    w.ue(f.chroma);
    if (f.chroma == 3) w.bits(0, 1);
    w.ue(0).ue(0).bits(0, 1).bits(1, 1);  // depths 8, scaling matrices present:
    for (int i = 0; i < (f.chroma == 3 ? 12 : 8); ++i) {
      w.bits(i % 2, 1);  // every other list present: a flat list of 16 or 64 deltas
      if (i % 2) {
        w.se(-8);  // next becomes 0: the rest of the list repeats the last value
      }
    }
  }
  w.ue(0).ue(f.pictureOrderCountType);
  if (f.pictureOrderCountType == 0) w.ue(2);
  // The cycle length 3 must match the three signed offsets after it; otherwise a reader would take
  // the picture size from the wrong bits.
  if (f.pictureOrderCountType == 1) w.bits(0, 1).se(-1).se(3).ue(3).se(1).se(-2).se(5);
  w.ue(1).bits(0, 1).ue(f.widthInMacroblocksMinus1).ue(f.heightInMapUnitsMinus1).bits(f.frameMacroblocksOnly, 1);
  if (!f.frameMacroblocksOnly) w.bits(0, 1);
  w.bits(1, 1).bits(f.crop.has_value(), 1);
  if (f.crop)
    for (auto offset : *f.crop) w.ue(offset);
  w.bits(0, 1);  // no VUI
  return w.unit(0x67);
}

TEST(SequenceParameterSet, ReadsH264PictureSizes) {
  struct Case {
    const char* what;
    H264Fields fields;
    std::optional<PictureSize> size;
  };
  // Sizes are macroblocks times 16 less the crop: 68 * 16 = 1088, and 4 units of two lines leave
  // 1080. In the interlaced case 8 map units give 8 * 16 * 2 = 256 lines and a crop unit is four
  // lines, so 252 remain. Crops of 80 and 80 two-pixel units take all 320 columns. A width of 4096
  // macroblocks is accepted, 4097 is not.
  const Case cases[] = {
      {"baseline 320x240", {}, PictureSize{320, 240}},
      {"poc type 0", {.pictureOrderCountType = 0}, PictureSize{320, 240}},
      {"poc type 1 with a cycle", {.pictureOrderCountType = 1}, PictureSize{320, 240}},
      {"1080p by cropping 8 lines",
       {.widthInMacroblocksMinus1 = 119, .heightInMapUnitsMinus1 = 67, .crop = {{0, 0, 0, 4}}},
       PictureSize{1920, 1080}},
      {"interlaced: map units are field pairs",
       {.heightInMapUnitsMinus1 = 7, .frameMacroblocksOnly = false, .crop = {{1, 2, 0, 1}}},
       PictureSize{314, 252}},
      {"high 4:2:0 with scaling lists", {.profile = 100, .crop = {{1, 1, 1, 1}}}, PictureSize{316, 236}},
      {"high 4:4:4 crops in whole pixels",
       {.profile = 244, .chroma = 3, .crop = {{1, 1, 1, 1}}},
       PictureSize{318, 238}},
      {"monochrome crops in whole pixels",
       {.profile = 100, .chroma = 0, .crop = {{1, 0, 0, 1}}},
       PictureSize{319, 239}},
      {"escaped zero bytes",
       {.widthInMacroblocksMinus1 = 4095, .heightInMapUnitsMinus1 = 4095},
       PictureSize{65536, 65536}},
      {"too wide", {.widthInMacroblocksMinus1 = 4096}, std::nullopt},
      {"crop eats the picture", {.crop = {{80, 80, 0, 0}}}, std::nullopt},
      {"huge crop offset", {.crop = {{0xFFFFFFFE, 0, 0, 0}}}, std::nullopt},
      {"sps id out of range", {.spsId = 32}, std::nullopt},
      {"chroma format out of range", {.profile = 100, .chroma = 4}, std::nullopt},
      {"poc type out of range", {.pictureOrderCountType = 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes sps = h264Sps(c.fields);
    const auto info = readSequenceParameterSet(VideoCodec::h264, sps);
    ASSERT_EQ(info.has_value(), c.size.has_value());
    if (info) {
      EXPECT_EQ((PictureSize{info->width, info->height}), *c.size);
    }
  }
  // 4095 is coded as twelve zeros, a one and twelve zeros, so width and height back to back put 24
  // zero bits in a row. They cover two whole bytes and the next byte is 2, which is what calls for
  // the inserted 3.
  const Bytes escaped = h264Sps({.widthInMacroblocksMinus1 = 4095, .heightInMapUnitsMinus1 = 4095});
  // std::search rather than std::ranges::search, which clang 14 cannot compile with this standard library.
  const Bytes threeAfterTwoZeros{0, 0, 3};
  EXPECT_NE(std::search(escaped.begin(), escaped.end(), threeAfterTwoZeros.begin(), threeAfterTwoZeros.end()),
            escaped.end())
      << "the case above needs escaping";
}

TEST(SequenceParameterSet, RejectsCutAndForeignUnits) {
  // The unit is ten bytes long, and its last byte holds no more than the VUI flag, the stop bit
  // and padding. The loop below therefore ends at eight bytes, the longest cut that still loses
  // part of the cropping.
  const Bytes sps = h264Sps({.crop = {{1, 1, 1, 1}}});
  ASSERT_TRUE(readSequenceParameterSet(VideoCodec::h264, sps));
  // Every cut that loses a field up to the cropping fails; none reads past the end.
  for (std::size_t length = 0; length + 1 < sps.size(); ++length)
    EXPECT_FALSE(readSequenceParameterSet(VideoCodec::h264, std::span(sps).first(length))) << length;
  Bytes pps = sps;
  // The low five bits now give type 8 instead of 7 while the payload is unchanged, so the type
  // alone decides.
  pps[0] = 0x68;
  EXPECT_FALSE(readSequenceParameterSet(VideoCodec::h264, pps));
  EXPECT_FALSE(readSequenceParameterSet(VideoCodec::hevc, sps));
  // An Exp-Golomb code with more than 31 leading zeros.
  EXPECT_FALSE(readSequenceParameterSet(VideoCodec::h264, Bytes{0x67, 66, 0, 30, 0, 0, 0, 0, 0, 0x80}));
  EXPECT_FALSE(readSequenceParameterSet(VideoCodec::hevc, Bytes{0x42, 0x01, 0x01}));
}

struct EncoderCase {
  const char* encoder;
  int width;
  int height;
  const char* pixelFormat;
  std::uint8_t chromaFormat;
};

TEST(SequenceParameterSet, ReadsWhatRealEncodersWrite) {
  const EncoderCase cases[] = {
      {"libx264", 330, 186, "yuv420p", 1}, {"libx264", 1920, 1080, "yuv420p", 1}, {"libx264", 64, 40, "yuv444p", 3},
      {"libx265", 330, 186, "yuv420p", 1}, {"libx265", 1920, 1080, "yuv420p", 1}, {"libx265", 200, 120, "yuv444p", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encoder) + " " + std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                 c.pixelFormat);
    const auto codec = std::string_view(c.encoder) == "libx265" ? FrameHeader::Codec::hevc : FrameHeader::Codec::h264;
    test::TestVideoEncoder encoder({.encoder = c.encoder,
                                    .width = c.width,
                                    .height = c.height,
                                    .pixelFormat = c.pixelFormat,
                                    .globalHeader = true});
    std::optional<SequenceParameterSetInfo> info;
    // The set order differs by codec: the SPS is second for HEVC, after the VPS, and first for
    // H.264. With no SPS in the extradata, info stays empty and the assertion after the loop
    // fails.
    for (auto unit : splitAnnexB(encoder.extradata()))
      if (nalUnitType(codec, unit) == parameterSetTypes(codec)[codec == FrameHeader::Codec::hevc ? 1 : 0])
        info = readSequenceParameterSet(codec == FrameHeader::Codec::hevc ? VideoCodec::hevc : VideoCodec::h264, unit);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, c.width);
    EXPECT_EQ(info->height, c.height);
    EXPECT_EQ(info->chromaFormat, c.chromaFormat);
    EXPECT_EQ(info->bitDepthLuma, 8);
  }
}

}  // namespace
}  // namespace jx::media
