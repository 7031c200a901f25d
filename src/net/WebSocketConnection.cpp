#include "net/WebSocketConnection.h"

#include <boost/asio/dispatch.hpp>

namespace jx {

namespace {
constexpr std::uint16_t kNormalClosure = 1000;
}

struct WebSocketConnection::Outgoing {
  enum class Kind { text, binary, close } kind;
  std::string text;
  SharedBytes binary;

  std::span<const std::uint8_t> bytes() const {
    if (kind == Kind::binary) return *binary;
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }
  std::size_t size() const { return bytes().size(); }
};

WebSocketConnection::WebSocketConnection(Environment& env, net::AcceptedSocket socket, Options options)
    : clock_(env.clock),
      log_(log::logger("websocket")),
      id_(Uuid::random(env.random)),
      remoteAddress_(socket.remoteAddress()),
      encrypted_(socket.encrypted()),
      arrivedAt_(env.clock.now()),
      options_(options),
      outgoing_(std::make_unique<SendQueue<Outgoing>>(options.maxPendingSendBytes, false)),
      socket_(std::move(socket)) {}

std::shared_ptr<WebSocketConnection> WebSocketConnection::make(Environment& env, net::AcceptedSocket socket,
                                                               Options options) {
  return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(env, std::move(socket), options));
}

WebSocketConnection::~WebSocketConnection() {
  // Released before its end: the socket goes, onClose is not called.
  if (stream_ && queue_) asio::post(*queue_, [stream = stream_] { stream->cancel(); });
}

std::string WebSocketConnection::elapsed() const {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - arrivedAt_);
  return std::to_string(millis.count()) + " ms";
}

void WebSocketConnection::start(const Executor& queue) {
  std::shared_ptr<net::WebSocketStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (queue_ || !socket_ || end_.finished()) return;
    queue_ = queue;
    stream_ = stream = net::WebSocketStream::server(std::move(*socket_), queue, options_.socket);
    socket_.reset();
  }
  asio::co_spawn(queue, receive(weak_from_this(), stream), asio::detached);
}

Task<void> WebSocketConnection::receive(std::weak_ptr<WebSocketConnection> weak,
                                        std::shared_ptr<net::WebSocketStream> stream) {
  auto error = co_await stream->handshake();
  {
    auto self = weak.lock();
    if (!self || self->end_.finished()) co_return;
    if (error) {
      self->log_->info("socket from {} failed after {}: {}", self->remoteAddress_, self->elapsed(), error.message());
      self->finish(error);
      co_return;
    }
    self->log_->info("socket from {} open after {}", self->remoteAddress_, self->elapsed());
    if (self->outgoing_->open()) asio::co_spawn(co_await asio::this_coro::executor, send(weak, stream), asio::detached);
  }
  while (true) {
    auto result = co_await stream->read();
    auto self = weak.lock();
    if (!self || self->end_.finished()) co_return;
    switch (result.status) {
      case net::ReadResult::Status::message:
        // Called through copies: a callback may end the connection, which lets the originals go.
        if (result.kind == net::MessageKind::text) {
          if (auto onText = self->onText) onText(std::string(result.bytes.begin(), result.bytes.end()));
        } else if (auto onBinary = self->onBinary) {
          onBinary(std::move(result.bytes));
        }
        break;
      case net::ReadResult::Status::closed:
        self->finish(std::nullopt);
        co_return;
      case net::ReadResult::Status::failed:
        self->log_->info("socket from {} failed after {}: {}", self->remoteAddress_, self->elapsed(),
                         result.error.message());
        self->finish(result.error);
        co_return;
    }
  }
}

Task<void> WebSocketConnection::send(std::weak_ptr<WebSocketConnection> weak,
                                     std::shared_ptr<net::WebSocketStream> stream) {
  while (true) {
    std::optional<Outgoing> item;
    {
      auto self = weak.lock();
      if (!self) co_return;
      item = self->outgoing_->next();
      if (!item) co_return;
    }
    if (item->kind == Outgoing::Kind::close) {
      co_await stream->close(kNormalClosure);
      if (auto self = weak.lock()) self->finish(std::nullopt);
      co_return;
    }
    auto kind = item->kind == Outgoing::Kind::text ? net::MessageKind::text : net::MessageKind::binary;
    auto error = co_await stream->write(kind, item->bytes());
    auto self = weak.lock();
    if (!self) co_return;
    self->outgoing_->written(item->size());
    if (error) {
      self->finish(error);
      co_return;
    }
  }
}

void WebSocketConnection::enqueue(Outgoing item) {
  switch (outgoing_->push(std::move(item))) {
    case SendQueue<Outgoing>::Push::overflow:
      log_->warn("socket from {} is not reading; closing it with more than {} bytes unsent", remoteAddress_,
                 options_.maxPendingSendBytes);
      return finish(std::make_error_code(std::errc::no_buffer_space));
    case SendQueue<Outgoing>::Push::startWriter:
      return startWriter();
    case SendQueue<Outgoing>::Push::queued:
    case SendQueue<Outgoing>::Push::refused:
      return;
  }
}

void WebSocketConnection::startWriter() {
  std::optional<Executor> queue;
  std::shared_ptr<net::WebSocketStream> stream;
  {
    std::lock_guard lock(mutex_);
    queue = queue_;
    stream = stream_;
  }
  // Writing opens only once the handshake is done, when both are set.
  if (queue && stream) asio::co_spawn(*queue, send(weak_from_this(), std::move(stream)), asio::detached);
}

std::size_t WebSocketConnection::pendingSendBytes() {
  return outgoing_->pendingBytes();
}

void WebSocketConnection::sendText(std::string text) {
  enqueue(Outgoing{Outgoing::Kind::text, std::move(text), nullptr});
}

void WebSocketConnection::sendBinary(SharedBytes bytes) {
  if (!bytes) return;
  enqueue(Outgoing{Outgoing::Kind::binary, {}, std::move(bytes)});
}

void WebSocketConnection::close() {
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    started = queue_.has_value();
  }
  if (!started) return finish(std::nullopt);  // nothing to say to a peer never spoken to
  auto push = outgoing_->push(Outgoing{Outgoing::Kind::close, {}, nullptr}, true);
  if (push == SendQueue<Outgoing>::Push::refused) return;  // closing or ended already
  {
    std::lock_guard lock(mutex_);
    closeDeadline_ = clock_.schedule(*queue_, options_.closeTimeout, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->finish(std::nullopt);
    });
  }
  if (push == SendQueue<Outgoing>::Push::startWriter) startWriter();
}

void WebSocketConnection::finish(std::optional<std::error_code> error) {
  if (!end_.claim()) return;
  std::shared_ptr<net::WebSocketStream> stream;
  std::optional<Executor> queue;
  std::unique_ptr<Timer> deadline;
  outgoing_->end();
  {
    std::lock_guard lock(mutex_);
    stream = stream_;
    queue = queue_;
    deadline = std::move(closeDeadline_);
    socket_.reset();
  }
  if (deadline) deadline->cancel();
  auto end = [self = shared_from_this(), stream, error] {
    if (stream) stream->cancel();
    auto onClose = std::move(self->onClose);
    // The owner's callbacks often hold the connection; let them go.
    self->onClose = nullptr;
    self->onText = nullptr;
    self->onBinary = nullptr;
    if (onClose) onClose(error);
  };
  if (queue)
    asio::dispatch(*queue, std::move(end));
  else
    end();
}

}  // namespace jx
