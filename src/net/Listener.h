#pragma once
// What the WebSocket and HTTP listeners share: their TCP or TLS parameters and the start that waits
// until a listener is ready.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/Environment.h"
#include "core/Executors.h"
#include "core/Log.h"
#include "platform/crypto/Certificate.h"
#include "platform/net/TcpListener.h"

namespace jx {

// The TLS identity could not be loaded: an encrypted listener does not start rather than serve
// plain TCP while counted as encrypted.
class IdentityRejected : public std::runtime_error {
 public:
  explicit IdentityRejected(const std::string& message)
      : std::runtime_error("The encryption key could not be used: " + message) {}
};

// TCP with no-delay and local address reuse on `address` (empty: every interface); with an identity, TLS 1.3
// only over it. Throws IdentityRejected.
net::ListenerParameters listenerParameters(const crypto::TlsIdentity* identity, std::string address = {});

// Starts `listener` on `queue` and waits for its first decisive state: returns the bound port once it
// is ready; throws std::system_error with the platform's error when it fails first (logged as
// "listener failed: ..."), or with operation_canceled when it is cancelled first. Failures after ready
// are logged only. Resumes on the caller's executor.
Task<std::uint16_t> startListener(std::shared_ptr<net::TcpListener> listener, Executor queue, log::LoggerPtr log);

// Where a connection a listener accepted does its reads and writes: one of the environment's I/O threads, or the
// listener's own queue without them.
inline Executor connectionExecutor(Environment& env, const Executor& listenerQueue) {
  return env.io ? env.io->next() : listenerQueue;
}

// The listening port of a WebSocket or HTTP listener: opened with the identity's parameters, stopped once.
class ListeningPort {
 public:
  // Opens `port` (0: any free port) on `address` (empty: every interface) with TLS when there is an identity,
  // hands every accepted connection to `onAccept` on `queue` and returns the bound port once ready, as
  // startListener does. Throws IdentityRejected (after logging "listener failed: ...") when the identity cannot
  // be used. `limiter`: places for connections, none for no limit.
  Task<std::uint16_t> open(const crypto::TlsIdentity* identity, std::string address, std::uint16_t port,
                           Executor queue, log::LoggerPtr log, net::TcpListener::ConnectionHandler onAccept,
                           std::shared_ptr<net::ConnectionLimiter> limiter = nullptr);
  // Stops listening; safe more than once and before open(). Accepted connections are not touched.
  void close();

 private:
  std::mutex mutex_;
  std::shared_ptr<net::TcpListener> listener_;  // guarded by mutex_
};

}  // namespace jx
