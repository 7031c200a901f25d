// The client side's opening handshake of the TLS WebSocket stream (its TLS handshake is in WebSocketTlsAccept.cpp).
#include "platform/net/BeastWebSocketOperations.h"

namespace jx::net {

template Task<std::error_code> BeastWebSocket<BeastTlsStream>::clientHandshake(const std::string&, const std::string&);

}  // namespace jx::net
