#include "platform/net/TcpListener.h"

#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>

#include "core/Log.h"
#include "platform/crypto/OpenSslHandles.h"
#include "platform/net/SocketInternals.h"

namespace jx::net {

namespace {

using boost::asio::ip::tcp;

// Accept errors that pass once the system has resources again.
bool isTransient(const boost::system::error_code& error) {
  namespace e = boost::asio::error;
  return error == e::no_descriptors || error == e::no_buffer_space || error == e::no_memory ||
         error == e::connection_aborted || error == std::errc::too_many_files_open_in_system;
}

// Asio opens and accepts sockets without close-on-exec: a program the application starts (a file manager that
// stays running, say) would otherwise keep the listening port, and the next run could not bind it.
void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Keep-alive probes and a bound on unacknowledged data; the options are advice, a failure to set one is not.
void setPeerTimeouts(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1;
  const int idle = static_cast<int>(kKeepAliveIdle.count());
  const int interval = static_cast<int>(kKeepAliveInterval.count());
  const int probes = kKeepAliveProbes;
  const unsigned userTimeout =
      static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(kUnacknowledgedDataTimeout).count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

// Refusals come in floods: one line a second at most says how many were refused (or gave their place to a
// newcomer) since the last, and none waits longer than that.
constexpr auto kRefusalLogInterval = std::chrono::seconds(1);

}  // namespace

std::string endpointText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

tcp::socket moveToExecutor(tcp::socket socket, const Executor& executor) {
  boost::system::error_code error;
  auto protocol = socket.local_endpoint(error).protocol();
  if (error) return tcp::socket(executor);
  auto native = socket.release(error);
  tcp::socket moved(executor);
  if (!error) moved.assign(protocol, native, error);
  if (error) ::close(native);
  return moved;
}

void requireTls13(asio::ssl::context& context) {
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_3_VERSION);
}

// TLS server context

TlsServerContext::TlsServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsServerContext::~TlsServerContext() = default;

Expected<std::shared_ptr<TlsServerContext>, std::string> TlsServerContext::make(const crypto::TlsIdentity& identity) {
  auto impl = std::make_unique<Impl>();
  SSL_CTX* context = impl->context.native_handle();
  requireTls13(impl->context);
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate(context, identity.certificate.handle().x509) != 1 ||
      SSL_CTX_use_PrivateKey(context, identity.key.handle().pkey) != 1 || SSL_CTX_check_private_key(context) != 1)
    return Unexpected(crypto::takeOpenSslError());
  return std::shared_ptr<TlsServerContext>(new TlsServerContext(std::move(impl)));
}

// Accepted socket

AcceptedSocket::AcceptedSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AcceptedSocket::AcceptedSocket(AcceptedSocket&&) noexcept = default;
AcceptedSocket& AcceptedSocket::operator=(AcceptedSocket&&) noexcept = default;
AcceptedSocket::~AcceptedSocket() = default;
const std::string& AcceptedSocket::remoteAddress() const {
  return impl_->remoteAddress;
}
bool AcceptedSocket::encrypted() const {
  return impl_->tls != nullptr;
}

// Listener

struct TcpListener::Impl {
  ListenerParameters parameters;
  std::uint16_t requestedPort = 0;

  mutable std::mutex mutex;
  bool cancelled = false;
  std::optional<Executor> queue;
  std::uint16_t port = 0;
  StateHandler stateHandler;
  ConnectionHandler connectionHandler;

  // Touched on the queue only.
  std::optional<tcp::acceptor> acceptor;
  bool ended = false;
  std::optional<std::chrono::steady_clock::time_point> lastRefusalLogged;
  std::size_t refusalsUnlogged = 0;
  // By the local port of the connections that made room.
  std::map<std::uint16_t, std::size_t> evictionsUnlogged;
  std::string lastRefused;
  std::optional<asio::steady_timer> refusalFlush;
  std::weak_ptr<TcpListener> owner;

  void noteRefusal(const std::string& remote);
  void noteEviction(std::uint16_t from);
  // Logs what was refused since the last line, now or (within a second) once the interval has passed.
  void logRefusals();
  void writeRefusals();
  // Hands one accepted connection to the owner, unless it has no place.
  void admit(tcp::socket socket, const tcp::endpoint& peer);
};

void TcpListener::Impl::noteRefusal(const std::string& remote) {
  ++refusalsUnlogged;
  lastRefused = remote;
  logRefusals();
}

void TcpListener::Impl::noteEviction(std::uint16_t from) {
  ++evictionsUnlogged[from];
  logRefusals();
}

void TcpListener::Impl::logRefusals() {
  const auto now = std::chrono::steady_clock::now();
  if (!lastRefusalLogged || now - *lastRefusalLogged >= kRefusalLogInterval) return writeRefusals();
  if (refusalFlush || !queue) return;
  refusalFlush.emplace(*queue, *lastRefusalLogged + kRefusalLogInterval);
  refusalFlush->async_wait([owner = owner](boost::system::error_code error) {
    auto self = owner.lock();
    if (error || !self) return;
    self->impl_->refusalFlush.reset();
    self->impl_->writeRefusals();
  });
}

void TcpListener::Impl::writeRefusals() {
  if (refusalsUnlogged == 0 && evictionsUnlogged.empty()) return;
  auto log = log::logger("listener");
  if (refusalsUnlogged > 0)
    log->warn("port {} refused {} connection{} (the last from {}): too many connections", port, refusalsUnlogged,
              refusalsUnlogged == 1 ? "" : "s", lastRefused);
  // Each line names the port of the connections it closed: a newcomer may take the place of one on another port.
  for (const auto& [from, count] : evictionsUnlogged)
    log->warn("port {} closed {} connection{} that had not paired to make room for newcomers on port {}", from, count,
              count == 1 ? "" : "s", port);
  lastRefusalLogged = std::chrono::steady_clock::now();
  refusalsUnlogged = 0;
  evictionsUnlogged.clear();
}

