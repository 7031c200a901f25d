/*
 * Supplies the envelope's shared pieces: error texts, the common encoder, the wall clock and the
 * first reading step, which parses the bytes and extracts the type.
 */
#include "protocol/JXProtocol.h"

#include "core/Clock.h"
#include "protocol/WireReader.h"

namespace jx::JXProtocol {

std::string describe(const DecodeError& error) {
  if (const auto* reader = std::get_if<json::Error>(&error)) return reader->message;
  const auto& protocol = std::get<ProtocolError>(error);
  return protocol.kind == ProtocolError::Kind::unknownType ? "unknown type: " + protocol.text : protocol.text;
}

const Encoder& sharedEncoder() {
  // Built on the first call; C++ makes that initialisation safe when threads race for it.
  static const Encoder encoder;
  return encoder;
}

std::uint64_t nowMicros() {
  return SystemClock().wallMicros();
}

}  // namespace jx::JXProtocol

namespace jx::JXProtocol::wire {

json::Result<Typed> readTyped(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return Unexpected(parsed.error());
  Reader reader(*parsed);
  // Copied out before the document is moved into the result.
  std::string type = reader.required<std::string>("type");
  return reader.finish(Typed{std::move(*parsed), std::move(type)});
}

}  // namespace jx::JXProtocol::wire
