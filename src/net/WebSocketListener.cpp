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
  net::ListenerParameters parameters;
  try {
    parameters = listenerParameters(identity_.get());
  } catch (const IdentityRejected& rejected) {
    log_->error("listener failed: {}", rejected.what());
    throw;
  }
  auto listener = net::TcpListener::make(std::move(parameters), requestedPort_);
  listener->setNewConnectionHandler([weak = weak_from_this()](net::AcceptedSocket socket) {
    auto self = weak.lock();
    if (!self || !self->onConnection) return;  // dropping the socket closes it
    self->onConnection(WebSocketConnection::make(self->env_, std::move(socket), self->connectionOptions_));
  });
  {
    std::lock_guard lock(mutex_);
    listener_ = listener;
  }
  co_return co_await startListener(listener, queue_, log_);
}

void WebSocketListener::stop() {
  std::shared_ptr<net::TcpListener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = std::move(listener_);
  }
  if (listener) listener->cancel();
}

}  // namespace jx
