#include "platform/net/TlsSocketStream.h"

#include <openssl/err.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace jx::net {

namespace {
// Several records per socket read: one read may take in what a 64 KiB message and its framing came as.
constexpr std::size_t kReadAheadBytes = 4 * (SSL3_RT_MAX_PLAIN_LENGTH + 512);

bool setCork(int socket, bool on) {
  const int value = on ? 1 : 0;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0;
}
}  // namespace

TlsSocketStream::TlsSocketStream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  if (!ssl_) return;
  SSL_set_fd(ssl_, socket_.native_handle());
  // Buffers are kept between reads: handing them back each time a read waits cost more than the copies saved.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);
}

TlsSocketStream::~TlsSocketStream() {
  SSL_free(ssl_);
}

TlsSocketStream::Step TlsSocketStream::failed(int result) {
  const int reason = SSL_get_error(ssl_, result);
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      return Step{{}, 0, Step::Wait::read};
    case SSL_ERROR_WANT_WRITE:
      return Step{{}, 0, Step::Wait::write};
    case SSL_ERROR_ZERO_RETURN:
      return Step{asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      const int error = errno;
      if (ERR_peek_error() == 0 && error == 0) return Step{asio::ssl::error::stream_truncated};
      if (ERR_peek_error() == 0) return Step{boost::system::error_code(error, boost::system::system_category())};
      break;
    }
    default:
      break;
  }
  const unsigned long error = ERR_get_error();
  if (ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) return Step{asio::ssl::error::stream_truncated};
  if (error == 0) return Step{asio::ssl::error::stream_truncated};
  return Step{boost::system::error_code(static_cast<int>(error), asio::error::get_ssl_category())};
}

std::optional<TlsSocketStream::Step> TlsSocketStream::unusable() {
  if (!ssl_) return Step{asio::error::no_memory};
  // Once closed, the socket's number may already name another file.
  if (!socket_.is_open()) return Step{asio::error::bad_descriptor};
  ERR_clear_error();
  return std::nullopt;
}

TlsSocketStream::Step TlsSocketStream::handshakeStep(Role role) {
  if (auto step = unusable()) return *step;
  if (!std::exchange(roleSet_, true)) {
    if (role == Role::server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  errno = 0;
  const int result = SSL_do_handshake(ssl_);
  return result == 1 ? Step{} : failed(result);
}

TlsSocketStream::Step TlsSocketStream::readStep(asio::mutable_buffer buffer) {
  if (pendingReadEnd_.error) return std::exchange(pendingReadEnd_, Step{});
  if (auto step = unusable()) return *step;
  auto* const data = static_cast<unsigned char*>(buffer.data());
  std::size_t total = 0;
  while (total < buffer.size()) {
    std::size_t got = 0;
    errno = 0;
    const int result = SSL_read_ex(ssl_, data + total, buffer.size() - total, &got);
    if (result == 1) {
      total += got;
      continue;
    }
    Step end = failed(result);
    if (total == 0) return end;
    if (end.error) pendingReadEnd_ = end;
    break;
  }
  return Step{{}, total};
}

TlsSocketStream::Step TlsSocketStream::writeStep(asio::const_buffer buffer) {
  if (auto step = unusable()) return *step;
  const auto* const data = static_cast<const unsigned char*>(buffer.data());
  // The records of a large write leave as full segments rather than one small push each; the cork comes off (and
  // sends what it held) before this returns, so nothing waits on it.
  const bool corked =
      !moreFollows_ && buffer.size() > SSL3_RT_MAX_PLAIN_LENGTH && setCork(socket_.native_handle(), true);
  std::size_t total = 0;
  while (total < buffer.size()) {
    std::size_t written = 0;
    errno = 0;
    const int result = SSL_write_ex(ssl_, data + total, buffer.size() - total, &written);
    if (result == 1) {
      total += written;
      continue;
    }
    Step end = failed(result);
    // What went out is reported; the rest is tried again by the next call, from where it stopped.
    if (total == 0) {
      if (corked) setCork(socket_.native_handle(), false);
      return end;
    }
    break;
  }
  if (corked) setCork(socket_.native_handle(), false);
  return Step{{}, total};
}

void TlsSocketStream::setMoreFollows(bool more) {
  if (std::exchange(moreFollows_, more) == more || !socket_.is_open()) return;
  setCork(socket_.native_handle(), more);
}

TlsSocketStream::Step TlsSocketStream::shutdownStep() {
  if (auto step = unusable()) return *step;
  errno = 0;
  const int result = SSL_shutdown(ssl_);
  // 0: our notification is out and the peer's not yet seen, which is not waited for.
  return result >= 0 ? Step{} : failed(result);
}

}  // namespace jx::net
