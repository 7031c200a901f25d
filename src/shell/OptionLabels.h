#pragma once
// The option texts that the main window's pickers and the tray menu share, so both always read the same.

#include <cstdint>
#include <string>

#include "capture/StreamFeed.h"
#include "protocol/ProtocolTypes.h"
#include "webrtc/WebRTCTypes.h"

namespace jx {

// "30 fps"
std::string frameRateOptionLabel(std::int64_t framesPerSecond);
// "8 Mbps"
std::string bitrateOptionLabel(std::int64_t megabitsPerSecond);
// "Automatic (Recommended)", "H.264", "HEVC"
std::string receiverCodecLabel(ReceiverCodec codec);
// "H.264", "VP8"
std::string webRTCCodecName(WebRTCCodec codec);
// The codec and what encodes it here: "H.264 (Hardware)" only with a hardware H.264 encoder, else
// "H.264 (Software)"; "VP8 (Software)".
std::string webRTCCodecLabel(WebRTCCodec codec, bool hardwareH264);
// "3 Mbps (Lower Data Use)" for 3, else as bitrateOptionLabel.
std::string webRTCBitrateLabel(std::int64_t megabitsPerSecond);
// "Standard" for false, "Retina" for true.
std::string qualityOptionLabel(bool retina);
// "Viewing Device Only", "This Computer Only", "Both (Recommended)"
std::string pointerModeLabel(JXProtocol::PointerMode mode);

}  // namespace jx
