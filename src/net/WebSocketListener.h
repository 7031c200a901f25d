#pragma once
// A WebSocket server on one port, plain or (with a TLS identity) TLS 1.3: accepts connections, answers their
// upgrade under a deadline and hands each open one, unstarted, to its owner as a WebSocketConnection.

#include <cstdint>
#include <functional>
#include <memory>

#include "core/Environment.h"
#include "core/Log.h"
#include "net/Listener.h"
#include "net/WebSocketConnection.h"
#include "platform/crypto/Certificate.h"
#include "platform/net/TcpListener.h"

namespace jx {

class WebSocketListener : public std::enable_shared_from_this<WebSocketListener> {
 public:
  struct Options {
    WebSocketConnection::Options connection;
    // Which upgrade requests may open a connection (the others are answered 403); none lets every one in.
    WebSocketConnection::UpgradeCheck acceptsUpgrade;
    // Places for connections, shared with the owner's other listeners; none: no limit.
    std::shared_ptr<net::ConnectionLimiter> limiter;
    // Where accepted connections do their reads and writes; none: as connectionExecutor says.
    IoThreads* io = nullptr;
  };

  // `port` 0 means any free port; an identity means TLS. Opens nothing yet.
  static std::shared_ptr<WebSocketListener> make(Environment& env, std::uint16_t port,
                                                 std::shared_ptr<const crypto::TlsIdentity> identity,
                                                 Options options);
  static std::shared_ptr<WebSocketListener> make(Environment& env, std::uint16_t port,
                                                 std::shared_ptr<const crypto::TlsIdentity> identity);
  ~WebSocketListener();
  WebSocketListener(const WebSocketListener&) = delete;
  WebSocketListener& operator=(const WebSocketListener&) = delete;

  // The listener's own serial queue: its handlers run there, and owners may start connections on it.
  const Executor& queue() const { return queue_; }

  // Each new connection once its upgrade is answered; set before start(). Without it new connections are
  // dropped unstarted.
  std::function<void(std::shared_ptr<WebSocketConnection>)> onConnection;

  // Opens the listener and returns the bound port once it is ready. Throws IdentityRejected when the
  // identity cannot be used, std::system_error with the platform's error when it fails (after logging
  // "listener failed: ..."), and with operation_canceled when stopped before it is ready.
  Task<std::uint16_t> start();
  // Stops listening; safe more than once and before start(). Connections handed out are not touched.
  void stop();

 private:
  WebSocketListener(Environment& env, std::uint16_t port, std::shared_ptr<const crypto::TlsIdentity> identity,
                    Options options);
  static Task<void> open(std::weak_ptr<WebSocketListener> weak, std::shared_ptr<net::TcpConnection> connection);

  Environment& env_;
  const Executor queue_;
  const std::uint16_t requestedPort_;
  const std::shared_ptr<const crypto::TlsIdentity> identity_;
  const Options options_;
  log::LoggerPtr log_;
  ListeningPort port_;
};

}  // namespace jx
