/*
 * Listens on one port and carries each accepted socket through its WebSocket upgrade to the
 * owner's onConnection. start() gives the port a handler that wraps the socket and spawns open()
 * on the connection's executor, so one slow peer does not hold up the next. Handler and upgrade
 * hold the listener only weakly, and each checks that it is still there before using it.
 */
#include "net/WebSocketListener.h"

#include "net/Listener.h"

namespace jx {

WebSocketListener::WebSocketListener(Environment& env, std::uint16_t port,
                                     std::shared_ptr<const crypto::TlsIdentity> identity, Options options)
    : env_(env),
      queue_(env.pool.makeStrand()),
      requestedPort_(port),
      identity_(std::move(identity)),
      options_(std::move(options)),
      log_(log::logger("websocket")) {}

std::shared_ptr<WebSocketListener> WebSocketListener::make(Environment& env, std::uint16_t port,
                                                           std::shared_ptr<const crypto::TlsIdentity> identity) {
  return make(env, port, std::move(identity), Options());
}

std::shared_ptr<WebSocketListener> WebSocketListener::make(Environment& env, std::uint16_t port,
                                                           std::shared_ptr<const crypto::TlsIdentity> identity,
                                                           Options options) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr is also what makes
  // weak_from_this() work in start().
  return std::shared_ptr<WebSocketListener>(
      new WebSocketListener(env, port, std::move(identity), std::move(options)));
}

WebSocketListener::~WebSocketListener() {
  stop();
}

Task<std::uint16_t> WebSocketListener::start() {
  // Named rather than a temporary in the awaited call: g++ 12 may destroy such a temporary twice.
  net::TcpListener::ConnectionHandler onAccept = [weak = weak_from_this()](net::AcceptedSocket socket) {
    auto self = weak.lock();
    if (!self || !self->onConnection) return;  // dropping the socket closes it
    auto connection = net::TcpConnection::make(
        std::move(socket), self->options_.io ? self->options_.io->next() : connectionExecutor(self->env_, self->queue_));
    // Taken before the call below: arguments are evaluated in no fixed order, and `connection` may
    // already be moved from when the executor is read.
    const Executor executor = connection->executor();
    spawnDetached(executor, open(weak, std::move(connection)), "websocket upgrade");
  };
  // A null identity is passed on as a null pointer, the plain case. The port is given queue_ and
  // the limiter along with the handler.
  co_return co_await port_.open(identity_.get(), env_.listenAddress, requestedPort_, queue_, log_,
                                std::move(onAccept), options_.limiter);
}

// Static, with a weak pointer, so that an upgrade in progress does not keep the listener alive.
Task<void> WebSocketListener::open(std::weak_ptr<WebSocketListener> weak,
                                   std::shared_ptr<net::TcpConnection> connection) {
  WebSocketConnection::Options connectionOptions;
  WebSocketConnection::UpgradeCheck acceptsUpgrade;
  Environment* env = nullptr;
  {
    // The strong reference ends with this block, before the wait. What the upgrade needs is copied
    // out; the environment is only pointed to and has to outlive it.
    auto self = weak.lock();
    if (!self) co_return connection->cancel();
    connectionOptions = self->options_.connection;
    acceptsUpgrade = self->options_.acceptsUpgrade;
    env = &self->env_;
  }
  auto opened = co_await WebSocketConnection::accept(*env, connection, connectionOptions, std::move(acceptsUpgrade));
  if (!opened) co_return;
  // The listener may have gone during the upgrade, so it is locked again.
  auto self = weak.lock();
  if (!self || !self->onConnection) co_return;  // dropping it closes it
  self->onConnection(std::move(opened));
}

void WebSocketListener::stop() {
  port_.close();
}

}  // namespace jx
