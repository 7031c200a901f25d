/*
 * Accepts connections on one port and takes each through a single request. An accepted socket gets
 * its own coroutine, which completes TLS where the connection is encrypted, reads the request head
 * and asks the handler for an outcome. That outcome is either a response, written before the
 * connection is cancelled, or a takeover that passes the connection to a new owner. While waiting
 * for the peer's handshake or request the coroutine holds the listener only weakly, so a slow peer
 * does not keep it alive.
 */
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

// The listener must be owned by a shared_ptr: start() captures weak_from_this(), and without an
// owner that pointer would be expired and every accepted socket dropped.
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
  // speakTls hands this port to the plain HTTP redirect, so it is the one actually opened, not the
  // one requested.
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
  // Copied out before the resize below cuts these bytes off. With the head ending at 40, the rest
  // starts at 40 + kHeadEnd.size().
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
    // Bytes are looked at before the error and the end of stream, so a head that arrives together
    // with either still counts. The length check comes last and concerns only a head that is still
    // unfinished.
    if (auto head = reader.add(received.bytes)) co_return std::move(*head);
    if (received.error) co_return Unexpected(received.error);
    if (received.complete) co_return Unexpected(std::error_code(boost::system::error_code(asio::error::eof)));
    if (reader.tooLong()) co_return Unexpected(std::make_error_code(std::errc::message_size));
  }
}

Task<void> HTTPListener::serve(std::weak_ptr<HTTPListener> weak, std::shared_ptr<net::TcpConnection> connection) {
  // One headerTimeout covers the TLS handshake and the request head together. The block below
  // limits the strong reference to the setup, so none is held across the waits.
  std::optional<ConnectionDeadline> deadline;
  {
    auto self = weak.lock();
    if (!self) co_return;
    deadline.emplace(self->env_.clock, connection, self->options_.headerTimeout);
  }
  if (connection->encrypted() && !co_await speakTls(weak, connection, *deadline)) co_return;
  auto head = co_await readRequestHead(connection);
  auto self = weak.lock();
  if (!self) co_return;
  if (!head) {
    // A read cancelled by the deadline logs "before its request: timed out"; a peer that just ends
    // its stream adds no reason.
    self->logEnd(*connection, "before its request" + endReason(deadline->endError(head.error())));
    co_return connection->cancel();
  }
  // The answer is written under a deadline of its own; a connection taken over is its new owner's.
  deadline->arm(self->env_.clock, connection, self->options_.writeTimeout);
  // `self` stays locked until the answer is done, and `head` lives in this frame, which keeps the
  // string_view passed here valid.
  co_await self->answer(std::move(connection), head->head, *deadline);
}

Task<bool> HTTPListener::speakTls(std::weak_ptr<HTTPListener> weak, std::shared_ptr<net::TcpConnection> connection,
                                  const ConnectionDeadline& deadline) {
  MachineNames names;
  std::uint16_t port = 0;
  {
    auto self = weak.lock();
    if (!self) co_return false;
    names = self->options_.machineNames ? self->options_.machineNames() : MachineNames::current();
    port = self->boundPort_;
  }
  auto handled = co_await PlainHTTPRedirect::handle(connection, std::move(names), port, deadline);
  if (handled.kind != PlainHTTPRedirect::Kind::tls) {
    if (auto self = weak.lock()) self->logEnd(*connection, handled.ending);
    co_return false;
  }
  // Runs only once the redirect has reported TLS; true is returned only after the handshake
  // succeeds.
  if (auto error = co_await connection->handshake()) {
    if (auto self = weak.lock()) self->logEnd(*connection, "in its TLS handshake" + endReason(deadline.endError(error)));
    connection->cancel();
    co_return false;
  }
  co_return true;
}

Task<void> HTTPListener::answer(std::shared_ptr<net::TcpConnection> connection, std::string_view head,
                                ConnectionDeadline& deadline) {
  auto request = HTTPRequest::parse(head);
  // Stands for both rejections below, so the handler sees only parsed requests that name a host.
  HTTPOutcome outcome = HTTPOutcome::respond(HTTPResponse::text("bad request", 400));
  if (!request) {
    logEnd(*connection, "after a request line of fewer than two words: bad request (400)");
  } else if (!request->host()) {
    // HTTP/1.1 asks every request to name its host, and the routes build addresses from it.
    logEnd(*connection, "after a request without a host: bad request (400)");
  } else {
    // The query is left out: it may carry tokens.
    log_->info("{} {} from {}", log::escapeControl(request->method), log::escapeControl(request->path),
               connection->remoteAddress());
    outcome = handler_(*request);
  }
  if (auto* takeOver = std::get_if<HTTPTakeOver>(&outcome.value)) {
    // Disarmed before the handover, or the write timeout would later cancel a connection that
    // belongs to its new owner.
    deadline.disarm();
    if (*takeOver) (*takeOver)(std::move(connection));
    co_return;
  }
  auto& response = std::get<HTTPResponse>(outcome.value);
  if (!response.headersAreSafe()) {
    log_->warn("response to {} refused: a header holds a control character", connection->remoteAddress());
    response = HTTPResponse::text("bad request", 400);
  }
  // Kept in a local because the write is awaited and is given a view of these bytes.
  const auto bytes = response.serialize();
  if (auto error = co_await connection->write(bytesOf(bytes)))
    logEnd(*connection, "while it was answered" + endReason(deadline.endError(error)));
  // Reached after success and failure alike: a connection carries one response and is not reused.
  connection->cancel();
}

void HTTPListener::logEnd(const net::TcpConnection& connection, std::string_view ending) const {
  log_->info("connection from {} closed {}", connection.remoteAddress(), ending);
}

}  // namespace jx
