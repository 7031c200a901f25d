#pragma once
// The playout-delay RTP header extension as a GStreamer header-extension element, so a payloader writes it into
// every packet: minimum and maximum delay in 10 ms units, 12 bits each (3 bytes). It writes the delay the field
// trial forces, and nothing without the trial. Only the layer's own sources include this.

#include <gst/rtp/gstrtphdrext.h>

#include <array>
#include <cstdint>
#include <optional>

#include "platform/webrtc/PeerConnection.h"

namespace jx::rtc {

// A new extension element with the given extmap id; owned by the caller.
GstRTPHeaderExtension* makePlayoutDelayExtension(unsigned id);

// The 3 bytes for a delay; delays are held within what 12 bits of 10 ms carry (0 to 40.95 s).
std::array<std::uint8_t, 3> encodePlayoutDelay(const PlayoutDelay& delay);

}  // namespace jx::rtc
