#pragma once
// What the viewer server asks of the parts built on top of it: the WebRTC feed's signalling and the
// file-transfer hub. Each is installed into the server; without one the server goes on without it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/Executors.h"
#include "core/Uuid.h"
#include "platform/crypto/Certificate.h"
#include "platform/net/ConnectionLimiter.h"
#include "protocol/ProtocolTypes.h"
#include "protocol/ServerMessage.h"

namespace jx {

// One WebRTC signalling message in either direction. The server passes on answers and candidates; the
// WebRTC side sends offers and candidates through the send function it was given.
struct WebRTCSignal {
  struct Offer {
    std::string sdp;
    bool operator==(const Offer&) const = default;
  };
  struct Answer {
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  struct Candidate {
    JXProtocol::ICECandidate candidate;
    bool operator==(const Candidate&) const = default;
  };
  std::variant<Offer, Answer, Candidate> value;
  bool operator==(const WebRTCSignal&) const = default;
};

// The WebRTC feed's endpoint, present while WebRTC streaming is on. The server calls it on its own
// executor; each call must return promptly.
class WebRTCSignaling {
 public:
  // Encodes and sends one message to that viewer; callable from any thread.
  using Send = std::function<void(const JXProtocol::ServerMessage&)>;

  virtual ~WebRTCSignaling() = default;
  // (Re)creates the viewer's peer for `display` and starts its offer.
  virtual void offer(const Uuid& client, const Uuid& display, const std::optional<std::string>& device, Send send) = 0;
  // An answer or candidate from the viewer; one without a peer is dropped.
  virtual void receive(const WebRTCSignal& signal, const Uuid& client) = 0;
  virtual void closePeer(const Uuid& client) = 0;
};

// The file-transfer hub as the server drives it: its own listener, started and stopped with the server,
// and the links that Macs open to it. Callable from the server's executor; each call returns promptly.
class FileLinkEndpoint {
 public:
  // A linked Mac as the rest of the system sees it.
  struct Peer {
    std::string tokenHash;
    std::string name;
    bool operator==(const Peer&) const = default;
  };
  // Whom the token of a link from `remoteHost` belongs to; none refuses the link.
  using Authorize = std::function<Task<std::optional<Peer>>(std::string token, std::string remoteHost)>;

  virtual ~FileLinkEndpoint() = default;
  // Installed before start().
  virtual void setAuthorize(Authorize authorize) = 0;
  // Called whenever a link opens or closes.
  virtual void setOnLinksChanged(std::function<void()> onLinksChanged) = 0;
  // Places for the links' connections, shared with the viewer server's listeners; installed before start().
  virtual void setConnectionLimiter(std::shared_ptr<net::ConnectionLimiter> limiter) { (void)limiter; }
  // Opens the file-link listener with the server's TLS identity; returns the bound port, throws when it
  // cannot listen.
  virtual Task<std::uint16_t> start(std::shared_ptr<const crypto::TlsIdentity> identity) = 0;
  // Cancels the listener and closes every link.
  virtual void stop() = 0;
  // Whether any video is being watched; the hub's sessions hold back file chunks meanwhile.
  virtual void setVideoPlaying(bool playing) = 0;
  // Closes every open link (when all pairings are forgotten).
  virtual void closeAllLinks() = 0;
  // The token hashes of the pairings that have an open link now.
  virtual std::set<std::string> linkedTokenHashes() const = 0;
};

}  // namespace jx
