/*
 * Carries one accepted connection through its life, from the socket handed over at accept to a
 * bounded close. An optional peek and the TLS handshake come first; after that, reads and writes
 * go through the TLS stream if the handshake succeeded, and straight to the TCP socket otherwise.
 * All of them share one closing flag, changed only on the connection's executor: once it is set,
 * new operations fail with operation_aborted. Coroutines that suspend on the socket hold a shared
 * pointer to the connection, so it outlives its callers until they finish.
 */
#include "platform/net/TcpConnection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include "platform/net/SocketInternals.h"
#include "platform/net/TlsSocketStream.h"

namespace jx::net {

namespace {
using boost::asio::ip::tcp;
// How long a closing connection may take to say goodbye and hear the peer's end.
constexpr auto kClosingTimeout = std::chrono::seconds(1);
}  // namespace

// make() fills exactly one of `plain` and `tls`, and socket() relies on that. A non-null
// `tlsContext` says that TLS is expected, while `secured` says that it is in use and picks the
// path for reads, writes and closing.
struct TcpConnection::Impl {
  Executor executor;
  std::string remoteAddress;
  std::shared_ptr<TlsServerContext> tlsContext;  // kept alive for the stream
  std::optional<tcp::socket> plain;
  std::unique_ptr<TlsSocketStream> tls;
  bool secured = false;  // the TLS handshake is done
  bool closing = false;
  ConnectionLimiter::Slot slot;  // given back when the connection goes

  // The raw TCP socket in both cases: bytes read or written here bypass TLS, as the peek and the
  // final draining need.
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
  const tcp::socket& socket() const { return tls ? tls->next_layer() : *plain; }
};

TcpConnection::TcpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpConnection::~TcpConnection() = default;

std::shared_ptr<TcpConnection> TcpConnection::make(AcceptedSocket socket, const Executor& executor) {
  auto& accepted = socket.impl();
  auto impl = std::make_unique<Impl>();
  impl->executor = executor;
  impl->remoteAddress = accepted.remoteAddress;
  impl->tlsContext = accepted.tls;
  impl->slot = std::move(accepted.slot);
  // If the move fails, this is a socket that is not open: make() still returns a connection, and
  // its first operation reports the error.
  auto moved = moveToExecutor(std::move(accepted.socket), executor);
  if (impl->tlsContext)
    impl->tls = std::make_unique<TlsSocketStream>(std::move(moved), impl->tlsContext->impl().context.native_handle());
  else
    impl->plain.emplace(std::move(moved));
  // The shared pointer must exist before the eviction handler is set, which needs a weak pointer
  // to it. The constructor is private, which rules out make_shared.
  auto connection = std::shared_ptr<TcpConnection>(new TcpConnection(std::move(impl)));
  if (auto& slot = connection->impl_->slot) {
    // A newcomer took its place: the connection ends as if cancelled.
    slot->onEvicted([weak = std::weak_ptr<TcpConnection>(connection)] {
      if (auto evicted = weak.lock()) evicted->cancel();
    });
  }
  return connection;
}

void TcpConnection::provePairing() {
  // The slot is empty when the listener has no limiter.
  if (impl_->slot) impl_->slot->prove();
}

const Executor& TcpConnection::executor() const {
  return impl_->executor;
}
const std::string& TcpConnection::remoteAddress() const {
  return impl_->remoteAddress;
}
bool TcpConnection::encrypted() const {
  return impl_->tlsContext != nullptr;
}

// Looks at raw TCP bytes, so on a TLS connection it tells something about the peer's opening only
// before handshake().
Task<Expected<std::uint8_t, std::error_code>> TcpConnection::peekFirstByte() {
  auto self = shared_from_this();
  auto& socket = impl_->socket();
  if (impl_->closing) co_return Unexpected(make_error_code(asio::error::operation_aborted));
  while (true) {
    auto [waitError] = co_await socket.async_wait(tcp::socket::wait_read, kAwaitTuple);
    if (waitError) co_return Unexpected(std::error_code(waitError));
    std::uint8_t byte = 0;
    boost::system::error_code error;
    // Without this, a receive that finds nothing would block the executor's thread.
    socket.non_blocking(true, error);
    auto count = socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, error);
    // Being reported readable does not guarantee a byte; wait again instead of failing.
    if (error == asio::error::would_block || error == asio::error::try_again) continue;
    if (error) co_return Unexpected(std::error_code(error));
    // A successful receive of zero bytes means the peer has ended its stream.
    if (count == 0) co_return Unexpected(std::error_code(boost::system::error_code(asio::error::eof)));
    co_return byte;
  }
}

Task<std::error_code> TcpConnection::handshake() {
  auto self = shared_from_this();
  // A plain connection, or one already secured, counts as success, even while closing.
  if (!impl_->tls || impl_->secured) co_return std::error_code();
  if (impl_->closing) co_return make_error_code(asio::error::operation_aborted);
  auto [error] = co_await impl_->tls->async_handshake(TlsSocketStream::Role::server, kAwaitTuple);
  // From here on readSome() and write() use the TLS stream; after a failure they would still use
  // raw TCP.
  if (!error) impl_->secured = true;
  co_return error;
}

