/*
 * Gives each codec its SDP name, with H264 for anything but vp8.
 */
#include "webrtc/WebRTCTypes.h"

namespace jx {

std::string_view sdpName(WebRTCCodec codec) {
  return codec == WebRTCCodec::vp8 ? "VP8" : "H264";
}

}  // namespace jx
