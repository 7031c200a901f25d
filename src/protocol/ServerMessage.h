#pragma once
// Messages from the redozo to a viewer. The viewer server encodes them; decoding is the viewer's half,
// kept here so both ends read the same definitions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/Expected.h"
#include "core/Uuid.h"
#include "protocol/JXProtocol.h"
#include "protocol/ProtocolTypes.h"

namespace jx::JXProtocol {

struct ServerMessage {
  // The answer to a hello. Also readable and writable on its own, under the same keys without "type".
  struct Welcome {
    // This viewer's connection.
    Uuid session;
    // A pairing token for this viewer, when there is one.
    std::optional<std::string> token;
    std::vector<DisplaySummary> displays;
    // Video frames that may be unacknowledged at once.
    int maxInFlight = defaultMaxInFlight;
    std::int64_t version = JXProtocol::version;
    // Features granted; written only when not empty.
    std::vector<std::string> features;
    std::optional<ControlState> control;
    std::optional<PointerMode> pointer;
    // The file link's TCP port, when this viewer may open one.
    std::optional<std::uint16_t> filesPort;

    bool operator==(const Welcome&) const = default;

    json::Json toJson() const;
    // "session" and "displays" are required; a "filesPort" that is not an unsigned 16-bit number reads as absent.
    static json::Result<Welcome> fromJson(const json::Json& value);
  };
  // The viewer's whole new display list.
  struct Displays {
    std::vector<DisplaySummary> displays;
    bool operator==(const Displays&) const = default;
  };
  struct Watching {
    Uuid display;
    bool operator==(const Watching&) const = default;
  };
  // `sent` echoes the ping's; `time` is the redozo's clock in microseconds since 1970 (nowMicros).
  struct Pong {
    std::optional<std::uint64_t> sent;
    std::uint64_t time = 0;
    bool operator==(const Pong&) const = default;
  };
  // A request failed; a short English sentence.
  struct Error {
    std::string reason;
    // With "too many wrong pairing codes": whole minutes, rounded up, until codes from the viewer's address are
    // checked again; none when only this connection is closed for them. Read leniently: anything but a whole
    // number reads as absent.
    std::optional<std::int64_t> retryInMinutes;
    bool operator==(const Error&) const = default;
  };
  struct Offer {
    std::string sdp;
    bool operator==(const Offer&) const = default;
  };
  struct Candidate {
    ICECandidate candidate;
    bool operator==(const Candidate&) const = default;
  };
  struct Settings {
    ReceiverSettings settings;
    bool operator==(const Settings&) const = default;
  };
  struct Control {
    ControlState state = ControlState::off;
    bool operator==(const Control&) const = default;
  };
  // Pairing succeeded; the viewer presents `token` in later hellos.
  struct Paired {
    std::string token;
    bool operator==(const Paired&) const = default;
  };
  // `token` is what the link's MJPEG address carries.
  struct StreamLink {
    Uuid display;
    std::string token;
    bool operator==(const StreamLink&) const = default;
  };
  struct Pointer {
    PointerMode mode = PointerMode::both;
    bool operator==(const Pointer&) const = default;
  };
  struct PointerShapeChanged {
    JXProtocol::PointerShape shape;
    bool operator==(const PointerShapeChanged&) const = default;
  };
  // Written with type "pair": the viewer must pair before it is served.
  struct PairingRequired {
    bool operator==(const PairingRequired&) const = default;
  };
  // A browser viewer should load its page again.
  struct Reload {
    bool operator==(const Reload&) const = default;
  };

  using Case = std::variant<Welcome, Displays, Watching, Pong, Error, Offer, Candidate, Settings, Control, Paired,
                            StreamLink, Pointer, PointerShapeChanged, PairingRequired, Reload>;
  Case value;

  template <class C>
  requires(!std::is_same_v<std::remove_cvref_t<C>, ServerMessage> && std::is_constructible_v<Case, C&&>)
      ServerMessage(C&& message)
      : value(std::forward<C>(message)) {}

  template <class C>
  const C* as() const {
    return std::get_if<C>(&value);
  }
  // The "type" text of this case.
  std::string_view type() const;

  // Fails only for what JSON cannot carry (a non-finite number of a pointer shape, invalid UTF-8).
  json::Result<std::string> encode() const;
  // The viewer's side: unknown raw values of control state and pointer mode fall back, never fail.
  static Expected<ServerMessage, DecodeError> decode(std::string_view bytes);

  bool operator==(const ServerMessage&) const = default;
};

}  // namespace jx::JXProtocol
