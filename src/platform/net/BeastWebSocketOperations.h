/*
 * Each operation awaits one asynchronous call and takes its error as a value, so network failures
 * do not surface as exceptions. clientHandshake() must succeed first: it sets the TLS server name,
 * runs tlsHandshake() and then upgrades the connection to a WebSocket. read(), write(), ping() and
 * close() work on the open stream; read() also sorts errors into orderly ends and failures, while
 * the others return the code as it is.
 */
#pragma once
// The asynchronous operations of BeastWebSocket; included only by the files that instantiate them.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/net/BeastWebSocket.h"

namespace jx::net {

namespace beast_websocket_detail {

inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// The peer ended the conversation: a close message, or its side of the stream without one.
inline bool isOrderlyEnd(const boost::system::error_code& error) {
  // `stream_truncated` is the TLS counterpart of `eof`: the connection ended without a TLS close
  // notification.
  return error == boost::beast::websocket::error::closed || error == asio::error::eof ||
         error == asio::ssl::error::stream_truncated || error == boost::beast::http::error::end_of_stream;
}

// Takes a host without port or brackets: "::1" becomes "[::1]", while "studio.local" stays as it
// is.
inline std::string hostHeader(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

}  // namespace beast_websocket_detail

template <class NextLayer>
Task<std::error_code> BeastWebSocket<NextLayer>::tlsHandshake(TlsSocketStream::Role role) {
  if constexpr (kTls) {
    // The WebSocket layer keeps its own deadlines once TLS is up; until then this one cuts a silent peer off.
    auto& socket = boost::beast::get_lowest_layer(ws_);
    // Shared with the timer's handler, which may already be queued when the deadline is cancelled
    // and may run after this coroutine has ended. The flag then keeps it from touching the socket.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    asio::steady_timer deadline(ws_.get_executor(), options_.handshakeTimeout);
    deadline.async_wait([&socket, finished](boost::system::error_code error) {
      boost::system::error_code ignored;
      if (!error && !*finished) socket.cancel(ignored);
    });
    auto [error] = co_await ws_.next_layer().async_handshake(role, beast_websocket_detail::kAwaitTuple);
    *finished = true;
    deadline.cancel();
    co_return error;
  } else {
    co_return std::error_code();
  }
}

template <class NextLayer>
Task<std::error_code> BeastWebSocket<NextLayer>::clientHandshake(const std::string& host, const std::string& target) {
  if constexpr (kTls) {
    // Server name indication only for names; literal addresses are not sent.
    boost::system::error_code notAnAddress;
    asio::ip::make_address(host, notAnAddress);
    // Has to come before the handshake, because the name travels in the client's first TLS
    // message.
    if (notAnAddress) SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
  }
  if (auto error = co_await tlsHandshake(TlsSocketStream::Role::client)) co_return error;
  auto [error] = co_await ws_.async_handshake(beast_websocket_detail::hostHeader(host), target,
                                              beast_websocket_detail::kAwaitTuple);
  co_return error;
}

template <class NextLayer>
Task<ReadResult> BeastWebSocket<NextLayer>::read() {
  boost::beast::flat_buffer buffer;
  auto [error, size] = co_await ws_.async_read(buffer, beast_websocket_detail::kAwaitTuple);
  ReadResult result;
  result.error = error;
  if (!error) {
    result.status = ReadResult::Status::message;
    result.kind = ws_.got_text() ? MessageKind::text : MessageKind::binary;
    auto data = static_cast<const std::uint8_t*>(buffer.data().data());
    // Copied because the buffer ends with this call; a flat_buffer keeps the message in one
    // contiguous range.
    result.bytes.assign(data, data + buffer.size());
  } else {
    result.status =
        beast_websocket_detail::isOrderlyEnd(error) ? ReadResult::Status::closed : ReadResult::Status::failed;
  }
  co_return result;
}

template <class NextLayer>
Task<std::error_code> BeastWebSocket<NextLayer>::write(MessageKind kind, std::span<const std::uint8_t> bytes) {
  // The message kind is a setting of the stream, so it is set before each write. `bytes` is not
  // copied here and must stay alive until the write completes.
  ws_.binary(kind == MessageKind::binary);
  auto [error, size] =
      co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), beast_websocket_detail::kAwaitTuple);
  co_return error;
}

template <class NextLayer>
Task<std::error_code> BeastWebSocket<NextLayer>::close(std::uint16_t code) {
  auto [error] =
      co_await ws_.async_close(boost::beast::websocket::close_reason(code), beast_websocket_detail::kAwaitTuple);
  co_return error;
}

template <class NextLayer>
Task<std::error_code> BeastWebSocket<NextLayer>::ping() {
  // Completes once the ping is sent, without waiting for the pong.
  auto [error] = co_await ws_.async_ping({}, beast_websocket_detail::kAwaitTuple);
  co_return error;
}

}  // namespace jx::net
