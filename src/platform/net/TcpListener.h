#pragma once
// TCP listening sockets, plain or with TLS: a listener that binds, reports its state and hands every
// accepted connection over, unstarted, to its owner.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "core/Executors.h"
#include "core/Expected.h"
#include "platform/crypto/Certificate.h"
#include "platform/net/ConnectionLimiter.h"

namespace jx::net {

// A TLS 1.3 server configuration holding one identity.
class TlsServerContext {
 public:
  // The error is the library's message when it does not take the identity.
  static Expected<std::shared_ptr<TlsServerContext>, std::string> make(const crypto::TlsIdentity& identity);
  ~TlsServerContext();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit TlsServerContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ListenerParameters {
  // Present: every connection speaks TLS, with this context, before anything else.
  std::shared_ptr<TlsServerContext> tls;
  bool noDelay = true;
  // Lets a restarted listener bind while old connections of its port linger; never shares a live port.
  bool reuseLocalAddress = false;
  // The local address to listen on ("127.0.0.1", "::1"); empty: every interface.
  std::string address;
  // Places for connections, shared with other listeners; a connection without a place is closed at accept.
  std::shared_ptr<ConnectionLimiter> limiter;
};

// A peer that stops acknowledging what is sent (or vanishes) is dropped by the system after this long, and
// an idle connection is probed with keep-alives so a peer that went away is noticed.
inline constexpr std::chrono::seconds kUnacknowledgedDataTimeout{30};
inline constexpr std::chrono::seconds kKeepAliveIdle{30};
inline constexpr std::chrono::seconds kKeepAliveInterval{10};
inline constexpr int kKeepAliveProbes = 3;

// A connection accepted by a listener, not yet started. Dropping it closes the connection.
class AcceptedSocket {
 public:
  struct Impl;
  explicit AcceptedSocket(std::unique_ptr<Impl> impl);
  AcceptedSocket(AcceptedSocket&&) noexcept;
  AcceptedSocket& operator=(AcceptedSocket&&) noexcept;
  ~AcceptedSocket();

  // The peer as "host:port"; an IPv4 peer of a dual-stack socket reads as IPv4, IPv6 without brackets.
  const std::string& remoteAddress() const;
  bool encrypted() const;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One listening port. Without an address it binds every interface, IPv6 and IPv4 where the system has IPv6,
// else IPv4 only.
class TcpListener : public std::enable_shared_from_this<TcpListener> {
 public:
  enum class State { ready, failed, cancelled };
  // Called on the listener's queue: ready once bound (then port() is known), failed with the error,
  // cancelled after cancel(). A failure after ready is reported too.
  using StateHandler = std::function<void(State, std::error_code)>;
  // Called on the listener's queue for each accepted connection; an exception from it is logged and ends only
  // that connection.
  using ConnectionHandler = std::function<void(AcceptedSocket)>;

  // `port` 0 picks any free port.
  static std::shared_ptr<TcpListener> make(ListenerParameters parameters, std::uint16_t port);
  ~TcpListener();

  // Both handlers are set before start().
  void setStateHandler(StateHandler handler);
  void setNewConnectionHandler(ConnectionHandler handler);
  // Binds and starts accepting on `queue` (a serial executor).
  void start(Executor queue);
  // Stops listening; safe from any thread, more than once and before start().
  void cancel();
  // The bound port; 0 until ready.
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit TcpListener(std::unique_ptr<Impl> impl);
  Task<void> acceptLoop();
  void report(State state, std::error_code error);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jx::net
