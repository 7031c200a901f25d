/*
 * Sends JPEG frames to an HTTP client as parts of one endless multipart response, and turns the
 * draining of the socket into acknowledgements. Either start or reject sends the first bytes, and
 * both return when beginOnce gives false. After start, sendBinary queues one part per frame; its
 * sent callback spawns acknowledge, which polls the socket and reports through onText. Meanwhile
 * watchPlayer keeps reading to learn that the client has gone. The callbacks and coroutines hold
 * the object weakly and look at it again after each wait, so none of them keeps an ended stream
 * alive.
 */
#include "net/MJPEGConnection.h"

#include <boost/asio/dispatch.hpp>

#include "protocol/ClientMessage.h"
#include "protocol/FrameHeader.h"

namespace jx {

MJPEGConnection::MJPEGConnection(Environment& env, std::shared_ptr<net::TcpConnection> connection, bool encrypted,
                                 Options options)
    : TakenOverTransport(env, std::move(connection), options.maxPendingSendBytes, Deadlines{.write = options.writeTimeout},
                         "mjpeg", "stream to"),
      clock_(env.clock),
      encrypted_(encrypted) {}

// The constructor is private, so std::make_shared cannot reach it. The object has to be owned by a
// shared_ptr because the callbacks are built from weakSelf.
std::shared_ptr<MJPEGConnection> MJPEGConnection::make(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                                       bool encrypted, Options options) {
  return std::shared_ptr<MJPEGConnection>(new MJPEGConnection(env, std::move(connection), encrypted, options));
}

// The head already ends with a boundary line and partTail() ends with one too, so each frame is
// written as part head, JPEG, tail. The player sees the end of a frame at once, without waiting
// for the next.
std::string MJPEGConnection::responseHead() {
  return "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=" + std::string(kBoundary) +
         "\r\nCache-Control: no-store, no-cache\r\nPragma: no-cache\r\nConnection: close\r\n\r\n--" +
         std::string(kBoundary) + "\r\n";
}

std::string MJPEGConnection::partHead(std::size_t jpegBytes) {
  return "Content-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpegBytes) + "\r\n\r\n";
}

std::string MJPEGConnection::partTail() {
  return "\r\n--" + std::string(kBoundary) + "\r\n";
}

void MJPEGConnection::start(const Executor&) {
  if (!beginOnce()) return;
  OutgoingBytes head{responseHead()};
  // Only a failure matters here: once the head is out, the stream simply goes on.
  head.sent = [weak = weakSelf<MJPEGConnection>()](std::error_code error) {
    if (auto self = weak.lock(); self && error) self->finish(error);
  };
  send(std::move(head));
  sender_.open();
  // Deadlines and reading belong on the connection's executor. The stream may have ended before
  // this runs, hence the second look at end_.
  asio::dispatch(connection_->executor(), [weak = weakSelf<MJPEGConnection>()] {
    auto self = weak.lock();
    if (!self || self->end_.finished()) return;
    self->watchDeadlines();
    asio::co_spawn(self->connection_->executor(), watchPlayer(weak, self->connection_), asio::detached);
  });
}

Task<void> MJPEGConnection::watchPlayer(std::weak_ptr<MJPEGConnection> weak,
                                        std::shared_ptr<net::TcpConnection> connection) {
  // What the player sends is of no interest; reading tells when it goes away.
  while (true) {
    auto received = co_await connection->read(kReadBytes);
    // Locked only after the read, so a silent player does not keep this object alive. The
    // coroutine owns the TcpConnection itself, which the pending read needs.
    auto self = weak.lock();
    if (!self || self->end_.finished()) co_return;
    if (received.error) co_return self->finish(received.error);
    if (received.complete) co_return self->finish(std::nullopt);
  }
}

void MJPEGConnection::sendBinary(SharedBytes bytes) {
  if (!bytes) return;
  const auto header = decodeFrameHeader(*bytes);
  if (!header || header->codec != FrameHeader::Codec::jpeg) return;
  // Taken before bytes is moved into the part. The Content-Length counts the JPEG alone, so
  // FrameHeader::size goes along to leave the frame header out.
  const auto jpegBytes = FrameHeader::payload(*bytes).size();
  OutgoingBytes part{partHead(jpegBytes), std::move(bytes), FrameHeader::size, partTail()};
  part.sent = [weak = weakSelf<MJPEGConnection>(), seq = header->seq](std::error_code error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) return self->finish(error);
    // A finished write does not mean the player has taken the frame, as the bytes may still wait
    // in the socket. The acknowledgement therefore gets its own coroutine, which waits for them to
    // drain.
    asio::co_spawn(self->connection_->executor(), acknowledge(weak, self->clock_, seq), asio::detached);
  };
  send(std::move(part));
}

// Rechecks after 2, 4, 8 and then every 16 ms until few enough bytes wait: 40000 unsent bytes mean
// another round, 32768 an acknowledgement. The clock is used while no reference to the connection
// is held, so it must outlive this coroutine.
Task<void> MJPEGConnection::acknowledge(std::weak_ptr<MJPEGConnection> weak, Clock& clock, std::uint64_t seq) {
  auto delay = kFirstRecheckDelay;
  while (true) {
    {
      // The inner scope releases self before the sleep, so waiting does not prolong the
      // connection's life.
      auto self = weak.lock();
      if (!self || self->end_.finished()) co_return;
      const auto unsent = self->connection_->unsentBytes();
      // Without a count of unsent bytes there is nothing to wait for, so the frame is acknowledged
      // at once.
      if (!unsent || *unsent <= kAckThresholdBytes) {
        auto ack = JXProtocol::ClientMessage(JXProtocol::ClientMessage::Ack{seq}).encode();
        if (!ack) co_return;
        // Calls a copy, so the function stays alive even if the member is cleared during the call.
        if (auto onText = self->onText) onText(std::move(*ack));
        co_return;
      }
    }
    co_await asyncSleep(clock, delay);
    delay = std::min(delay * 2, kLongestRecheckDelay);
  }
}

void MJPEGConnection::reject(int status, std::string message) {
  if (!beginOnce()) return;
  OutgoingBytes answer{"HTTP/1.1 " + std::to_string(status) + (status == 404 ? " Not Found" : " Forbidden") +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(message.size()) + "\r\nConnection: close\r\n\r\n" + message};
  // The answer is the whole exchange, so the connection finishes without an error whether or not
  // the write succeeded.
  answer.sent = [weak = weakSelf<MJPEGConnection>()](std::error_code) {
    if (auto self = weak.lock()) self->finish(std::nullopt);
  };
  send(std::move(answer), true);
  sender_.open();
  asio::dispatch(connection_->executor(), [weak = weakSelf<MJPEGConnection>()] {
    if (auto self = weak.lock(); self && !self->end_.finished()) self->watchDeadlines();
  });
}

void MJPEGConnection::close() {
  // Whoever claims the end first reports it; a later close() does nothing, so onClose is not
  // called twice.
  if (!end_.claim()) return;
  sender_.end();
  connection_->cancel();
  // Read here, on the caller's thread: only the queue lets the callbacks go, and only after this.
  auto onClose = this->onClose;
  // The strong reference keeps the object alive until its callbacks are released. With dispatch
  // instead of post, that could happen inside this very call.
  asio::post(connection_->executor(), [self = weakSelf<MJPEGConnection>().lock()] { self->letCallbacksGo(); });
  if (onClose) onClose(std::nullopt);
}

}  // namespace jx
