#include "net/ServerWebSocket.h"

#include <algorithm>

namespace jx {

namespace {

using Opcode = WebSocketFrames::Opcode;

std::string closeFrame(std::uint16_t status) {
  return WebSocketFrames::frameHeader(Opcode::close, 2) +
         std::string{static_cast<char>(status >> 8), static_cast<char>(status & 0xFF)};
}

}  // namespace

ServerWebSocket::ServerWebSocket(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                 std::size_t maxPendingSendBytes, Deadlines deadlines, Behaviour behaviour)
    : TakenOverTransport(env, std::move(connection), maxPendingSendBytes, deadlines, behaviour.logCategory,
                         "socket from"),
      behaviour_(behaviour) {}

void ServerWebSocket::sendText(std::string text) {
  send(OutgoingBytes{WebSocketFrames::frameHeader(Opcode::text, text.size()) + text});
}

void ServerWebSocket::sendBinary(SharedBytes bytes) {
  if (!bytes) return;
  OutgoingBytes message{WebSocketFrames::frameHeader(Opcode::binary, bytes->size()), std::move(bytes)};
  message.pacedByOwner = true;
  send(std::move(message));
}

void ServerWebSocket::sendPing() {
  send(OutgoingBytes{WebSocketFrames::frameHeader(Opcode::ping, 0)});
}

void ServerWebSocket::close() {
  // Nothing to say to a peer that was never answered.
  if (!hasBegun()) return finish(std::nullopt);
  sendClose(kNormalClosure, std::nullopt);
}

void ServerWebSocket::goAway() {
  if (!hasBegun()) return finish(std::nullopt);
  OutgoingBytes message{closeFrame(kGoingAway)};
  message.sent = [weak = weakSelf<ServerWebSocket>()](std::error_code) {
    if (auto self = weak.lock()) self->finish(std::nullopt);
  };
  // Refused when a close is under way or the connection has ended: that end stands. Without room for the close
  // frame beside the message under way the connection has ended at once.
  const auto push = sendLastInPlaceOfWaiting(std::move(message));
  if (push == ConnectionSender::Push::refused || push == ConnectionSender::Push::overflow) return;
  closeQueued_ = true;
}

void ServerWebSocket::sendClose(std::uint16_t status, std::optional<std::error_code> endError) {
  const bool awaitAnswer = behaviour_.awaitsCloseAnswer && status == kNormalClosure && !endError;
  OutgoingBytes message{closeFrame(status)};
  std::unique_ptr<Timer> deadline;
  if (awaitAnswer) {
    // The reader ends the connection on the peer's answer or its end; this, when neither comes. Set before the
    // close goes out, so the wait counts from no later than the moment the peer can see it.
    deadline = clock_.schedule(connection_->executor(), behaviour_.closeTimeout, [weak = weakSelf<ServerWebSocket>()] {
      if (auto self = weak.lock()) self->finish(std::nullopt);
    });
  } else {
    message.sent = [weak = weakSelf<ServerWebSocket>(), endError](std::error_code) {
      if (auto self = weak.lock()) self->finish(endError);
    };
  }
  // Refused when a close is under way or the connection has ended.
  if (send(std::move(message), true) == ConnectionSender::Push::refused) {
    if (deadline) deadline->cancel();
    return;
  }
  closeQueued_ = true;
  if (!deadline) return;
  std::lock_guard lock(closeMutex_);
  closeDeadline_ = std::move(deadline);
}

void ServerWebSocket::letCallbacksGo() {
  TakenOverTransport::letCallbacksGo();
  onBinary = nullptr;
  std::unique_ptr<Timer> deadline;
  {
    std::lock_guard lock(closeMutex_);
    deadline = std::move(closeDeadline_);
  }
}

void ServerWebSocket::beginReading(std::vector<std::uint8_t> received) {
  asio::co_spawn(connection_->executor(), read(weakSelf<ServerWebSocket>(), connection_, std::move(received)),
                 asio::detached);
}

Task<void> ServerWebSocket::read(std::weak_ptr<ServerWebSocket> weak, std::shared_ptr<net::TcpConnection> connection,
                                 std::vector<std::uint8_t> received) {
  WebSocketFrames frames;
  bool complete = false;
  // What came with the opening request first; after that the connection reads straight into the frames' buffer.
  std::size_t arrived = received.size();
  bool prepared = false;
  while (true) {
    std::optional<Task<void>> waitForWriter;
    {
      auto self = weak.lock();
      if (!self || self->end_.finished()) co_return;
      if (arrived > 0 || prepared) {
        auto events = prepared ? frames.commit(arrived) : frames.feed(received);
        prepared = false;
        if (arrived > 0) self->heard();
        if (!events) co_return self->brokeProtocol(events.error());
        if (!self->handle(*events)) co_return;
      }
      if (complete) co_return self->finish(std::nullopt);
      // Back-pressure: nothing more is read while the peer leaves our answers unread. Binary messages wait apart
      // from this: a viewer's input and acknowledgements are read while its video frame waits.
      waitForWriter =
          self->sender_.waitUntilPausingBelow(std::min(kReadPauseSendBytes, self->sender_.maxPendingBytes()));
    }
    co_await std::move(*waitForWriter);
    auto room = frames.prepare(kReadBytes);
    prepared = true;
    auto got = co_await connection->readSome(room);
    if (got.error) {
      if (auto self = weak.lock()) self->finish(got.error);
      co_return;
    }
    arrived = got.bytes;
    complete = got.complete;
  }
}

bool ServerWebSocket::handle(std::vector<WebSocketFrames::Event>& events) {
  for (auto& event : events) {
    switch (event.kind) {
      case WebSocketFrames::Event::Kind::text:
        // Through a copy: the callback may end the connection, which lets the original go.
        if (auto onText = this->onText) onText(std::string(event.payload.begin(), event.payload.end()));
        break;
      case WebSocketFrames::Event::Kind::binary:
        if (auto onBinary = this->onBinary) onBinary(std::move(event.payload));
        break;
      case WebSocketFrames::Event::Kind::ping: {
        // One pong waits at a time; pings that come meanwhile are covered by it (RFC 6455 5.5.3), so a flood
        // of pings queues nothing more.
        if (pongWaiting_.exchange(true)) break;
        OutgoingBytes pong{WebSocketFrames::frameHeader(Opcode::pong, event.payload.size()) +
                           std::string(event.payload.begin(), event.payload.end())};
        pong.sent = [weak = weakSelf<ServerWebSocket>()](std::error_code) {
          if (auto self = weak.lock()) self->pongWaiting_ = false;
        };
        send(std::move(pong));
        break;
      }
      case WebSocketFrames::Event::Kind::close:
        peerClosed();
        return false;
    }
    if (end_.finished()) return false;
  }
  return true;
}

void ServerWebSocket::peerClosed() {
  // The answer to our own close: the conversation is over.
  if (closeQueued_) return finish(std::nullopt);
  // Answered with a normal closure, whatever the peer's said; the end follows once it is out.
  OutgoingBytes answer{closeFrame(kNormalClosure)};
  answer.sent = [weak = weakSelf<ServerWebSocket>()](std::error_code) {
    if (auto self = weak.lock()) self->finish(std::nullopt);
  };
  if (send(std::move(answer), true) == ConnectionSender::Push::refused) finish(std::nullopt);
  closeQueued_ = true;
}

void ServerWebSocket::brokeProtocol(WebSocketFrames::Failure failure) {
  log_->info("socket from {} broke the protocol: {}", remoteAddress(), name(failure));
  if (!behaviour_.awaitsCloseAnswer) return sendClose(kProtocolError, std::nullopt);
  if (failure == WebSocketFrames::Failure::tooLarge)
    return sendClose(kMessageTooBig, std::make_error_code(std::errc::message_size));
  sendClose(kProtocolError, std::make_error_code(std::errc::protocol_error));
}

}  // namespace jx
