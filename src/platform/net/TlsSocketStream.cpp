#include "platform/net/TlsSocketStream.h"

#include <openssl/bio.h>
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

bool wouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}
}  // namespace

// The socket as OpenSSL sees it: reads that ask to be retried when nothing has arrived, writes that always take
// everything (what the socket does not take is kept by the stream).
struct TlsSocketBio {
  static TlsSocketStream& stream(BIO* bio) { return *static_cast<TlsSocketStream*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    return stream(bio).sendOrKeep(data, length);
  }
  static int read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    const int got = stream(bio).receive(data, length);
    if (got < 0 && wouldBlock(stream(bio).socketErrno_)) BIO_set_retry_read(bio);
    return got;
  }
  static long control(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return stream(bio).receivedEnd_ ? 1 : 0;
      default:
        return 0;
    }
  }
  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* method() {
    static BIO_METHOD* const kMethod = [] {
      BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "jx socket");
      BIO_meth_set_write(method, &write);
      BIO_meth_set_read(method, &read);
      BIO_meth_set_ctrl(method, &control);
      BIO_meth_set_create(method, &create);
      return method;
    }();
    return kMethod;
  }
};

TlsSocketStream::TlsSocketStream(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
  if (!ssl_) return;
  BIO* bio = BIO_new(TlsSocketBio::method());
  if (!bio) {
    SSL_free(std::exchange(ssl_, nullptr));
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // One record per SSL_write, so sealing stops as soon as the socket is full. Buffers are kept between reads:
  // handing them back each time a read waits cost more than the copies saved.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAheadBytes);
}

TlsSocketStream::~TlsSocketStream() {
  SSL_free(ssl_);
}

int TlsSocketStream::sendOrKeep(const char* data, int length) {
  const auto size = static_cast<std::size_t>(length);
  std::size_t sent = 0;
  if (unsent_.empty()) {
    while (sent < size) {
      const ssize_t result = ::send(socket_.native_handle(), data + sent, size - sent, MSG_NOSIGNAL);
      if (result >= 0) {
        sent += static_cast<std::size_t>(result);
        continue;
      }
      if (errno == EINTR) continue;
      if (wouldBlock(errno)) break;
      socketErrno_ = errno;
      return -1;
    }
  }
  unsent_.insert(unsent_.end(), data + sent, data + size);
  return length;
}

int TlsSocketStream::receive(char* data, int length) {
  while (true) {
    const ssize_t result = ::recv(socket_.native_handle(), data, static_cast<std::size_t>(length), 0);
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) socketErrno_ = errno;
    if (result == 0) receivedEnd_ = true;
    return static_cast<int>(result);
  }
}

bool TlsSocketStream::sendUnsent(boost::system::error_code& error) {
  while (unsentFrom_ < unsent_.size()) {
    const ssize_t result =
        ::send(socket_.native_handle(), unsent_.data() + unsentFrom_, unsent_.size() - unsentFrom_, MSG_NOSIGNAL);
    if (result >= 0) {
      unsentFrom_ += static_cast<std::size_t>(result);
      continue;
    }
    if (errno == EINTR) continue;
    if (wouldBlock(errno)) return false;
    error = boost::system::error_code(errno, boost::system::system_category());
    return false;
  }
  unsent_.clear();
  unsentFrom_ = 0;
  return true;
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
      const int error = std::exchange(socketErrno_, 0);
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
  socketErrno_ = 0;
  return std::nullopt;
}

TlsSocketStream::Step TlsSocketStream::handshakeStep(Role role) {
  if (auto step = unusable()) return *step;
  boost::system::error_code error;
  // The peer answers only once our last flight has reached it.
  if (!sendUnsent(error)) return error ? Step{error} : Step{{}, 0, Step::Wait::write};
  if (!std::exchange(roleSet_, true)) {
    if (role == Role::server)
      SSL_set_accept_state(ssl_);
    else
      SSL_set_connect_state(ssl_);
  }
  const int result = SSL_do_handshake(ssl_);
  Step step = result == 1 ? Step{} : failed(result);
  if (!step.error && !sendUnsent(error)) return error ? Step{error} : Step{{}, 0, Step::Wait::write};
  return step;
}

