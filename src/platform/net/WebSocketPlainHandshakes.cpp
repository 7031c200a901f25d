// The opening handshake of the plain WebSocket stream.
#include "platform/net/BeastWebSocketOperations.h"

namespace jx::net {

template Task<std::error_code> BeastWebSocket<BeastTcpStream>::tlsHandshake(TlsSocketStream::Role);
template Task<std::error_code> BeastWebSocket<BeastTcpStream>::clientHandshake(const std::string&, const std::string&);

}  // namespace jx::net
