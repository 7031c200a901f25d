#include "net/BrowserSocket.h"

#include "net/WebSocketFrames.h"

namespace jx {

namespace {

using Opcode = WebSocketFrames::Opcode;

std::string statusPayload(std::uint16_t status) {
  return {static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
}

}  // namespace

BrowserSocket::BrowserSocket(Environment& env, std::shared_ptr<net::TcpConnection> connection, std::string key,
                             Options options)
    : TakenOverTransport(env, std::move(connection), options.maxPendingSendBytes, "websocket", "socket from"),
      key_(std::move(key)) {}

std::shared_ptr<BrowserSocket> BrowserSocket::make(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                                   std::string key, Options options) {
  return std::shared_ptr<BrowserSocket>(new BrowserSocket(env, std::move(connection), std::move(key), options));
}

void BrowserSocket::start(const Executor&) {
  if (!beginOnce()) return;
  std::string handshake =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      WebSocketFrames::acceptKey(key_) + "\r\n\r\n";
  asio::co_spawn(connection_->executor(), run(weakSelf<BrowserSocket>(), connection_, std::move(handshake)),
                 asio::detached);
}

Task<void> BrowserSocket::run(std::weak_ptr<BrowserSocket> weak, std::shared_ptr<net::TcpConnection> connection,
                              std::string handshake) {
  auto error =
      co_await connection->write(std::span(reinterpret_cast<const std::uint8_t*>(handshake.data()), handshake.size()));
  {
    auto self = weak.lock();
    if (!self || self->end_.finished()) co_return;
    if (error) co_return self->finish(error);
    self->log_->info("socket from {} open, encrypted", self->remoteAddress());
    self->sender_.open();
  }
  WebSocketFrames frames;
  while (true) {
    auto received = co_await connection->read(kReadBytes);
    auto self = weak.lock();
    if (!self || self->end_.finished()) co_return;
    if (received.error) co_return self->finish(received.error);
    auto events = frames.feed(received.bytes);
    if (!events) {
      self->log_->info("socket from {} broke the protocol: {}", self->remoteAddress(), name(events.error()));
      co_return self->sendClose(kProtocolError);
    }
    for (auto& event : *events) {
      switch (event.kind) {
        case WebSocketFrames::Event::Kind::text:
          // Through a copy: the callback may end the connection, which lets the original go.
          if (auto onText = self->onText) onText(std::string(event.payload.begin(), event.payload.end()));
          break;
        case WebSocketFrames::Event::Kind::binary:
          break;
        case WebSocketFrames::Event::Kind::ping:
          self->send(OutgoingBytes{WebSocketFrames::frameHeader(Opcode::pong, event.payload.size()) +
                                   std::string(event.payload.begin(), event.payload.end())});
          break;
        case WebSocketFrames::Event::Kind::close:
          co_return self->close();
      }
    }
    if (received.complete) co_return self->finish(std::nullopt);
  }
}

void BrowserSocket::sendText(std::string text) {
  send(OutgoingBytes{WebSocketFrames::frameHeader(Opcode::text, text.size()) + text});
}

void BrowserSocket::sendBinary(SharedBytes bytes) {
  if (!bytes) return;
  auto header = WebSocketFrames::frameHeader(Opcode::binary, bytes->size());
  send(OutgoingBytes{std::move(header), std::move(bytes)});
}

void BrowserSocket::close() {
  if (!hasBegun()) return finish(std::nullopt);
  sendClose(kNormalClosure);
}

void BrowserSocket::sendClose(std::uint16_t status) {
  auto payload = statusPayload(status);
  OutgoingBytes message{WebSocketFrames::frameHeader(Opcode::close, payload.size()) + payload};
  // Ends the connection once the close frame has gone out, or failed to.
  message.sent = [weak = weakSelf<BrowserSocket>()](std::error_code) {
    if (auto self = weak.lock()) self->finish(std::nullopt);
  };
  // Refused when a close is under way or the connection has ended.
  send(std::move(message), true);
}

}  // namespace jx
