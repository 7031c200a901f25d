#include "net/WebSocketListener.h"

#include "net/Listener.h"

namespace jx {

WebSocketListener::WebSocketListener(Environment& env, std::uint16_t port,
                                     std::shared_ptr<const crypto::TlsIdentity> identity,
                                     WebSocketConnection::Options connectionOptions)
    : env_(env),
      queue_(env.pool.makeStrand()),
      requestedPort_(port),
      identity_(std::move(identity)),
      connectionOptions_(connectionOptions),
      log_(log::logger("websocket")) {}

std::shared_ptr<WebSocketListener> WebSocketListener::make(Environment& env, std::uint16_t port,
                                                           std::shared_ptr<const crypto::TlsIdentity> identity,
                                                           WebSocketConnection::Options connectionOptions) {
  return std::shared_ptr<WebSocketListener>(new WebSocketListener(env, port, std::move(identity), connectionOptions));
}

WebSocketListener::~WebSocketListener() {
  stop();
}

Task<std::uint16_t> WebSocketListener::start() {
  // Named rather than a temporary in the awaited call: g++ 12 may destroy such a temporary twice.
  net::TcpListener::ConnectionHandler onAccept = [weak = weak_from_this()](net::AcceptedSocket socket) {
    auto self = weak.lock();
    if (!self || !self->onConnection) return;  // dropping the socket closes it
    self->onConnection(WebSocketConnection::make(self->env_, std::move(socket), self->connectionOptions_));
  };
  co_return co_await port_.open(identity_.get(), env_.listenAddress, requestedPort_, queue_, log_,
                                std::move(onAccept));
}

void WebSocketListener::stop() {
  port_.close();
}

}  // namespace jx
