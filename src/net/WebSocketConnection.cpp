#include "net/WebSocketConnection.h"

#include <boost/asio/dispatch.hpp>

#include "core/AsciiCase.h"
#include "net/ConnectionEnd.h"
#include "net/HTTPListener.h"
#include "net/HTTPResponse.h"
#include "net/TextBytes.h"
#include "net/WebSocketFrames.h"

namespace jx {

namespace {

std::string elapsedSince(Clock& clock, Clock::TimePoint start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count()) + " ms";
}

// The answer to an upgrade request that opens no WebSocket.
std::string refusal(int status) {
  if (status == 426)
    return "HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\nConnection: "
           "close\r\n\r\n";
  return HTTPResponse::text(asciiLowercased(reasonPhrase(status)), status).serialize();
}

}  // namespace

WebSocketConnection::WebSocketConnection(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                         Options options, std::vector<std::uint8_t> received)
    : ServerWebSocket(env, connection, options.maxPendingSendBytes, options.deadlines,
                      Behaviour{.awaitsCloseAnswer = true, .closeTimeout = options.closeTimeout}),
      encrypted_(connection->encrypted()),
      received_(std::move(received)) {}

Task<std::shared_ptr<WebSocketConnection>> WebSocketConnection::accept(Environment& env,
                                                                       std::shared_ptr<net::TcpConnection> connection,
                                                                       Options options, UpgradeCheck accepts) {
  auto log = log::logger("websocket");
  const auto arrivedAt = env.clock.now();
  auto failed = [&](std::string_view why) -> std::shared_ptr<WebSocketConnection> {
    log->info("socket from {} failed after {}: {}", connection->remoteAddress(), elapsedSince(env.clock, arrivedAt),
              why);
    connection->cancel();
    return nullptr;
  };
  // A peer that goes before its socket is open ends it in the ordinary way.
  auto ended = [&](std::string_view when, std::error_code error) -> std::shared_ptr<WebSocketConnection> {
    log->info("socket from {} closed after {}, {}{}", connection->remoteAddress(), elapsedSince(env.clock, arrivedAt),
              when, endReason(error));
    connection->cancel();
    return nullptr;
  };
  auto deadline =
      env.clock.schedule(connection->executor(), options.handshakeTimeout, [weak = std::weak_ptr(connection)] {
        if (auto expired = weak.lock()) expired->cancel();
      });
  if (auto error = co_await connection->handshake())
    co_return isPeerGone(error) ? ended("in its TLS handshake", error) : failed(error.message());
  auto head = co_await readRequestHead(connection);
  if (!head) {
    if (isPeerGone(head.error())) co_return ended("before its upgrade request", head.error());
    co_return failed("no upgrade request");
  }

  int refused = 0;
  auto request = HTTPRequest::parse(head->head);
  const std::string* version = request ? request->header("sec-websocket-version") : nullptr;
  const std::string* connectionHeader = request ? request->header("connection") : nullptr;
  if (!request || request->method != "GET" || !request->isWebSocketUpgrade() || !connectionHeader ||
      asciiLowercased(*connectionHeader).find("upgrade") == std::string::npos)
    refused = 400;
  else if (!version || *version != "13")
    refused = 426;
  else if (accepts && !accepts(*request))
    refused = 403;
  if (refused) {
    // The refusal is written under the handshake's deadline; the connection ends after it either way.
    co_await connection->write(bytesOf(refusal(refused)));
    co_return failed(refused == 403 ? "its origin is not one of this server's pages"
                                    : "not a WebSocket upgrade (" + std::to_string(refused) + ")");
  }

  const std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      WebSocketFrames::acceptKey(*request->header("sec-websocket-key")) + "\r\n\r\n";
  if (auto error = co_await connection->write(bytesOf(answer)))
    co_return isPeerGone(error) ? ended("before its upgrade was answered", error) : failed(error.message());
  deadline.reset();
  log->info("socket from {} open after {}", connection->remoteAddress(), elapsedSince(env.clock, arrivedAt));
  co_return std::shared_ptr<WebSocketConnection>(
      new WebSocketConnection(env, std::move(connection), options, std::move(head->rest)));
}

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
