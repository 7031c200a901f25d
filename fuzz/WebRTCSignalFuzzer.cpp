// Arbitrary bytes as a browser's WebRTC answer or ICE candidate: as a viewer's text message, the way the
// viewer server hands answers and candidates on to the WebRTC feed, and as the SDP of an answer whose
// negotiated codec is logged. What is logged stays on one line and never grows past the answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/ClientMessage.h"
#include "webrtc/WebRTCPeer.h"
#include "webrtc/WebRTCTypes.h"

namespace {

void check(bool condition, int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "expectation broken at line %d\n", line);
  std::abort();
}

void checkSummary(std::string_view sdp) {
  const auto summary = jx::WebRTCPeer::negotiatedCodec(sdp);
  check(!summary.empty());
  check(summary.find_first_of("\r\n") == std::string::npos);
  // "payload type " and the joining space are the only words not taken from the answer.
  check(summary.size() <= sdp.size() + 16 || summary == "no video" || summary == "rejected");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace jx;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkSummary(bytes);

  auto message = JXProtocol::ClientMessage::decode(bytes);
  if (!message) return 0;
  if (const auto* answer = message->as<JXProtocol::ClientMessage::Answer>()) {
    const WebRTCSignal signal{WebRTCSignal::Answer{answer->sdp}};
    checkSummary(std::get<WebRTCSignal::Answer>(signal.value).sdp);
  } else if (const auto* candidate = message->as<JXProtocol::ClientMessage::Candidate>()) {
    const WebRTCSignal signal{WebRTCSignal::Candidate{candidate->candidate}};
    const WebRTCCandidate& ice = std::get<WebRTCSignal::Candidate>(signal.value).candidate;
    auto again = WebRTCCandidate::fromJson(ice.toJson());
    check(again.has_value() && again.value() == ice);
  }
  return 0;
}
