#pragma once
// The Beast stream behind WebSocketStream; for code inside src/platform/net only. Every asynchronous
// Beast operation under coroutines is slow to compile (one file with all of them took minutes), so the
// operations are defined in BeastWebSocketOperations.h and instantiated a few at a time in the
// WebSocket*.cpp files, each for the plain or the TLS stream.

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "platform/net/TlsSocketStream.h"
#include "platform/net/WebSocketStream.h"

namespace jx::net {

using BeastTcpStream = boost::beast::tcp_stream;
using BeastTlsStream = TlsSocketStream;

// How Beast ends a WebSocket over TLS: our close notification, then the socket closes with the stream.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, TlsSocketStream& stream, TeardownHandler&& handler) {
  stream.async_shutdown(std::forward<TeardownHandler>(handler));
}
inline void teardown(boost::beast::role_type, TlsSocketStream& stream, boost::system::error_code& error) {
  error = stream.shutdownStep().error;
}

template <class NextLayer>
class BeastWebSocket final : public WebSocketStream {
 public:
  static constexpr bool kTls = std::is_same_v<NextLayer, BeastTlsStream>;

  // Plain: (tcp_stream). TLS: (tcp::socket, SSL_CTX*).
  template <class... Args>
  BeastWebSocket(std::shared_ptr<boost::asio::ssl::context> tls, std::string remoteAddress,
                 const WebSocketOptions& options, Args&&... args)
      : tls_(std::move(tls)),
        remoteAddress_(std::move(remoteAddress)),
        options_(options),
        ws_(std::forward<Args>(args)...) {
    configure();
  }

  Task<std::error_code> clientHandshake(const std::string& host, const std::string& target);
  Task<ReadResult> read() override;
  Task<std::error_code> write(MessageKind kind, std::span<const std::uint8_t> bytes) override;
  Task<std::error_code> close(std::uint16_t code) override;
  Task<std::error_code> ping() override;
  void cancel() override;
  void setMoreFollows(bool more) override {
    if constexpr (kTls) ws_.next_layer().setMoreFollows(more);
  }

  std::size_t pongsReceived() const override { return pongs_; }
  bool encrypted() const override { return kTls; }
  const std::string& remoteAddress() const override { return remoteAddress_; }
  std::vector<crypto::Certificate> peerCertificateChain() const override;

 private:
  void configure();
  Task<std::error_code> tlsHandshake(TlsSocketStream::Role role);

  std::shared_ptr<boost::asio::ssl::context> tls_;  // outlives the stream that uses it
  std::string remoteAddress_;
  WebSocketOptions options_;
  boost::beast::websocket::stream<NextLayer> ws_;
  std::atomic<std::size_t> pongs_{0};
};

// WebSocketStream.cpp instantiates the class, the files of the operations their members.
extern template class BeastWebSocket<BeastTcpStream>;
extern template class BeastWebSocket<BeastTlsStream>;

}  // namespace jx::net
