// The server side's TLS handshake and upgrade of the TLS WebSocket stream.
#include "platform/net/BeastWebSocketOperations.h"

namespace jx::net {

template Task<std::error_code> BeastWebSocket<BeastTlsStream>::tlsHandshake(asio::ssl::stream_base::handshake_type);
template Task<std::error_code> BeastWebSocket<BeastTlsStream>::handshake();

}  // namespace jx::net