// Allocates the full size, then trims to what came: read(4096) that gets 10 bytes returns a vector
// of 10.
Task<TcpConnection::Received> TcpConnection::read(std::size_t maxBytes) {
  Received received;
  // At least one byte of room, since a read into an empty buffer could finish without data, end or
  // error.
  received.bytes.resize(std::max<std::size_t>(maxBytes, 1));
  auto got = co_await readSome(received.bytes);
  received.bytes.resize(got.bytes);
  received.complete = got.complete;
  received.error = got.error;
  co_return received;
}

// The caller's buffer must stay valid until the task finishes, because the socket writes into it
// directly.
Task<TcpConnection::ReceivedInto> TcpConnection::readSome(std::span<std::uint8_t> into) {
  auto self = shared_from_this();
  ReceivedInto received;
  if (impl_->closing) {
    received.error = make_error_code(asio::error::operation_aborted);
    co_return received;
  }
  auto buffer = asio::buffer(into.data(), into.size());
  auto [error, count] = impl_->secured ? co_await impl_->tls->async_read_some(buffer, kAwaitTuple)
                                       : co_await impl_->socket().async_read_some(buffer, kAwaitTuple);
  received.bytes = count;
  // A TLS peer that closes without its close notification has still finished sending.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
    received.complete = true;
  else if (error)
    received.error = error;
  co_return received;
}

// Only pointers to the pieces are gathered, so their bytes must stay in place until the task
// finishes. On an error part of the message may already have been sent, and the count is not
// reported.
Task<std::error_code> TcpConnection::write(std::span<const std::span<const std::uint8_t>> pieces) {
  auto self = shared_from_this();
  if (impl_->closing) co_return make_error_code(asio::error::operation_aborted);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (auto piece : pieces)
    if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
  auto [error, count] = impl_->secured ? co_await asio::async_write(*impl_->tls, buffers, kAwaitTuple)
                                       : co_await asio::async_write(impl_->socket(), buffers, kAwaitTuple);
  co_return error;
}

// Asks the kernel about its own send queue: under TLS the figure is in sealed bytes and leaves out
// those the TLS stream still keeps.
std::optional<std::size_t> TcpConnection::unsentBytes() const {
  const auto& socket = impl_->socket();
  if (!socket.is_open()) return std::nullopt;
  int queued = 0;
  if (::ioctl(const_cast<tcp::socket&>(socket).native_handle(), TIOCOUTQ, &queued) != 0 || queued < 0)
    return std::nullopt;
  return static_cast<std::size_t>(queued);
}

void TcpConnection::cancel() {
  // Moves to the executor, so `closing` needs no lock; the captured pointer keeps the connection
  // alive until then.
  asio::dispatch(impl_->executor, [self = shared_from_this()] {
    // Only the first call starts the closing; later ones find the flag already set.
    if (std::exchange(self->impl_->closing, true)) return;
    asio::co_spawn(self->impl_->executor, closeGracefully(self), asio::detached);
  });
}

// Owning `self` by value keeps the connection, and the references below, valid until the closing
// ends.
Task<void> TcpConnection::closeGracefully(std::shared_ptr<TcpConnection> self) {
  auto& impl = *self->impl_;
  auto& socket = impl.socket();
  boost::system::error_code ignored;
  if (!socket.is_open()) co_return;
  // What is outstanding ends now; the closing itself is bounded.
  socket.cancel(ignored);
  asio::steady_timer bound(impl.executor, kClosingTimeout);
  // On expiry, closing the socket makes the pending shutdown or read fail, so the coroutine runs
  // to its end. Cancelling the timer arrives here as an error and does nothing.
  bound.async_wait([weak = std::weak_ptr(self)](boost::system::error_code error) {
    auto connection = weak.lock();
    boost::system::error_code ignored;
    if (!error && connection) {
      connection->impl_->socket().close(ignored);
      connection->impl_->slot.reset();
    }
  });
  if (impl.secured) {
    // A close notification lets the peer tell the end from a cut; the peer's own is not waited for.
    SSL_set_shutdown(impl.tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
    co_await impl.tls->async_shutdown(kAwaitTuple);
  }
  // Closing with unread bytes would reset the connection and could destroy what was sent last, so the
  // peer's remaining bytes are read and dropped until it closes too.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<std::uint8_t, 4096> scratch;
  // Reads raw TCP even under TLS, as the bytes are dropped undeciphered. The loop is skipped if
  // the timer has already closed the socket.
  while (socket.is_open()) {
    auto [error, count] = co_await socket.async_read_some(asio::buffer(scratch), kAwaitTuple);
    if (error) break;
  }
  bound.cancel();
  socket.close(ignored);
  // Gives the place back now, not when the last holder lets go of the connection.
  impl.slot.reset();
}

}  // namespace jx::net
