#pragma once
// Messages from a viewer to the redozo. Decoding runs for every text message a viewer sends; encoding
// serves viewers written with this code (and the MJPEG connection's own acknowledgements).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Expected.h"
#include "core/Uuid.h"
#include "protocol/InputEvent.h"
#include "protocol/JXProtocol.h"
#include "protocol/ProtocolTypes.h"

namespace jx::JXProtocol {

struct ClientMessage {
  // The viewer introduces itself; the first message of every connection.
  struct Hello {
    ClientKind kind = ClientKind::unknown;
    std::string name;
    // Codec names the viewer can decode (codecJPEG, codecH264, codecHEVC).
    std::vector<std::string> codecs;
    // From a former pairing ("paired").
    std::optional<std::string> token;
    std::optional<std::string> pin;
    // 1 to 64 grapheme clusters.
    std::optional<std::string> device;
    // At most 16 entries of at most 32 grapheme clusters each.
    std::vector<std::string> features;
    std::int64_t version = JXProtocol::version;
    bool operator==(const Hello&) const = default;
  };
  // Acknowledges every video frame up to and including sequence number `seq`.
  struct Ack {
    std::uint64_t seq = 0;
    bool operator==(const Ack&) const = default;
  };
  // `sent` is the viewer's own time stamp, echoed by the pong.
  struct Ping {
    std::optional<std::uint64_t> sent;
    bool operator==(const Ping&) const = default;
  };
  struct Watch {
    Uuid display;
    bool operator==(const Watch&) const = default;
  };
  // The browser's WebRTC session answer.
  struct Answer {
    std::string sdp;
    bool operator==(const Answer&) const = default;
  };
  struct Candidate {
    ICECandidate candidate;
    bool operator==(const Candidate&) const = default;
  };
  // Text the viewer wants in the redozo's log.
  struct Report {
    std::string text;
    bool operator==(const Report&) const = default;
  };
  struct Settings {
    ReceiverSettings settings;
    bool operator==(const Settings&) const = default;
  };
  struct Input {
    InputEvent event;
    bool operator==(const Input&) const = default;
  };
  struct Pair {
    std::string pin;
    bool operator==(const Pair&) const = default;
  };
  // Whether the viewer draws the pointer itself.
  struct LocalPointer {
    bool on = false;
    bool operator==(const LocalPointer&) const = default;
  };
  struct Unwatch {
    bool operator==(const Unwatch&) const = default;
  };
  // Asks for a stream link to the display being watched.
  struct StreamLink {
    bool operator==(const StreamLink&) const = default;
  };

  using Case = std::variant<Hello, Ack, Ping, Watch, Answer, Candidate, Report, Settings, Input, Pair, LocalPointer,
                            Unwatch, StreamLink>;
  Case value;

  template <class C>
  requires(!std::is_same_v<std::remove_cvref_t<C>, ClientMessage> && std::is_constructible_v<Case, C&&>)
      ClientMessage(C&& message)
      : value(std::forward<C>(message)) {}

  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  // The "type" text of this case.
  std::string_view type() const;

  // Reads "type" first, then the case's payload from the same bytes. No partial message is returned.
  static Expected<ClientMessage, DecodeError> decode(std::string_view bytes);
  // The compact JSON object, through the shared encoder.
  json::Result<std::string> encode() const;

  bool operator==(const ClientMessage&) const = default;
};

}  // namespace jx::JXProtocol
