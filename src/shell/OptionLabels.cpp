/*
 * Builds the option texts from their values alone, with no state. The longer labels are made from
 * the shorter ones, so a change to webRTCCodecName or bitrateOptionLabel shows in those too.
 */
#include "shell/OptionLabels.h"

namespace jx {

std::string frameRateOptionLabel(std::int64_t framesPerSecond) {
  return std::to_string(framesPerSecond) + " fps";
}

std::string bitrateOptionLabel(std::int64_t megabitsPerSecond) {
  return std::to_string(megabitsPerSecond) + " Mbps";
}

std::string receiverCodecLabel(ReceiverCodec codec) {
  return std::string(label(codec));
}

std::string webRTCCodecName(WebRTCCodec codec) {
  // Every codec other than h264 reads as VP8, so a new one needs its own case here.
  return codec == WebRTCCodec::h264 ? "H.264" : "VP8";
}

std::string webRTCCodecLabel(WebRTCCodec codec, bool hardwareH264) {
  // VP8 is always libvpx's.
  const bool hardware = codec == WebRTCCodec::h264 && hardwareH264;
  // With hardwareH264 true, h264 gives "H.264 (Hardware)" while VP8 still gives "VP8 (Software)".
  return webRTCCodecName(codec) + (hardware ? " (Hardware)" : " (Software)");
}

std::string webRTCBitrateLabel(std::int64_t megabitsPerSecond) {
  return megabitsPerSecond == 3 ? "3 Mbps (Lower Data Use)" : bitrateOptionLabel(megabitsPerSecond);
}

std::string qualityOptionLabel(bool retina) {
  return retina ? "Retina" : "Standard";
}

std::string pointerModeLabel(JXProtocol::PointerMode mode) {
  switch (mode) {
    case JXProtocol::PointerMode::local:
      return "Viewing Device Only";
    case JXProtocol::PointerMode::remote:
      return "This Computer Only";
    case JXProtocol::PointerMode::both:
      return "Both (Recommended)";
  }
  // Reached only by a value outside the three modes, which gets an empty label.
  return {};
}

}  // namespace jx
