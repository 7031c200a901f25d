/*
 * Turns an accepted TCP connection into an open WebSocket, then starts reading from it. accept()
 * runs the whole opening under one deadline: a look at the first byte on encrypted connections,
 * the handshake, the request head, the checks in upgradeRefusal() and the 101 answer. Each way out
 * before the end logs how long the attempt took, cancels the connection and yields null. Bytes
 * that arrived behind the request head are carried in the new object until start() hands them to
 * the reading side.
 */
#include "net/WebSocketConnection.h"

#include <boost/asio/dispatch.hpp>

#include "core/AsciiCase.h"
#include "net/ConnectionEnd.h"
#include "net/HTTPListener.h"
#include "net/HTTPResponse.h"
#include "net/PlainHTTPRedirect.h"
#include "net/TextBytes.h"
#include "net/WebSocketFrames.h"

namespace jx {

namespace {

// Whole milliseconds, rounded down: 1999 microseconds read as "1 ms".
std::string elapsedSince(Clock& clock, Clock::TimePoint start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count()) + " ms";
}

// The answer to an upgrade request that opens no WebSocket.
std::string refusal(int status) {
  // 426 is spelled out because it has to name the version the server speaks; the other statuses
  // carry their reason phrase in lower case.
  if (status == 426)
    return "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: "
           "close\r\n\r\n";
  return HTTPResponse::text(asciiLowercased(reasonPhrase(status)), status).serialize();
}

}  // namespace

// `connection` is copied, not moved, into the base class: the base is initialized first, and
// encrypted_ still reads from the pointer afterwards.
WebSocketConnection::WebSocketConnection(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                         Options options, std::vector<std::uint8_t> received)
    : ServerWebSocket(env, connection, options.maxPendingSendBytes, options.deadlines,
                      Behaviour{.awaitsCloseAnswer = true, .closeTimeout = options.closeTimeout}),
      encrypted_(connection->encrypted()),
      received_(std::move(received)) {}

namespace {

// Why an upgrade request opens no WebSocket: its status and the words of the log line; none when it opens one.
std::optional<std::pair<int, std::string>> upgradeRefusal(const std::optional<HTTPRequest>& request,
                                                          const WebSocketConnection::UpgradeCheck& accepts) {
  // Both stay null when the request did not parse, and the first test below returns before either
  // is dereferenced.
  const std::string* version = request ? request->header("sec-websocket-version") : nullptr;
  const std::string* connectionHeader = request ? request->header("connection") : nullptr;
  // The header may be a list such as "keep-alive, Upgrade", so the token is searched for within
  // it, whatever its case.
  if (!request || request->method != "GET" || !request->isWebSocketUpgrade() || !connectionHeader ||
      asciiLowercased(*connectionHeader).find("upgrade") == std::string::npos)
    return std::pair(400, std::string("not a WebSocket upgrade (400)"));
  if (!request->host()) return std::pair(400, std::string("a request without a host: bad request (400)"));
  // Tested after the 400 cases, so 426 goes only to a request that is otherwise a WebSocket
  // upgrade with a host.
  if (!version || *version != "13") return std::pair(426, std::string("not a WebSocket upgrade (426)"));
  if (accepts && !accepts(*request)) return std::pair(403, std::string("its origin is not one of this server's pages"));
  return std::nullopt;
}

}  // namespace

Task<std::shared_ptr<WebSocketConnection>> WebSocketConnection::accept(Environment& env,
                                                                       std::shared_ptr<net::TcpConnection> connection,
                                                                       Options options, UpgradeCheck accepts) {
  auto log = log::logger("websocket");
  const auto arrivedAt = env.clock.now();
  // Runs from here until disarm(), so the handshake, the request head and the answer share one
  // time limit rather than having one each.
  ConnectionDeadline deadline(env.clock, connection, options.handshakeTimeout);
  auto failed = [&](std::string_view why) -> std::shared_ptr<WebSocketConnection> {
    log->info("socket from {} failed after {}: {}", connection->remoteAddress(), elapsedSince(env.clock, arrivedAt),
              why);
    connection->cancel();
    return nullptr;
  };
  // A peer that goes before its socket is open, or that our deadline ends, ends it in the ordinary way.
  auto ended = [&](std::string_view when, std::error_code error) -> std::shared_ptr<WebSocketConnection> {
    // The deadline has its say on the error first, so that a timeout of ours is told apart from a
    // fault of the connection. What is neither a timeout nor a departed peer is logged as a
    // failure.
    error = deadline.endError(error);
    if (!isPeerGone(error) && error != std::errc::timed_out) return failed(error.message());
    log->info("socket from {} closed after {}, {}{}", connection->remoteAddress(), elapsedSince(env.clock, arrivedAt),
              when, endReason(error));
    connection->cancel();
    return nullptr;
  };
  if (connection->encrypted()) {
    // A peer that speaks plain text (an address typed with "ws://" or "http://") would otherwise fail in the TLS
    // library's words.
    auto first = co_await connection->peekFirstByte();
    if (!first) co_return ended("in its TLS handshake", first.error());
    if (*first != PlainHTTPRedirect::kTlsHandshakeRecord) {
      log->info("socket from {} refused after {}: it did not speak TLS, which this port requires",
                connection->remoteAddress(), elapsedSince(env.clock, arrivedAt));
      connection->cancel();
      co_return nullptr;
    }
  }
  if (auto error = co_await connection->handshake()) co_return ended("in its TLS handshake", error);
  auto head = co_await readRequestHead(connection);
  if (!head) {
    // An error with the peer still there and time left means that what it sent was no usable
    // request head.
    if (isPeerGone(head.error()) || deadline.expired()) co_return ended("before its upgrade request", head.error());
    co_return failed("no upgrade request");
  }

  auto request = HTTPRequest::parse(head->head);
  if (auto refused = upgradeRefusal(request, accepts)) {
    // The refusal is written under the handshake's deadline; the connection ends after it either way.
    co_await connection->write(bytesOf(refusal(refused->first)));
    co_return failed(refused->second);
  }

  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      WebSocketFrames::acceptKey(*request->header("sec-websocket-key")) + "\r\n\r\n";
  if (auto error = co_await connection->write(bytesOf(answer))) co_return ended("before its upgrade was answered", error);
  // Only once the answer is written: disarmed earlier, a stalled write would have no limit, and
  // left armed, the deadline would still be running on an open connection.
  deadline.disarm();
  log->info("socket from {} open after {}", connection->remoteAddress(), elapsedSince(env.clock, arrivedAt));
  // A client may send frames right behind its request. They are in head->rest and have already
  // left the socket, so they travel with the object.
  co_return std::shared_ptr<WebSocketConnection>(
      new WebSocketConnection(env, std::move(connection), options, std::move(head->rest)));
}

// Only the first call gets past beginOnce(). Reading then begins on the connection's executor, and
// the weak pointer keeps a queued start from prolonging the connection's life. It may have ended
// before the handler runs, hence the second look at end_.
void WebSocketConnection::start(const Executor&) {
  if (!beginOnce()) return;
  sender_.open();
  asio::dispatch(connection_->executor(), [weak = weakSelf<WebSocketConnection>()] {
    auto self = weak.lock();
    if (!self || self->end_.finished()) return;
    self->watchDeadlines();
    self->beginReading(std::move(self->received_));
  });
}

}  // namespace jx
