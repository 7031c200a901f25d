// Messages, pings and the closing handshake of the TLS WebSocket stream.
#include "platform/net/BeastWebSocketOperations.h"

namespace jx::net {

template Task<ReadResult> BeastWebSocket<BeastTlsStream>::read();
template Task<std::error_code> BeastWebSocket<BeastTlsStream>::write(MessageKind, std::span<const std::uint8_t>);
template Task<std::error_code> BeastWebSocket<BeastTlsStream>::close(std::uint16_t);
template Task<std::error_code> BeastWebSocket<BeastTlsStream>::ping();

}  // namespace jx::net
