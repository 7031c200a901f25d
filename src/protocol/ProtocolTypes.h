#pragma once
// The small value types that travel in protocol messages or describe viewers and displays elsewhere.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/Json.h"
#include "core/Uuid.h"
#include "protocol/RawValue.h"

namespace jx {

// What kind of viewer a connection is. A reader turns any text it does not know into `unknown`.
enum class ClientKind { browser, mac, ios, unknown };

// One shareable display as viewers see it.
struct DisplaySummary {
  Uuid id;
  std::string name;
  int width = 0;
  int height = 0;
  bool hiDPI = false;
  bool connected = false;
  // A built-in or connected screen rather than a virtual display.
  bool screen = false;
  // The viewer must pair before it may watch this display.
  bool locked = false;

  bool operator==(const DisplaySummary&) const = default;

  // All eight keys are written; "screen" and "locked" may be missing when read (false).
  json::Json toJson() const;
  static json::Result<DisplaySummary> fromJson(const json::Json& value);
};

// One connected viewer as the user interface and the sharing controller see it.
struct ClientSummary {
  Uuid id;
  std::string name;
  ClientKind kind = ClientKind::unknown;
  std::string address;
  bool paired = false;
  std::optional<Uuid> watching;
  std::chrono::system_clock::time_point connectedAt;
  std::optional<std::string> device;
  bool usesWebRTC = false;
  std::optional<std::string> codec;
  bool encrypted = false;
  // The token hash of the pairing a file link shares with this viewer.
  std::optional<std::string> fileTarget;

  bool operator==(const ClientSummary&) const = default;
};

template <>
struct RawValues<ClientKind> {
  static constexpr std::array<std::string_view, 4> texts{"browser", "mac", "ios", "unknown"};
  static constexpr std::optional<ClientKind> fallback = ClientKind::unknown;
};

namespace JXProtocol {

enum class ControlState { allowed, off, needsPermission, needsPairing };

// Where the pointer is shown; the cases are in picker order.
enum class PointerMode { local, remote, both };

// The Mac's pointer image: a PNG drawn at twice the point size, its size and hot spot in points.
struct PointerShape {
  std::vector<std::uint8_t> png;
  double width = 0;
  double height = 0;
  double hotX = 0;
  double hotY = 0;

  bool operator==(const PointerShape&) const = default;

  json::Json toJson() const;
  static json::Result<PointerShape> fromJson(const json::Json& value);
};

struct ReceiverSettings {
  // The viewer app should favour latency over smoothness.
  bool lowestLatency = true;

  bool operator==(const ReceiverSettings&) const = default;

  json::Json toJson() const;
  // A missing "lowestLatency" reads as true.
  static json::Result<ReceiverSettings> fromJson(const json::Json& value);
};

struct ICECandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::int32_t> sdpMLineIndex;

  bool operator==(const ICECandidate&) const = default;

  json::Json toJson() const;
  static json::Result<ICECandidate> fromJson(const json::Json& value);
};

}  // namespace JXProtocol

template <>
struct RawValues<JXProtocol::ControlState> {
  static constexpr std::array<std::string_view, 4> texts{"allowed", "off", "needsPermission", "needsPairing"};
  static constexpr std::optional<JXProtocol::ControlState> fallback = JXProtocol::ControlState::off;
};

template <>
struct RawValues<JXProtocol::PointerMode> {
  static constexpr std::array<std::string_view, 3> texts{"local", "remote", "both"};
  static constexpr std::optional<JXProtocol::PointerMode> fallback = JXProtocol::PointerMode::both;
};

}  // namespace jx

template <>
struct std::hash<jx::DisplaySummary> {
  std::size_t operator()(const jx::DisplaySummary& display) const noexcept;
};

template <>
struct std::hash<jx::ClientSummary> {
  std::size_t operator()(const jx::ClientSummary& client) const noexcept;
};
