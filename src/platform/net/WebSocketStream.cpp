#include "platform/net/WebSocketStream.h"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>

#include "platform/crypto/OpenSslHandles.h"
#include "platform/net/SocketInternals.h"

namespace jx::net {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// The peer ended the conversation: a close message, or its side of the stream without one.
bool isOrderlyEnd(const boost::system::error_code& error) {
  return error == websocket::error::closed || error == asio::error::eof ||
         error == asio::ssl::error::stream_truncated || error == beast::http::error::end_of_stream;
}

std::vector<crypto::Certificate> peerChain(SSL* ssl, bool serverSide) {
  std::vector<crypto::Certificate> chain;
  // On the server side OpenSSL keeps the client's own certificate apart from the rest of its chain.
  if (serverSide)
    if (X509* leaf = SSL_get0_peer_certificate(ssl)) chain.push_back(crypto::certificateFromX509(leaf));
  if (STACK_OF(X509)* stack = SSL_get_peer_cert_chain(ssl))
    for (int i = 0; i < sk_X509_num(stack); ++i) chain.push_back(crypto::certificateFromX509(sk_X509_value(stack, i)));
  return chain;
}

template <class NextLayer>
class BeastWebSocket final : public WebSocketStream {
 public:
  static constexpr bool kTls = std::is_same_v<NextLayer, TlsStream>;

  template <class... Args>
  BeastWebSocket(bool serverSide, std::shared_ptr<asio::ssl::context> tls, std::string remoteAddress,
                 const WebSocketOptions& options, Args&&... args)
      : serverSide_(serverSide),
        tls_(std::move(tls)),
        remoteAddress_(std::move(remoteAddress)),
        options_(options),
        ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(options.maxMessageBytes);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    ws_.set_option(websocket::stream_base::timeout{options.handshakeTimeout, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.erase(beast::http::field::server); }));
  }

  Task<std::error_code> handshake() override {
    if (auto error = co_await tlsHandshake(asio::ssl::stream_base::server)) co_return error;
    auto [error] = co_await ws_.async_accept(kAwaitTuple);
    co_return error;
  }

  Task<std::error_code> clientHandshake(const std::string& host, const std::string& target) {
    if constexpr (kTls) {
      // Server name indication only for names; literal addresses are not sent.
      boost::system::error_code notAnAddress;
      asio::ip::make_address(host, notAnAddress);
      if (notAnAddress) SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
    }
    if (auto error = co_await tlsHandshake(asio::ssl::stream_base::client)) co_return error;
    auto [error] = co_await ws_.async_handshake(hostHeader(host), target, kAwaitTuple);
    co_return error;
  }

  Task<ReadResult> read() override {
    beast::flat_buffer buffer;
    auto [error, size] = co_await ws_.async_read(buffer, kAwaitTuple);
    ReadResult result;
    result.error = error;
    if (!error) {
      result.status = ReadResult::Status::message;
      result.kind = ws_.got_text() ? MessageKind::text : MessageKind::binary;
      auto data = static_cast<const std::uint8_t*>(buffer.data().data());
      result.bytes.assign(data, data + buffer.size());
    } else {
      result.status = isOrderlyEnd(error) ? ReadResult::Status::closed : ReadResult::Status::failed;
    }
    co_return result;
  }

  Task<std::error_code> write(MessageKind kind, std::span<const std::uint8_t> bytes) override {
    ws_.binary(kind == MessageKind::binary);
    auto [error, size] = co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()), kAwaitTuple);
    co_return error;
  }

  Task<std::error_code> close(std::uint16_t code) override {
    auto [error] = co_await ws_.async_close(websocket::close_reason(code), kAwaitTuple);
    co_return error;
  }

  Task<std::error_code> ping() override {
    auto [error] = co_await ws_.async_ping({}, kAwaitTuple);
    co_return error;
  }

  void cancel() override { beast::get_lowest_layer(ws_).close(); }

  std::size_t pongsReceived() const override { return pongs_; }
  bool encrypted() const override { return kTls; }
  const std::string& remoteAddress() const override { return remoteAddress_; }

  std::vector<crypto::Certificate> peerCertificateChain() const override {
    if constexpr (kTls)
      return peerChain(const_cast<TlsStream&>(ws_.next_layer()).native_handle(), serverSide_);
    else
      return {};
  }

 private:
  static std::string hostHeader(const std::string& host) {
    return host.find(':') == std::string::npos ? host : "[" + host + "]";
  }

  Task<std::error_code> tlsHandshake(asio::ssl::stream_base::handshake_type role) {
    if constexpr (kTls) {
      auto& lowest = beast::get_lowest_layer(ws_);
      lowest.expires_after(options_.handshakeTimeout);
      auto [error] = co_await ws_.next_layer().async_handshake(role, kAwaitTuple);
      lowest.expires_never();  // the WebSocket layer keeps its own deadlines from here on
      co_return error;
    } else {
      co_return std::error_code();
    }
  }

  bool serverSide_;
  std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
  std::string remoteAddress_;
  WebSocketOptions options_;
  websocket::stream<NextLayer> ws_;
  std::atomic<std::size_t> pongs_{0};
};

}  // namespace

std::shared_ptr<WebSocketStream> WebSocketStream::server(AcceptedSocket accepted, const Executor& executor,
                                                         WebSocketOptions options) {
  auto& impl = accepted.impl();
  beast::tcp_stream stream(moveToExecutor(std::move(impl.socket), executor));
  if (!impl.tls)
    return std::make_shared<BeastWebSocket<beast::tcp_stream>>(true, nullptr, impl.remoteAddress, options,
                                                               std::move(stream));
  std::shared_ptr<asio::ssl::context> context(impl.tls, &impl.tls->impl().context);
  return std::make_shared<BeastWebSocket<TlsStream>>(true, context, impl.remoteAddress, options, std::move(stream),
                                                     *context);
}

Task<Expected<std::shared_ptr<WebSocketStream>, std::error_code>> WebSocketStream::connect(
    Executor executor, std::string host, std::uint16_t port, bool tls, std::string target, WebSocketOptions options) {
  tcp::resolver resolver(executor);
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), kAwaitTuple);
  if (resolveError) co_return Unexpected(std::error_code(resolveError));
  beast::tcp_stream stream(executor);
  stream.expires_after(options.handshakeTimeout);
  auto [connectError, endpoint] = co_await stream.async_connect(endpoints, kAwaitTuple);
  stream.expires_never();
  if (connectError) co_return Unexpected(std::error_code(connectError));
  boost::system::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);

  std::error_code error;
  std::shared_ptr<WebSocketStream> result;
  if (tls) {
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    requireTls13(*context);
    context->set_verify_mode(asio::ssl::verify_none);
    auto ws = std::make_shared<BeastWebSocket<TlsStream>>(false, context, endpointText(endpoint), options,
                                                          std::move(stream), *context);
    error = co_await ws->clientHandshake(host, target);
    result = ws;
  } else {
    auto ws = std::make_shared<BeastWebSocket<beast::tcp_stream>>(false, nullptr, endpointText(endpoint), options,
                                                                  std::move(stream));
    error = co_await ws->clientHandshake(host, target);
    result = ws;
  }
  if (error) co_return Unexpected(error);
  co_return result;
}

}  // namespace jx::net
