#pragma once
// The system's own HTTP/1.1 server on one port, plain or (with a TLS identity) TLS 1.3 with plain-HTTP
// clients redirected: one request head per connection, handed to the owner's route handler, which answers
// with a small complete response or takes the raw connection over.

#include <chrono>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/Environment.h"
#include "core/Log.h"
#include "net/ConnectionEnd.h"
#include "net/HTTPRequest.h"
#include "net/HTTPResponse.h"
#include "net/Listener.h"
#include "net/MachineNames.h"
#include "platform/crypto/Certificate.h"
#include "platform/net/TcpConnection.h"
#include "platform/net/TcpListener.h"

namespace jx {

// Takes the connection over: it runs on the listener's queue, its request head has been consumed (bytes
// after the blank line are not passed on) and the new owner writes everything the peer receives and ends it.
using HTTPTakeOver = std::function<void(std::shared_ptr<net::TcpConnection> connection)>;

// The route handler's answer.
struct HTTPOutcome {
  std::variant<HTTPResponse, HTTPTakeOver> value;

  static HTTPOutcome respond(HTTPResponse response) { return HTTPOutcome{std::move(response)}; }
  static HTTPOutcome takeOver(HTTPTakeOver callback) { return HTTPOutcome{std::move(callback)}; }
};

// A request head as received: the bytes before the blank line that ends it, and what came after it.
struct ReceivedHead {
  std::string head;
  std::vector<std::uint8_t> rest;
};
inline constexpr std::size_t kMaxRequestHeadBytes = 65536;
// Reads until the blank line (CR LF CR LF) that ends a request head. Without one, why: eof when the peer ended its
// stream first, message_size when it sent more than kMaxRequestHeadBytes, else the read's error.
Task<Expected<ReceivedHead, std::error_code>> readRequestHead(std::shared_ptr<net::TcpConnection> connection);

// Gathers a request head from the pieces a connection reads, however the peer splits them.
class RequestHeadReader {
 public:
  // The head once its blank line has arrived (what followed it in `rest`); nothing while it has not.
  std::optional<ReceivedHead> add(std::span<const std::uint8_t> bytes);
  // More than kMaxRequestHeadBytes arrived without a blank line.
  bool tooLong() const { return buffer_.size() > kMaxRequestHeadBytes; }

 private:
  std::string buffer_;
};

class HTTPListener : public std::enable_shared_from_this<HTTPListener> {
 public:
  // Called on the listener's queue once per complete request head; returns at once.
  using Handler = std::function<HTTPOutcome(const HTTPRequest& request)>;

  struct Options {
    // From acceptance (the TLS handshake included) until the head is complete.
    Clock::Duration headerTimeout = std::chrono::seconds(10);
    // For writing the answer.
    Clock::Duration writeTimeout = std::chrono::seconds(15);
    // Places for connections, shared with the owner's other listeners; none: no limit.
    std::shared_ptr<net::ConnectionLimiter> limiter;
    // This machine's names, for the redirect of plain HTTP spoken to a TLS listener; none: the system's.
    std::function<MachineNames()> machineNames;
  };

  static constexpr std::size_t kReadBytes = 16384;
  static constexpr std::size_t kMaxHeadBytes = kMaxRequestHeadBytes;

  // `port` 0 means any free port; an identity means TLS. Opens nothing yet.
  static std::shared_ptr<HTTPListener> make(Environment& env, std::uint16_t port,
                                            std::shared_ptr<const crypto::TlsIdentity> identity, Handler handler,
                                            Options options);
  static std::shared_ptr<HTTPListener> make(Environment& env, std::uint16_t port,
                                            std::shared_ptr<const crypto::TlsIdentity> identity, Handler handler) {
    return make(env, port, std::move(identity), std::move(handler), Options());
  }
  ~HTTPListener();
  HTTPListener(const HTTPListener&) = delete;
  HTTPListener& operator=(const HTTPListener&) = delete;

  // The listener's serial queue: the listener runs there, and its connections (with the handler and taken-over
  // connections) unless the environment has I/O threads for them.
  const Executor& queue() const { return queue_; }

  // Opens the listener and returns the bound port once it is ready. Throws IdentityRejected when the
  // identity cannot be used, std::system_error with the platform's error when it fails (after logging
  // "listener failed: ..."), and with operation_canceled when stopped before it is ready.
  Task<std::uint16_t> start();
  // Stops listening; safe more than once and before start(). Accepted connections end by themselves.
  void stop();

 private:
  HTTPListener(Environment& env, std::uint16_t port, std::shared_ptr<const crypto::TlsIdentity> identity,
               Handler handler, Options options);

  static Task<void> serve(std::weak_ptr<HTTPListener> weak, std::shared_ptr<net::TcpConnection> connection);
  // A connection of the TLS listener: plain HTTP is answered here (and ends), TLS has its handshake. True when the
  // request is to be read over TLS now.
  static Task<bool> speakTls(std::weak_ptr<HTTPListener> weak, std::shared_ptr<net::TcpConnection> connection,
                             const ConnectionDeadline& deadline);
  Task<void> answer(std::shared_ptr<net::TcpConnection> connection, std::string_view head,
                    ConnectionDeadline& deadline);
  // The one line of a connection that ended without reaching a route: what follows "closed".
  void logEnd(const net::TcpConnection& connection, std::string_view ending) const;

  Environment& env_;
  const Executor queue_;
  const std::uint16_t requestedPort_;
  const std::shared_ptr<const crypto::TlsIdentity> identity_;
  const Handler handler_;
  const Options options_;
  log::LoggerPtr log_;
  ListeningPort port_;
  std::atomic<std::uint16_t> boundPort_{0};
};

}  // namespace jx
