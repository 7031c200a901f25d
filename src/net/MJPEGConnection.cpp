#include "net/MJPEGConnection.h"

#include <boost/asio/dispatch.hpp>

#include "protocol/ClientMessage.h"
#include "protocol/FrameHeader.h"

namespace jx {

namespace {
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
}  // namespace

MJPEGConnection::MJPEGConnection(Environment& env, std::shared_ptr<net::TcpConnection> connection, bool encrypted,
                                 Options options)
    : clock_(env.clock),
      log_(log::logger("mjpeg")),
      id_(Uuid::random(env.random)),
      remoteAddress_(connection->remoteAddress()),
      encrypted_(encrypted),
      connection_(connection),
      maxPendingSendBytes_(options.maxPendingSendBytes),
      sender_(std::move(connection), options.maxPendingSendBytes) {}

std::shared_ptr<MJPEGConnection> MJPEGConnection::make(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                                       bool encrypted, Options options) {
  return std::shared_ptr<MJPEGConnection>(new MJPEGConnection(env, std::move(connection), encrypted, options));
}

MJPEGConnection::~MJPEGConnection() {
  // Released before its end: the connection goes, onClose is not called.
  sender_.end();
  connection_->cancel();
}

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
  {
    std::lock_guard lock(mutex_);
    if (started_ || end_.finished()) return;
    started_ = true;
  }
  asio::co_spawn(connection_->executor(), run(weak_from_this(), connection_), asio::detached);
}

Task<void> MJPEGConnection::run(std::weak_ptr<MJPEGConnection> weak, std::shared_ptr<net::TcpConnection> connection) {
  const auto head = responseHead();
  auto error = co_await connection->write(bytesOf(head));
  {
    auto self = weak.lock();
    if (!self || self->end_.finished()) co_return;
    if (error) co_return self->finish(error);
    self->sender_.open();
  }
  // What the player sends is of no interest; reading tells when it goes away.
  while (true) {
    auto received = co_await connection->read(kReadBytes);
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
  const auto jpegBytes = FrameHeader::payload(*bytes).size();
  OutgoingBytes part{partHead(jpegBytes), std::move(bytes), FrameHeader::size, partTail()};
  part.sent = [weak = weak_from_this(), seq = header->seq](std::error_code error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) return self->finish(error);
    asio::co_spawn(self->connection_->executor(), acknowledge(weak, self->clock_, seq), asio::detached);
  };
  send(std::move(part));
}

Task<void> MJPEGConnection::acknowledge(std::weak_ptr<MJPEGConnection> weak, Clock& clock, std::uint64_t seq) {
  auto delay = kFirstRecheckDelay;
  while (true) {
    {
      auto self = weak.lock();
      if (!self || self->end_.finished()) co_return;
      const auto unsent = self->connection_->unsentBytes();
      if (!unsent || *unsent <= kAckThresholdBytes) {
        auto ack = JXProtocol::ClientMessage(JXProtocol::ClientMessage::Ack{seq}).encode();
        if (!ack) co_return;
        if (auto onText = self->onText) onText(std::move(*ack));
        co_return;
      }
    }
    co_await asyncSleep(clock, delay);
    delay = std::min(delay * 2, kLongestRecheckDelay);
  }
}

void MJPEGConnection::reject(int status, std::string message) {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  OutgoingBytes answer{"HTTP/1.1 " + std::to_string(status) + (status == 404 ? " Not Found" : " Forbidden") +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                       std::to_string(message.size()) + "\r\nConnection: close\r\n\r\n" + message};
  answer.sent = [weak = weak_from_this()](std::error_code) {
    if (auto self = weak.lock()) self->finish(std::nullopt);
  };
  send(std::move(answer), true);
  sender_.open();
}

void MJPEGConnection::send(OutgoingBytes message, bool last) {
  if (sender_.send(std::move(message), last) != ConnectionSender::Push::overflow) return;
  log_->warn("stream to {} is not reading; closing it with more than {} bytes unsent", remoteAddress_,
             maxPendingSendBytes_);
  finish(std::make_error_code(std::errc::no_buffer_space));
}

void MJPEGConnection::close() {
  if (!end_.claim()) return;
  sender_.end();
  connection_->cancel();
  // Read here, on the caller's thread: only the queue lets the callbacks go, and only after this.
  auto onClose = this->onClose;
  asio::post(connection_->executor(), [self = shared_from_this()] { self->letCallbacksGo(); });
  if (onClose) onClose(std::nullopt);
}

void MJPEGConnection::finish(std::optional<std::error_code> error) {
  if (!end_.claim()) return;
  sender_.end();
  asio::dispatch(connection_->executor(), [self = shared_from_this(), error] {
    self->connection_->cancel();
    auto onClose = std::move(self->onClose);
    self->letCallbacksGo();
    if (onClose) onClose(error);
  });
}

void MJPEGConnection::letCallbacksGo() {
  // The owner's callbacks often hold the connection.
  onClose = nullptr;
  onText = nullptr;
}

}  // namespace jx
