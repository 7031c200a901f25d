// The Display Sharing page's tagged options and the forget row's caption.

#include <gtest/gtest.h>

#include "shell/SharingOptions.h"

namespace jx::labels {
namespace {

TEST(SharingOptions, CountsCaptionNamesDevicesAndLinksWithTheirPlurals) {
  struct Case {
    std::int64_t devices;
    std::int64_t links;
    std::string caption;
  };
  // A count of zero drops its part, and the middle dot joins the two only when both remain: 2 and
  // 1 give both parts, 0 and 3 give the links alone, 0 and 0 give an empty caption. One is the
  // singular case for each noun separately.
  for (const auto& [devices, links, caption] : std::vector<Case>{
           {0, 0, ""},
           {1, 0, "1 paired device"},
           {2, 1, "2 paired devices \u00B7 1 stream link"},
           {0, 3, "3 stream links"},
           {1, 1, "1 paired device \u00B7 1 stream link"},
       }) {
    EXPECT_EQ(PairingCard::countsCaption(devices, links), caption) << devices << " " << links;
  }
}

TEST(SharingOptions, OptionsCarryTheirTextsAndTags) {
  // Comparing the whole Option checks the tag as well as the text. The bitrate's tag is an
  // optional number, so the expected type has to be spelled out for the plain 15 to be wrapped in
  // it.
  EXPECT_EQ(frameRateOptionLabel(60), (Option<std::int64_t>{60, "60 fps"}));
  EXPECT_EQ(bitrateOptionLabel(15), (Option<std::optional<std::int64_t>>{15, "15 Mbps"}));
  // 3 carries a hint after its number, while 50 shows the bare figure.
  EXPECT_EQ(WebRTCCard::bitrateLabel(3).text, "3 Mbps (Lower Data Use)");
  EXPECT_EQ(WebRTCCard::bitrateLabel(50).text, "50 Mbps");
  EXPECT_EQ(ReceiverAppCard::codecLabel(ReceiverCodec::automatic).text, "Automatic (Recommended)");
  EXPECT_EQ(ReceiverAppCard::codecLabel(ReceiverCodec::hevc).text, "HEVC");
  EXPECT_EQ(ControlCard::pointerModeLabel(JXProtocol::PointerMode::local).text, "Viewing Device Only");
  EXPECT_EQ(ControlCard::pointerModeLabel(JXProtocol::PointerMode::remote).text, "This Computer Only");
  EXPECT_EQ(ControlCard::pointerModeLabel(JXProtocol::PointerMode::both).text, "Both (Recommended)");
}

// "Hardware" only where a hardware encoder runs: the log and the label never disagree.
TEST(SharingOptions, TheWebRTCCodecLabelSaysWhatEncodesIt) {
  struct Case {
    WebRTCCodec codec;
    bool hardwareH264;
    std::string text;
  };
  // The flag matters to H.264 alone: VP8 stays "(Software)" even in the row where hardwareH264 is
  // true.
  const Case cases[] = {
      {WebRTCCodec::h264, true, "H.264 (Hardware)"},
      {WebRTCCodec::h264, false, "H.264 (Software)"},
      {WebRTCCodec::vp8, true, "VP8 (Software)"},
      {WebRTCCodec::vp8, false, "VP8 (Software)"},
  };
  for (const auto& c : cases) {
    const auto option = WebRTCCard::codecLabel(c.codec, c.hardwareH264);
    EXPECT_EQ(option, (Option<WebRTCCodec>{c.codec, c.text})) << c.hardwareH264;
  }
}

}  // namespace
}  // namespace jx::labels
