/*
 * Checks that raw values convert only on an exact, case-sensitive match, that labels are separate
 * texts for people, and that the choice between HEVC and H.264 follows from the receiver's codec
 * list, the hardware flag and the setting together.
 */
#include "capture/StreamFeed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jx {
namespace {

TEST(StreamFeed, RawValuesAreExactNames) {
  EXPECT_EQ(fromRawValue<StreamFeed>("mjpeg"), StreamFeed::mjpeg);
  EXPECT_EQ(fromRawValue<StreamFeed>("MJPEG"), std::nullopt);
  EXPECT_EQ(fromRawValue<StreamFeed>(""), std::nullopt);
  EXPECT_EQ(decodeRawValue<StreamFeed>("webrtc"), std::nullopt);
  EXPECT_EQ(fromRawValue<ReceiverCodec>("Automatic"), std::nullopt);
  EXPECT_EQ(rawValue(ReceiverCodec::automatic), "automatic");
  EXPECT_EQ(label(ReceiverCodec::automatic), "Automatic (Recommended)");
  EXPECT_EQ(label(ReceiverCodec::h264), "H.264");
  EXPECT_EQ(label(ReceiverCodec::hevc), "HEVC");
}

TEST(StreamFeed, ReceiverCodecChoosesTheFeed) {
  struct Case {
    ReceiverCodec setting;
    bool hardware;
    std::vector<std::string> codecs;
    bool hevc;
  };
  // Under automatic with hardware the first codec listed wins; without hardware h264 wins wherever
  // it is listed, and hevc is used only when it stands alone. A fixed setting gives way when the
  // receiver does not list it: h264 against {"hevc"} still yields HEVC. An empty list, or the
  // unmatched "HEVC", yields false.
  const Case cases[] = {
      {ReceiverCodec::automatic, true, {"hevc", "h264"}, true},
      {ReceiverCodec::automatic, true, {"h264", "hevc"}, false},
      {ReceiverCodec::automatic, true, {"hevc"}, true},
      {ReceiverCodec::automatic, false, {"hevc", "h264"}, false},
      {ReceiverCodec::automatic, false, {"hevc"}, true},
      {ReceiverCodec::automatic, true, {}, false},
      {ReceiverCodec::automatic, false, {}, false},
      {ReceiverCodec::h264, false, {"hevc"}, true},
      {ReceiverCodec::h264, true, {"hevc", "h264"}, false},
      {ReceiverCodec::hevc, false, {"h264"}, false},
      {ReceiverCodec::hevc, false, {"h264", "hevc"}, true},
      {ReceiverCodec::hevc, true, {"HEVC"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.setting)) + (c.hardware ? " with hardware, " : ", ") +
                 ::testing::PrintToString(c.codecs));
    EXPECT_EQ(usesHEVC(c.codecs, c.hardware, c.setting), c.hevc);
  }
}

}  // namespace
}  // namespace jx
