#pragma once
// The Display Sharing page's options: each text of OptionLabels tagged with the model value it stands for, and the
// forget row's caption, all without Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/StreamFeed.h"
#include "protocol/ProtocolTypes.h"
#include "webrtc/WebRTCTypes.h"

namespace jx::labels {

template <class Tag>
struct Option {
  Tag tag;
  std::string text;
  bool operator==(const Option&) const = default;
};

// "30 fps", tagged with 30.
Option<std::int64_t> frameRateOptionLabel(std::int64_t framesPerSecond);
// "8 Mbps", tagged with the optional 8 (none stands for "Automatic" or "No Limit").
Option<std::optional<std::int64_t>> bitrateOptionLabel(std::int64_t megabits);

namespace ReceiverAppCard {
// "Automatic (Recommended)", "H.264", "HEVC".
Option<ReceiverCodec> codecLabel(ReceiverCodec codec);
}  // namespace ReceiverAppCard

namespace ControlCard {
// "Viewing Device Only", "This Computer Only", "Both (Recommended)".
Option<JXProtocol::PointerMode> pointerModeLabel(JXProtocol::PointerMode mode);
}  // namespace ControlCard

namespace PairingCard {
// "2 paired devices · 1 stream link"; empty when both counts are 0.
std::string countsCaption(std::int64_t pairedDevices, std::int64_t streamLinks);
}  // namespace PairingCard

namespace WebRTCCard {
// "H.264 (Hardware)" with a hardware H.264 encoder, else "H.264 (Software)"; "VP8 (Software)".
Option<WebRTCCodec> codecLabel(WebRTCCodec codec, bool hardwareH264);
// "3 Mbps (Lower Data Use)" for 3, else "8 Mbps".
Option<std::int64_t> bitrateLabel(std::int64_t megabits);
}  // namespace WebRTCCard

}  // namespace jx::labels
