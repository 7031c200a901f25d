// Messages, pings and the closing handshake of the plain WebSocket stream.
#include "platform/net/BeastWebSocketOperations.h"

namespace jx::net {

template Task<ReadResult> BeastWebSocket<BeastTcpStream>::read();
template Task<std::error_code> BeastWebSocket<BeastTcpStream>::write(MessageKind, std::span<const std::uint8_t>);
template Task<std::error_code> BeastWebSocket<BeastTcpStream>::close(std::uint16_t);
template Task<std::error_code> BeastWebSocket<BeastTcpStream>::ping();

}  // namespace jx::net