TlsSocketStream::Step TlsSocketStream::readStep(asio::mutable_buffer buffer) {
  if (pendingReadEnd_.error) return std::exchange(pendingReadEnd_, Step{});
  if (auto step = unusable()) return *step;
  // Kept bytes of any operation (a write waiting for room or cancelled, a key update's answer) leave as room allows.
  boost::system::error_code sendError;
  sendUnsent(sendError);
  auto* const data = static_cast<unsigned char*>(buffer.data());
  std::size_t total = 0;
  while (total < buffer.size()) {
    std::size_t got = 0;
    const int result = SSL_read_ex(ssl_, data + total, buffer.size() - total, &got);
    if (result == 1) {
      total += got;
      continue;
    }
    Step end = failed(result);
    if (total == 0) {
      // Data ends the wait; while bytes are kept, so does room for them, as no write may be under way to send them.
      if (end.wait == Step::Wait::read && !unsent_.empty() && !sendError) end.wait = Step::Wait::readOrWrite;
      return end;
    }
    if (end.error) pendingReadEnd_ = end;
    break;
  }
  return Step{{}, total};
}

std::optional<TlsSocketStream::Step> TlsSocketStream::beginWrite(std::size_t size, std::size_t written) {
  if (auto step = unusable()) return Step{step->error, written};
  boost::system::error_code error;
  // Sealed bytes, of this write or of one cancelled before it, leave before anything new is sealed.
  if (!sendUnsent(error)) return error ? Step{error, written} : Step{{}, written, Step::Wait::write};
  if (written > 0 || size == 0) return Step{{}, written};
  // The records of a large write leave as full segments rather than one small push each; the cork comes off (and
  // sends what it held) before the write completes or waits, so nothing waits on it.
  corked_ = !moreFollows_ && size > SSL3_RT_MAX_PLAIN_LENGTH && setCork(socket_.native_handle(), true);
  return std::nullopt;
}

std::optional<TlsSocketStream::Step> TlsSocketStream::writeRecord(asio::const_buffer record, std::size_t& written) {
  std::size_t sealed = 0;
  const int result = SSL_write_ex(ssl_, record.data(), record.size(), &sealed);
  if (result == 1) {
    written += sealed;
    return std::nullopt;
  }
  return failed(result);
}

TlsSocketStream::Step TlsSocketStream::endWrite(Step result, std::size_t written) {
  if (std::exchange(corked_, false)) setCork(socket_.native_handle(), false);
  result.bytes = written;
  if (result.error || !unsent_.empty()) return result.error ? result : Step{{}, written, Step::Wait::write};
  // Sealing needs no reading in TLS 1.3; should OpenSSL ask for the socket anyway, what was sealed is the answer.
  if (result.wait != Step::Wait::none && written > 0) return Step{{}, written};
  return result;
}

void TlsSocketStream::setMoreFollows(bool more) {
  if (std::exchange(moreFollows_, more) == more || !socket_.is_open()) return;
  setCork(socket_.native_handle(), more);
}

TlsSocketStream::Step TlsSocketStream::shutdownStep() {
  if (auto step = unusable()) return *step;
  boost::system::error_code error;
  if (!sendUnsent(error)) return error ? Step{error} : Step{{}, 0, Step::Wait::write};
  if (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) return Step{};
  const int result = SSL_shutdown(ssl_);
  // 0: our notification is out and the peer's not yet seen, which is not waited for.
  if (result < 0) return failed(result);
  if (!sendUnsent(error)) return error ? Step{error} : Step{{}, 0, Step::Wait::write};
  return Step{};
}

}  // namespace jx::net
