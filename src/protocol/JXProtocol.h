#pragma once
// The viewer protocol's envelope: one flat JSON object per text message, named by its "type" key,
// written by one shared encoder and read in two steps (the type, then the payload from the same bytes).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/Json.h"

namespace jx::JXProtocol {

inline constexpr std::int64_t version = 1;
inline constexpr int defaultMaxInFlight = 2;
inline constexpr std::chrono::milliseconds ackTimeout{2000};
inline constexpr int maxPairingAttempts = 5;
inline constexpr std::string_view codecJPEG = "jpeg";
inline constexpr std::string_view codecH264 = "h264";
inline constexpr std::string_view codecHEVC = "hevc";
inline constexpr std::string_view codecWebRTC = "webrtc";
inline constexpr std::string_view featureWebRTC = "webrtc";
inline constexpr std::string_view featureFiles = "files";
// The longest text of a text input event, in grapheme clusters.
inline constexpr std::size_t maxTextLength = 1000;

// The protocol's own failures beside the JSON reader's; the text is data for the caller.
struct ProtocolError {
  enum class Kind { unknownType, badInput };
  Kind kind;
  std::string text;

  static ProtocolError unknownType(std::string type) { return {Kind::unknownType, std::move(type)}; }
  static ProtocolError badInput(std::string sentence) { return {Kind::badInput, std::move(sentence)}; }
  bool operator==(const ProtocolError&) const = default;
};

// Why a received message could not be read: the JSON reader's error or a ProtocolError.
using DecodeError = std::variant<json::Error, ProtocolError>;
std::string describe(const DecodeError& error);

// The one writer of every protocol message: compact, keys in ascending order, "/" as it is. It holds no
// per-call state, so any thread may write through it at any time.
class Encoder {
 public:
  // Fails on a non-finite number or invalid UTF-8, which JSON cannot carry.
  json::Result<std::string> encode(const json::Json& record) const { return json::encodeCompact(record); }
};
const Encoder& sharedEncoder();

// Wall-clock microseconds since 1970, fraction cut off; 0 for a clock set before 1970.
std::uint64_t nowMicros();

}  // namespace jx::JXProtocol
