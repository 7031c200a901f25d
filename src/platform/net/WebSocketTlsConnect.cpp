// The TLS handshake and the opening handshake of the TLS WebSocket stream.
#include "platform/net/BeastWebSocketOperations.h"

namespace jx::net {

template Task<std::error_code> BeastWebSocket<BeastTlsStream>::tlsHandshake(TlsSocketStream::Role);
template Task<std::error_code> BeastWebSocket<BeastTlsStream>::clientHandshake(const std::string&, const std::string&);

}  // namespace jx::net
