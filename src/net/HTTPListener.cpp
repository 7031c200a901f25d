#include "net/HTTPListener.h"

#include "net/ConnectionEnd.h"
#include "net/Listener.h"
#include "net/PlainHTTPRedirect.h"
#include "net/TextBytes.h"

namespace jx {

HTTPListener::HTTPListener(Environment& env, std::uint16_t port, std::shared_ptr<const crypto::TlsIdentity> identity,
                           Handler handler, Options options)
    : env_(env),
      queue_(env.pool.makeStrand()),
      requestedPort_(port),
      identity_(std::move(identity)),
      handler_(std::move(handler)),
      options_(options),
      log_(log::logger("http")) {}

std::shared_ptr<HTTPListener> HTTPListener::make(Environment& env, std::uint16_t port,
                                                 std::shared_ptr<const crypto::TlsIdentity> identity, Handler handler,
                                                 Options options) {
  return std::shared_ptr<HTTPListener>(new HTTPListener(env, port, std::move(identity), std::move(handler), options));
}

HTTPListener::~HTTPListener() {
  stop();
}

Task<std::uint16_t> HTTPListener::start() {
  // Named rather than a temporary in the awaited call: g++ 12 may destroy such a temporary twice.
  net::TcpListener::ConnectionHandler onAccept = [weak = weak_from_this(), &env = env_,
                                                  queue = queue_](net::AcceptedSocket socket) {
    if (weak.expired()) return;  // dropping the socket closes it
    const Executor executor = connectionExecutor(env, queue);
    // The route handler is the owner's code: a failure in it is logged and ends only this connection.
    spawnDetached(executor, serve(weak, net::TcpConnection::make(std::move(socket), executor)), "http connection");
  };
  const auto port = co_await port_.open(identity_.get(), env_.listenAddress, requestedPort_, queue_, log_,
                                        std::move(onAccept), options_.limiter);
  boundPort_ = port;
  co_return port;
}

void HTTPListener::stop() {
  port_.close();
}

std::optional<ReceivedHead> RequestHeadReader::add(std::span<const std::uint8_t> bytes) {
  const auto searched = buffer_.size();
  buffer_.append(bytes.begin(), bytes.end());
  const auto end = headEnd(buffer_, searched);
  if (end == std::string::npos) return std::nullopt;
  ReceivedHead head;
  head.rest.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(end + kHeadEnd.size()), buffer_.end());
  buffer_.resize(end);
  head.head = std::move(buffer_);
  buffer_.clear();
  return head;
}

Task<Expected<ReceivedHead, std::error_code>> readRequestHead(std::shared_ptr<net::TcpConnection> connection) {
  RequestHeadReader reader;
  while (true) {
    auto received = co_await connection->read(HTTPListener::kReadBytes);
    if (auto head = reader.add(received.bytes)) co_return std::move(*head);
    if (received.error) co_return Unexpected(received.error);
    if (received.complete) co_return Unexpected(std::error_code(boost::system::error_code(asio::error::eof)));
    if (reader.tooLong()) co_return Unexpected(std::make_error_code(std::errc::message_size));
  }
}

Task<void> HTTPListener::serve(std::weak_ptr<HTTPListener> weak, std::shared_ptr<net::TcpConnection> connection) {
  std::unique_ptr<Timer> deadline;
  auto arm = [&](const std::shared_ptr<HTTPListener>& self, Clock::Duration after) {
    deadline = self->env_.clock.schedule(connection->executor(), after, [weakConnection = std::weak_ptr(connection)] {
      if (auto expired = weakConnection.lock()) expired->cancel();
    });
  };
  {
    auto self = weak.lock();
    if (!self) co_return;
    arm(self, self->options_.headerTimeout);
  }
  if (connection->encrypted()) {
    MachineNames names;
    std::uint16_t port = 0;
    {
      auto self = weak.lock();
      if (!self) co_return;
      names = self->options_.machineNames ? self->options_.machineNames() : MachineNames::current();
      port = self->boundPort_;
    }
    if (co_await PlainHTTPRedirect::handle(connection, std::move(names), port) != PlainHTTPRedirect::Kind::tls)
      co_return;
    if (auto error = co_await connection->handshake()) {
      if (auto self = weak.lock()) self->logEnd(*connection, "in its TLS handshake", error);
      co_return connection->cancel();
    }
  }
  auto head = co_await readRequestHead(connection);
  auto self = weak.lock();
  if (!self) co_return;
  if (!head) {
    self->logEnd(*connection, "before its request", head.error());
    co_return connection->cancel();
  }
  // The answer is written under a deadline of its own; a connection taken over is its new owner's.
  arm(self, self->options_.writeTimeout);
  co_await self->answer(std::move(connection), head->head, deadline);
}

Task<void> HTTPListener::answer(std::shared_ptr<net::TcpConnection> connection, std::string_view head,
                                std::unique_ptr<Timer>& deadline) {
  auto request = HTTPRequest::parse(head);
  HTTPOutcome outcome = HTTPOutcome::respond(HTTPResponse::text("bad request", 400));
  if (request) {
    // The query is left out: it may carry tokens.
    log_->info("{} {} from {}", log::escapeControl(request->method), log::escapeControl(request->path),
               connection->remoteAddress());
    outcome = handler_(*request);
  }
  if (auto* takeOver = std::get_if<HTTPTakeOver>(&outcome.value)) {
    deadline.reset();
    if (*takeOver) (*takeOver)(std::move(connection));
    co_return;
  }
  auto& response = std::get<HTTPResponse>(outcome.value);
  if (!response.headersAreSafe()) {
    log_->warn("response to {} refused: a header holds a control character", connection->remoteAddress());
    response = HTTPResponse::text("bad request", 400);
  }
  const auto bytes = response.serialize();
  if (auto error = co_await connection->write(bytesOf(bytes))) logEnd(*connection, "while it was answered", error);
  connection->cancel();
}

void HTTPListener::logEnd(const net::TcpConnection& connection, std::string_view when, std::error_code error) const {
  log_->info("connection from {} closed {}{}", connection.remoteAddress(), when, endReason(error));
}

}  // namespace jx