void TcpListener::Impl::admit(tcp::socket socket, const tcp::endpoint& peer) {
  boost::system::error_code ignored;
  const auto remote = endpointText(peer);
  ConnectionLimiter::Slot slot;
  if (parameters.limiter) {
    std::optional<std::uint16_t> evictedFrom;
    slot = parameters.limiter->admit(remote, port, evictedFrom);
    if (!slot) return noteRefusal(remote);  // the socket closes here
    if (evictedFrom) noteEviction(*evictedFrom);
  }
  closeOnExec(socket.native_handle());
  socket.set_option(tcp::no_delay(parameters.noDelay), ignored);
  setPeerTimeouts(socket);
  ConnectionHandler handler;
  {
    std::lock_guard lock(mutex);
    handler = connectionHandler;
  }
  if (!handler) return;
  handler(AcceptedSocket(std::make_unique<AcceptedSocket::Impl>(
      AcceptedSocket::Impl{std::move(socket), parameters.tls, remote, std::move(slot)})));
}

TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpListener::~TcpListener() = default;

std::shared_ptr<TcpListener> TcpListener::make(ListenerParameters parameters, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->parameters = std::move(parameters);
  impl->requestedPort = port;
  return std::shared_ptr<TcpListener>(new TcpListener(std::move(impl)));
}

void TcpListener::setStateHandler(StateHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->stateHandler = std::move(handler);
}

void TcpListener::setNewConnectionHandler(ConnectionHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->connectionHandler = std::move(handler);
}

std::uint16_t TcpListener::port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

void TcpListener::report(State state, std::error_code error) {
  if (impl_->ended) return;
  if (state != State::ready) impl_->ended = true;
  StateHandler handler;
  {
    std::lock_guard lock(impl_->mutex);
    handler = impl_->stateHandler;
  }
  if (handler) handler(state, error);
}

void TcpListener::start(Executor queue) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->queue = queue;
  }
  asio::post(queue, [self = shared_from_this(), queue] {
    auto& impl = *self->impl_;
    impl.owner = self;
    bool cancelled;
    {
      std::lock_guard lock(impl.mutex);
      cancelled = impl.cancelled;
    }
    if (cancelled) return self->report(State::cancelled, {});
    boost::system::error_code error;
    tcp::acceptor acceptor(queue);
    tcp::endpoint endpoint(tcp::v6(), impl.requestedPort);
    if (!impl.parameters.address.empty()) {
      endpoint = tcp::endpoint(asio::ip::make_address(impl.parameters.address, error), impl.requestedPort);
      if (!error) acceptor.open(endpoint.protocol(), error);
    } else {
      acceptor.open(endpoint.protocol(), error);
      if (error == asio::error::address_family_not_supported) {
        endpoint = tcp::endpoint(tcp::v4(), impl.requestedPort);
        error.clear();
        acceptor.open(endpoint.protocol(), error);
      } else if (!error) {
        acceptor.set_option(asio::ip::v6_only(false), error);
      }
    }
    if (!error) closeOnExec(acceptor.native_handle());
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(impl.parameters.reuseLocalAddress), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    std::uint16_t port = error ? 0 : acceptor.local_endpoint(error).port();
    if (error) return self->report(State::failed, error);
    {
      std::lock_guard lock(impl.mutex);
      impl.port = port;
    }
    impl.acceptor.emplace(std::move(acceptor));
    self->report(State::ready, {});
    asio::co_spawn(queue, self->acceptLoop(), asio::detached);
  });
}

Task<void> TcpListener::acceptLoop() {
  auto self = shared_from_this();
  auto& impl = *impl_;
  Executor queue = co_await asio::this_coro::executor;
  boost::system::error_code lastError;
  while (impl.acceptor && impl.acceptor->is_open()) {
    // The peer's address as accept gives it: a peer that reset meanwhile has none left to ask for.
    tcp::endpoint peer;
    auto [error, socket] = co_await impl.acceptor->async_accept(queue, peer, kAwaitTuple);
    if (!impl.acceptor->is_open()) break;
    if (error) {
      // Every failed accept is tried again: a listener the server counts as running never stops taking
      // connections on its own. Errors that do not pass by themselves are logged (once each) and waited on
      // longer.
      const bool transient = isTransient(error);
      if (!transient && error != lastError)
        log::logger("listener")
            ->error("port {} could not accept a connection: {}; trying again", impl.port, error.message());
      lastError = error;
      asio::steady_timer pause(queue, transient ? std::chrono::milliseconds(100) : std::chrono::seconds(1));
      co_await pause.async_wait(kAwaitTuple);
      continue;
    }
    try {
      impl.admit(std::move(socket), peer);
    } catch (const std::exception& failure) {
      // The port goes on accepting: only this connection is lost.
      log::logger("listener")->error("a connection to port {} could not be set up: {}", impl.port, failure.what());
    }
  }
  report(State::cancelled, {});
}

void TcpListener::cancel() {
  std::optional<Executor> queue;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->cancelled = true;
    queue = impl_->queue;
  }
  if (!queue) return;
  asio::post(*queue, [self = shared_from_this()] {
    auto& impl = *self->impl_;
    if (impl.acceptor && impl.acceptor->is_open()) {
      boost::system::error_code ignored;
      impl.acceptor->close(ignored);  // the accept loop ends and reports the cancellation
    } else {
      self->report(State::cancelled, {});
    }
  });
}

}  // namespace jx::net
