/*
 * Turns an accepted upgrade request into a running WebSocket. start() queues the 101 answer, then
 * opens the sender and sets the deadlines going on the connection's executor. Reading begins only
 * in the answer's callback, once that write has succeeded.
 */
#include "net/BrowserSocket.h"

#include <boost/asio/dispatch.hpp>

namespace jx {

BrowserSocket::BrowserSocket(Environment& env, std::shared_ptr<net::TcpConnection> connection, std::string key,
                             Options options)
    : ServerWebSocket(env, std::move(connection), options.maxPendingSendBytes, options.deadlines,
                      Behaviour{.awaitsCloseAnswer = false}),
      key_(std::move(key)) {}

std::shared_ptr<BrowserSocket> BrowserSocket::make(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                                   std::string key, Options options) {
  return std::shared_ptr<BrowserSocket>(new BrowserSocket(env, std::move(connection), std::move(key), options));
}

void BrowserSocket::start(const Executor&) {
  if (!beginOnce()) return;
  // The answer goes first through the one writer, under its deadline; frames read after it is out.
  OutgoingBytes answer{
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      WebSocketFrames::acceptKey(key_) + "\r\n\r\n"};
  // Held weakly, because the callback waits inside the queued message and must not keep the socket
  // alive. A failed write finishes the socket with that error, and no frame is read.
  answer.sent = [weak = weakSelf<BrowserSocket>()](std::error_code error) {
    auto self = weak.lock();
    if (!self || self->end_.finished()) return;
    if (error) return self->finish(error);
    self->log_->info("socket from {} open, encrypted", self->remoteAddress());
    self->beginReading({});
  };
  send(std::move(answer));
  // Opened after the answer is queued, since the sender writes nothing before this.
  sender_.open();
  asio::dispatch(connection_->executor(), [weak = weakSelf<BrowserSocket>()] {
    if (auto self = weak.lock()) self->watchDeadlines();
  });
}

}  // namespace jx
