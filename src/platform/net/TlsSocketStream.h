#pragma once
// TLS spoken by OpenSSL straight on a non-blocking socket; for code inside src/platform/net only. Asio's own TLS
// stream passes every byte through a memory BIO pair (two more copies each way) and yields one 16 KiB record per
// operation; here a read takes in every record that has arrived, and records go to the socket as they are made.
// An Asio stream (async_read_some, async_write_some), so Beast's WebSocket runs over it too.

#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/Executors.h"

namespace jx::net {

class TlsSocketStream {
 public:
  using executor_type = asio::any_io_executor;
  using next_layer_type = asio::ip::tcp::socket;
  using lowest_layer_type = asio::ip::tcp::socket;
  enum class Role { client, server };

  // Takes the connected socket; `context` must outlive the stream.
  TlsSocketStream(asio::ip::tcp::socket socket, SSL_CTX* context);
  TlsSocketStream(TlsSocketStream&&) = delete;
  ~TlsSocketStream();

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  const asio::ip::tcp::socket& next_layer() const { return socket_; }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }
  SSL* native_handle() const { return ssl_; }

  // What one step of OpenSSL came to: done (with an error or not), or waiting for the socket.
  struct Step {
    boost::system::error_code error;
    std::size_t bytes = 0;
    enum class Wait { none, read, write } wait = Wait::none;
  };
  Step handshakeStep(Role role);
  // Reads records into `buffer` until it is full or nothing more has arrived.
  Step readStep(asio::mutable_buffer buffer);
  // Writes from `buffer` until all is written or the socket takes no more.
  Step writeStep(asio::const_buffer buffer);
  // Sends the close notification; the peer's is not awaited.
  Step shutdownStep();
  // Corks the socket until cleared, for writes that follow one another at once (see writeStep).
  void setMoreFollows(bool more);

  template <class Token>
  auto async_handshake(Role role, Token&& token) {
    return compose<void(boost::system::error_code)>([this, role] { return handshakeStep(role); },
                                                    std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return compose<void(boost::system::error_code, std::size_t)>(
        [this, buffer = firstBuffer<asio::mutable_buffer>(buffers)] { return readStep(buffer); },
        std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return compose<void(boost::system::error_code, std::size_t)>(
        [this, buffer = firstBuffer<asio::const_buffer>(buffers)] { return writeStep(buffer); },
        std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return compose<void(boost::system::error_code)>([this] { return shutdownStep(); }, std::forward<Token>(token));
  }

 private:
  template <class Buffer, class Buffers>
  static Buffer firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer buffer(*it); buffer.size() > 0) return buffer;
    return Buffer();
  }

  // Runs `step` until it is done, waiting on the socket between tries. Never completes inside the call that
  // starts it, as Asio's operations promise.
  template <class StepFn, bool kWithBytes>
  struct Operation {
    TlsSocketStream* stream;
    StepFn step;
    bool suspended = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waitError = {}) {
      if (waitError) return finish(self, Step{waitError});
      Step result = step();
      if (result.wait != Step::Wait::none) {
        suspended = true;
        return stream->socket_.async_wait(result.wait == Step::Wait::read ? asio::ip::tcp::socket::wait_read
                                                                          : asio::ip::tcp::socket::wait_write,
                                          std::move(self));
      }
      if (suspended) return finish(self, result);
      suspended = true;
      auto executor = asio::get_associated_executor(self, stream->socket_.get_executor());
      asio::post(executor, [self = std::move(self), result]() mutable { finish(self, result); });
    }

    template <class Self>
    static void finish(Self& self, const Step& result) {
      if constexpr (kWithBytes)
        self.complete(result.error, result.bytes);
      else
        self.complete(result.error);
    }
  };

  template <class Signature, class StepFn, class Token>
  auto compose(StepFn step, Token&& token) {
    constexpr bool kWithBytes = std::is_same_v<Signature, void(boost::system::error_code, std::size_t)>;
    return asio::async_compose<Token, Signature>(Operation<StepFn, kWithBytes>{this, std::move(step)}, token,
                                                 socket_);
  }

  // An error when the stream cannot be used (closed, or no TLS state); clears OpenSSL's error queue otherwise.
  std::optional<Step> unusable();
  // What SSL_get_error says of a failed call, as a wait or an error.
  Step failed(int result);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  bool roleSet_ = false;
  bool moreFollows_ = false;
  // An error met after a read had already taken bytes, for the next read.
  Step pendingReadEnd_;
};

}  // namespace jx::net
