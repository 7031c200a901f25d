#pragma once
// TLS spoken by OpenSSL straight on a non-blocking socket; for code inside src/platform/net only. Asio's own TLS
// stream passes every byte through a memory BIO pair (two more copies each way) and yields one 16 KiB record per
// operation; here a read takes in every record that has arrived, and records go to the socket as they are made.
// An Asio stream (async_read_some, async_write_some), so Beast's WebSocket runs over it too.
//
// OpenSSL reaches the socket through a BIO of ours: it sends with MSG_NOSIGNAL (a peer gone is an error, never a
// signal), and what the socket does not take of a sealed record is kept here rather than in OpenSSL, so a write
// counts exactly the bytes that are sealed and will leave before anything else, whether or not it is cancelled.
//
// A read and a write may be under way at once, and neither waits on the other: a read that finds nothing waits for
// data, and while sealed bytes are kept it waits for room as well and sends them, so they leave whichever
// operation is under way (a read alone too, after a key update's answer or a cancelled write).

#include <openssl/ssl.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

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
    enum class Wait { none, read, write, readOrWrite } wait = Wait::none;
  };
  Step handshakeStep(Role role);
  // Reads records into `buffer` until it is full or nothing more has arrived; sends kept bytes the socket takes.
  Step readStep(asio::mutable_buffer buffer);
  // Seals records of `buffers` from `written` on while the socket takes them; done once what was sealed has left.
  template <class Buffers>
  Step writeStep(const Buffers& buffers, std::size_t& written) {
    return writeRecords([&](std::size_t offset) { return nextRecord(buffers, offset); },
                        asio::buffer_size(buffers), written);
  }
  // Sends the close notification (after anything sealed before it); the peer's is not awaited.
  Step shutdownStep();
  // Corks the socket until cleared, for writes that follow one another at once (see writeRecords).
  void setMoreFollows(bool more);

  template <class Token>
  auto async_handshake(Role role, Token&& token) {
    return compose<void(boost::system::error_code)>(simpleStep([this, role] { return handshakeStep(role); }),
                                                    std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return compose<void(boost::system::error_code, std::size_t)>(
        simpleStep([this, buffer = firstBuffer(buffers)] { return readStep(buffer); }), std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return compose<void(boost::system::error_code, std::size_t)>(WriteStep<Buffers>{this, buffers},
                                                                 std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return compose<void(boost::system::error_code)>(simpleStep([this] { return shutdownStep(); }),
                                                    std::forward<Token>(token));
  }

 private:
  friend struct TlsSocketBio;

  template <class Buffers>
  static asio::mutable_buffer firstBuffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (asio::mutable_buffer buffer(*it); buffer.size() > 0) return buffer;
    return asio::mutable_buffer();
  }

  // The bytes of one record from `offset` on: the buffer there as it is when it fills a record or is the last;
  // else gathered with those after it into one record, as a header and its body should travel.
  template <class Buffers>
  asio::const_buffer nextRecord(const Buffers& buffers, std::size_t offset) {
    auto it = asio::buffer_sequence_begin(buffers);
    const auto end = asio::buffer_sequence_end(buffers);
    for (; it != end; ++it) {
      asio::const_buffer buffer(*it);
      if (offset < buffer.size()) break;
      offset -= buffer.size();
    }
    if (it == end) return asio::const_buffer();
    const asio::const_buffer first = asio::const_buffer(*it) + offset;
    if (first.size() >= gathered_.size() || std::next(it) == end) return first;
    std::size_t filled = asio::buffer_copy(asio::buffer(gathered_), first);
    for (++it; it != end && filled < gathered_.size(); ++it)
      filled += asio::buffer_copy(asio::buffer(gathered_) + filled, asio::const_buffer(*it));
    return filled == first.size() ? first : asio::const_buffer(gathered_.data(), filled);
  }

  template <class NextRecord>
  Step writeRecords(NextRecord next, std::size_t size, std::size_t& written) {
    auto begun = beginWrite(size, written);
    if (begun) return *begun;
    while (written < size && unsent_.empty()) {
      if (auto failure = writeRecord(next(written), written)) return endWrite(*failure, written);
    }
    return endWrite(Step{}, written);
  }
  std::optional<Step> beginWrite(std::size_t size, std::size_t written);
  std::optional<Step> writeRecord(asio::const_buffer record, std::size_t& written);
  Step endWrite(Step result, std::size_t written);

  // One try of a step that keeps no progress of its own: a wait that ends in an error is its result.
  template <class Fn>
  struct SimpleStep {
    Fn fn;
    Step operator()() { return fn(); }
    Step interrupted(boost::system::error_code error) const { return Step{error}; }
  };
  template <class Fn>
  static SimpleStep<Fn> simpleStep(Fn fn) {
    return SimpleStep<Fn>{std::move(fn)};
  }
  // A write keeps what it has sealed: a wait that ends in an error still reports those bytes, as they leave first.
  template <class Buffers>
  struct WriteStep {
    TlsSocketStream* stream;
    Buffers buffers;
    std::size_t written = 0;
    Step operator()() { return stream->writeStep(buffers, written); }
    Step interrupted(boost::system::error_code error) const { return Step{error, written}; }
  };

  // Runs `step` until it is done, waiting on the socket between tries. Never completes inside the call that
  // starts it, as Asio's operations promise. A wait ends at once when the socket is cancelled or closed.
  template <class StepFn, bool kWithBytes>
  struct Operation {
    TlsSocketStream* stream;
    StepFn step;
    bool suspended = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waitError = {}) {
      if (waitError) return finish(self, step.interrupted(waitError));
      Step result = step();
      if (result.wait != Step::Wait::none) {
        suspended = true;
        return stream->waitFor(result.wait, std::move(self));
      }
      if (suspended) return finish(self, result);
      suspended = true;
      auto executor = asio::get_associated_executor(self, stream->socket_.get_executor());
      asio::post(executor, [self = std::move(self), result]() mutable { finish(self, result); });
    }
    // The end of a wait for data or room: the first to come decides.
    template <class Self>
    void operator()(Self& self, std::array<std::size_t, 2> order, boost::system::error_code readable,
                    boost::system::error_code writable) {
      (*this)(self, order[0] == 0 ? readable : writable);
    }

    template <class Self>
    static void finish(Self& self, const Step& result) {
      if constexpr (kWithBytes)
        self.complete(result.error, result.bytes);
      else
        self.complete(result.error);
    }
  };

  // Data or room, whichever comes first, is one wait of two on the socket: the first to end cancels the other.
  template <class Handler>
  void waitFor(Step::Wait wait, Handler&& handler) {
    using Socket = asio::ip::tcp::socket;
    if (wait != Step::Wait::readOrWrite)
      return socket_.async_wait(wait == Step::Wait::read ? Socket::wait_read : Socket::wait_write,
                                std::forward<Handler>(handler));
    asio::experimental::make_parallel_group(socket_.async_wait(Socket::wait_read, asio::deferred),
                                            socket_.async_wait(Socket::wait_write, asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), std::forward<Handler>(handler));
  }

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
  // Hands the socket what is kept of sealed records: true once nothing is kept, false while the socket is full.
  bool sendUnsent(boost::system::error_code& error);
  // Called by the BIO: sends what the socket takes now and keeps the rest, in order.
  int sendOrKeep(const char* data, int length);
  int receive(char* data, int length);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  bool roleSet_ = false;
  bool moreFollows_ = false;
  bool corked_ = false;
  bool receivedEnd_ = false;
  // errno of the socket call that failed last inside OpenSSL; errno itself may have changed since.
  int socketErrno_ = 0;
  // An error met after a read had already taken bytes, for the next read.
  Step pendingReadEnd_;
  // Sealed bytes the socket has not taken yet: at most about a record, as sealing stops while any are kept.
  std::vector<unsigned char> unsent_;
  std::size_t unsentFrom_ = 0;
  std::array<unsigned char, SSL3_RT_MAX_PLAIN_LENGTH> gathered_{};
};

}  // namespace jx::net
