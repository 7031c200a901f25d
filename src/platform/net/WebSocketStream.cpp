/*
 * Opens client WebSocket connections and supplies the stream's set-up, cancelling and certificate
 * access for both the plain and the TLS transport. A connection passes through name resolution,
 * TCP connect, then a BeastWebSocket that takes over the socket and runs clientHandshake(). The
 * first step to fail ends the attempt with its error, so a caller only ever receives a stream
 * whose handshake succeeded.
 */
#include "platform/net/WebSocketStream.h"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/crypto/OpenSslHandles.h"
#include "platform/net/BeastWebSocket.h"
#include "platform/net/SocketInternals.h"

namespace jx::net {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
constexpr std::size_t kWriteBufferBytes = 128 << 10;

// The stack and its certificates still belong to OpenSSL, so nothing is freed here. A null stack
// gives an empty chain.
std::vector<crypto::Certificate> peerChain(SSL* ssl) {
  std::vector<crypto::Certificate> chain;
  if (STACK_OF(X509)* stack = SSL_get_peer_cert_chain(ssl))
    for (int i = 0; i < sk_X509_num(stack); ++i) chain.push_back(crypto::certificateFromX509(sk_X509_value(stack, i)));
  return chain;
}

}  // namespace

template <class NextLayer>
void BeastWebSocket<NextLayer>::configure() {
  ws_.read_message_max(options_.maxMessageBytes);
  // Each message leaves as a single frame, whatever its length.
  ws_.auto_fragment(false);
  // A client masks what it sends through this buffer, one write (one TLS record) per buffer-full: Beast's 4 KiB
  // would cut a file link's 64 KiB chunk into sixteen records.
  ws_.write_buffer_bytes(kWriteBufferBytes);
  // Beast calls this from within a read, so pongs are counted only while the stream is being read.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs_;
  });
  // No idle limit and no keep-alive pings: a silent connection stays open until someone closes it.
  ws_.set_option(websocket::stream_base::timeout{options_.handshakeTimeout, websocket::stream_base::none(), false});
}

template <class NextLayer>
void BeastWebSocket<NextLayer>::cancel() {
  beast::get_lowest_layer(ws_).close();
}

template <class NextLayer>
std::vector<crypto::Certificate> BeastWebSocket<NextLayer>::peerCertificateChain() const {
  // The plain stream has no SSL handle, so this branch must not be compiled for it.
  if constexpr (kTls)
    return peerChain(const_cast<BeastTlsStream&>(ws_.next_layer()).native_handle());
  else
    return {};
}

template class BeastWebSocket<BeastTcpStream>;
template class BeastWebSocket<BeastTlsStream>;

Task<Expected<std::shared_ptr<WebSocketStream>, std::error_code>> WebSocketStream::connect(
    Executor executor, std::string host, std::uint16_t port, bool tls, std::string target, WebSocketOptions options) {
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kAwaitTuple);
  if (resolveError) co_return Unexpected(std::error_code(resolveError));
  beast::tcp_stream stream(executor);
  // Set after resolving, so the limit covers the TCP connect alone, shared by all the endpoints
  // tried.
  stream.expires_after(options.handshakeTimeout);
  auto [connectError, endpoint] = co_await stream.async_connect(endpoints, kAwaitTuple);
  // The deadline would otherwise stay armed on the stream and cut off later operations.
  stream.expires_never();
  if (connectError) co_return Unexpected(std::error_code(connectError));
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  std::error_code error;
  std::shared_ptr<WebSocketStream> result;
  if (tls) {
    // Shared with the WebSocket because the TLS stream holds only the raw SSL_CTX pointer, which
    // must outlive it.
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    requireTls13(*context);
    context->set_verify_mode(asio::ssl::verify_none);
    auto ws = std::make_shared<BeastWebSocket<BeastTlsStream>>(context, endpointText(endpoint), options,
                                                               stream.release_socket(), context->native_handle());
    error = co_await ws->clientHandshake(host, target);
    result = ws;
  } else {
    auto ws =
        std::make_shared<BeastWebSocket<BeastTcpStream>>(nullptr, endpointText(endpoint), options, std::move(stream));
    error = co_await ws->clientHandshake(host, target);
    result = ws;
  }
  if (error) co_return Unexpected(error);
  co_return result;
}

}  // namespace jx::net
