/*
 * Pins down the binary frame message: a 28-byte big-endian header followed by the encoded picture.
 * Headers go through encodeFrameHeader or encodeFrame and come back through decodeFrameHeader,
 * which yields nothing for short input or an unknown codec byte. FrameBuffer is filled with
 * payload first and given its header afterwards, in front of bytes that must stay where they are.
 * Spans are copied into vectors for comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "protocol/FrameHeader.h"

namespace jx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A span has no equality operator, so contents are compared as vectors.
Bytes toBytes(std::span<const std::uint8_t> span) {
  return Bytes(span.begin(), span.end());
}

TEST(FrameHeader, EncodesBigEndianFieldsAtTheirOffsets) {
  // The values make byte order visible: 258 is 0x0102, and the timestamp has eight different
  // bytes, so a swapped or shifted field cannot go unnoticed.
  const FrameHeader header{FrameHeader::Codec::h264, true, 258, 0x0102030405060708, 1920, 1080};
  const Bytes expected{0x02, 0x01, 0x00, 0x00,                          // codec, key frame, reserved
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02,  // seq 258
                       0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // timestamp
                       0x00, 0x00, 0x07, 0x80,                          // width 1920
                       0x00, 0x00, 0x04, 0x38};                         // height 1080
  EXPECT_EQ(toBytes(encodeFrameHeader(header)), expected);
  EXPECT_EQ(decodeFrameHeader(expected), header);
}

TEST(FrameHeader, RoundTripsEveryCodecAndExtremeValues) {
  // Maximum values and 1 << 63 set the top bits, which would be lost or smeared if a field passed
  // through a narrower or signed type. Zero width and height are accepted as well.
  const FrameHeader headers[] = {
      {FrameHeader::Codec::jpeg, false, 1, 0, 0, 0},
      {FrameHeader::Codec::h264, true, UINT64_MAX, UINT64_MAX, UINT32_MAX, UINT32_MAX},
      {FrameHeader::Codec::hevc, false, 1ull << 63, 1'700'000'000'000'000, 3840, 2160},
  };
  for (const auto& header : headers) {
    const Bytes payload{0xFF, 0xD8, 0x00, 0xFF, 0xD9};
    const FrameBuffer frame = encodeFrame(header, payload);
    // The size is asserted first because the checks below slice the message at the header's end.
    ASSERT_EQ(frame.message().size(), FrameHeader::size + payload.size());
    EXPECT_EQ(decodeFrameHeader(frame.message()), header);
    EXPECT_EQ(toBytes(FrameHeader::payload(frame.message())), payload);
    EXPECT_EQ(toBytes(frame.payload()), payload);
  }
}

TEST(FrameHeader, DecodesOnlyKnownCodecBytes) {
  struct Case {
    std::uint8_t byte;
    std::optional<FrameHeader::Codec> codec;
  };
  const Case cases[] = {{0, std::nullopt},
                        {1, FrameHeader::Codec::jpeg},
                        {2, FrameHeader::Codec::h264},
                        {3, FrameHeader::Codec::hevc},
                        {4, std::nullopt},
                        {255, std::nullopt}};
  for (const auto& [byte, codec] : cases) {
    SCOPED_TRACE(int(byte));
    EXPECT_EQ(codecFromRawValue(byte), codec);
    // Full length with zeros elsewhere leaves the codec byte as the only possible reason for a
    // refusal.
    Bytes message(FrameHeader::size, 0);
    message[0] = byte;
    const auto header = decodeFrameHeader(message);
    ASSERT_EQ(header.has_value(), codec.has_value());
    if (header) {
      EXPECT_EQ(header->codec, *codec);
    }
  }
}

TEST(FrameHeader, ReadsOnlyBitZeroOfTheKeyframeByteAndIgnoresReservedBytes) {
  Bytes message = toBytes(encodeFrameHeader({FrameHeader::Codec::hevc, false, 7, 9, 640, 480}));
  // Junk in the reserved bytes must neither block decoding nor leak into the neighbouring fields,
  // hence the checks of seq and height below.
  message[2] = 0xAB;
  message[3] = 0xCD;
  // 0x02 reads as false and 0x03 as true, so the byte is masked and not tested for being non-zero.
  for (auto [byte, key] : {std::pair{0x00, false}, {0x01, true}, {0x02, false}, {0x03, true}, {0xFF, true}}) {
    message[1] = static_cast<std::uint8_t>(byte);
    const auto header = decodeFrameHeader(message);
    ASSERT_TRUE(header) << byte;
    EXPECT_EQ(header->isKeyframe, key) << byte;
    EXPECT_EQ(header->seq, 7u);
    EXPECT_EQ(header->height, 480u);
  }
}

TEST(FrameHeader, ShortMessagesHaveNoHeaderAndHeaderOnlyMessagesNoPayload) {
  const Bytes full = toBytes(encodeFrameHeader({FrameHeader::Codec::jpeg, true, 1, 2, 3, 4}));
  const std::span<const std::uint8_t> span(full);
  // The header takes 28 bytes, so 27 is the longest message that is too short. The payload of such
  // a message is empty instead of a slice starting past its end.
  EXPECT_FALSE(decodeFrameHeader(span.first(27)));
  EXPECT_FALSE(decodeFrameHeader({}));
  EXPECT_TRUE(FrameHeader::payload(span.first(27)).empty());
  EXPECT_TRUE(decodeFrameHeader(span));
  EXPECT_TRUE(FrameHeader::payload(span).empty());
}

TEST(FrameHeader, SliceOfALargerBufferDecodesLikeACopy) {
  const FrameHeader header{FrameHeader::Codec::h264, false, 258, 42, 1920, 1080};
  const FrameBuffer frame = encodeFrame(header, Bytes{1, 2, 3});
  // Two messages back to back with junk around them, as in a receive buffer.
  Bytes buffer{0xEE, 0xEE, 0xEE};
  buffer.insert(buffer.end(), frame.message().begin(), frame.message().end());
  const FrameBuffer second = encodeFrame({FrameHeader::Codec::jpeg, true, 259, 43, 8, 8}, Bytes{9});
  buffer.insert(buffer.end(), second.message().begin(), second.message().end());

  // The slice starts at offset 3, so its wider fields need not be aligned in memory. Its payload
  // has to stop at the slice's end, since the second message follows directly in the buffer.
  const auto slice = std::span<const std::uint8_t>(buffer).subspan(3, frame.message().size());
  const Bytes copy(slice.begin(), slice.end());
  EXPECT_EQ(decodeFrameHeader(slice), decodeFrameHeader(copy));
  EXPECT_EQ(decodeFrameHeader(slice), header);
  EXPECT_EQ(toBytes(FrameHeader::payload(slice)), (Bytes{1, 2, 3}));
  EXPECT_EQ(toBytes(FrameHeader::payload(slice)), toBytes(FrameHeader::payload(copy)));
}

TEST(FrameBuffer, WritesTheHeaderInFrontWithoutMovingThePayload) {
  FrameBuffer frame(1000);
  const Bytes chunk(250, 0x5A);
  for (int i = 0; i < 4; ++i) frame.append(chunk);
  // Taken after the last append, so that only writeHeader could account for a change.
  const std::uint8_t* payloadBefore = frame.payload().data();
  const FrameHeader header{FrameHeader::Codec::hevc, true, 3, 4, 5, 6};
  frame.writeHeader(header);
  EXPECT_EQ(frame.payload().data(), payloadBefore);
  // The message begins exactly one header before the payload, which is how a frame can be sent as
  // one contiguous block without copying the picture.
  EXPECT_EQ(frame.message().data() + FrameHeader::size, payloadBefore);
  EXPECT_EQ(frame.payloadSize(), 1000u);
  EXPECT_EQ(decodeFrameHeader(frame.message()), header);
  EXPECT_EQ(toBytes(frame.payload()), Bytes(1000, 0x5A));
}

// Each codec has two spellings, a plain lower-case name and one for display. They differ by more
// than case: h264 becomes H.264.
TEST(FrameHeader, CodecNames) {
  EXPECT_EQ(name(FrameHeader::Codec::jpeg), "jpeg");
  EXPECT_EQ(name(FrameHeader::Codec::h264), "h264");
  EXPECT_EQ(name(FrameHeader::Codec::hevc), "hevc");
  EXPECT_EQ(displayName(FrameHeader::Codec::jpeg), "JPEG");
  EXPECT_EQ(displayName(FrameHeader::Codec::h264), "H.264");
  EXPECT_EQ(displayName(FrameHeader::Codec::hevc), "HEVC");
}

}  // namespace
}  // namespace jx
