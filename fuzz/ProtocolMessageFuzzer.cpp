// Arbitrary bytes as a viewer's text message, the way the viewer server receives them. Whatever decodes
// must encode and read back equal; the same bytes also go through the viewer-side reader of the
// redozo's messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/ClientMessage.h"
#include "protocol/ServerMessage.h"

namespace {

template <class Message>
void roundTrip(std::string_view bytes) {
  auto decoded = Message::decode(bytes);
  if (!decoded) return;
  auto encoded = decoded->encode();
  if (!encoded) std::abort();
  auto again = Message::decode(*encoded);
  if (!again || !(*again == *decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  roundTrip<jx::JXProtocol::ClientMessage>(bytes);
  roundTrip<jx::JXProtocol::ServerMessage>(bytes);
  return 0;
}
