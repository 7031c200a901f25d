#pragma once
// The Asio and OpenSSL objects behind the net layer's types; for code inside src/platform/net only.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <string>

#include "platform/net/TcpListener.h"

namespace jx::net {

// Completion token of the layer's coroutines: errors come back as values.
inline constexpr auto kAwaitTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

struct TlsServerContext::Impl {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

struct AcceptedSocket::Impl {
  boost::asio::ip::tcp::socket socket;
  std::shared_ptr<TlsServerContext> tls;
  std::string remoteAddress;
  // The connection's place among the listener's; kept by whatever owns the socket next.
  ConnectionLimiter::Slot slot;
};

// "host:port" of an endpoint, IPv4-mapped IPv6 addresses written as IPv4.
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// The same connection with its operations run on `executor` (sockets keep the executor they were
// made with, and the owner of an accepted connection picks the queue it runs on).
boost::asio::ip::tcp::socket moveToExecutor(boost::asio::ip::tcp::socket socket, const Executor& executor);

// Restricts a TLS context to TLS 1.3.
void requireTls13(boost::asio::ssl::context& context);

}  // namespace jx::net
