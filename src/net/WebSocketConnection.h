#pragma once
// One accepted WebSocket connection (plain or TLS) as a ClientTransport: whole text and binary messages in
// both directions, a bounded send queue with a deadline on every write, a silent peer pinged and then dropped,
// a normal-closure close that waits for the peer's answer up to a deadline, one end. The listener answers the
// upgrade (accept) before anyone sees the connection.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Environment.h"
#include "net/HTTPRequest.h"
#include "net/SendQueue.h"
#include "net/ServerWebSocket.h"
#include "platform/net/TcpConnection.h"

namespace jx {

class WebSocketConnection final : public ServerWebSocket {
 public:
  struct Options {
    // Bytes queued or being written beyond which the peer counts as not reading: the connection ends
    // (with no_buffer_space) instead of buffering without end.
    std::size_t maxPendingSendBytes = kMaxPendingSendBytes;
    // How long close() waits for the peer's answer to the close message.
    Clock::Duration closeTimeout = std::chrono::seconds(5);
    // From acceptance until the upgrade is answered, the TLS handshake included.
    Clock::Duration handshakeTimeout = std::chrono::seconds(10);
    Deadlines deadlines{.write = kWriteTimeout, .ping = std::chrono::seconds(15)};
  };
  // Whether an upgrade request may open a connection; a refused one is answered 403.
  using UpgradeCheck = std::function<bool(const HTTPRequest& request)>;

  // The TLS handshake when the listener is encrypted, then the upgrade request, answered "101 Switching
  // Protocols" when it is a WebSocket upgrade (version 13) that `accepts` (when set) lets in, else with an
  // error status. Nothing when the connection ended on the way or its deadline passed. Runs on the
  // connection's queue.
  static Task<std::shared_ptr<WebSocketConnection>> accept(Environment& env,
                                                           std::shared_ptr<net::TcpConnection> connection,
                                                           Options options, UpgradeCheck accepts);

  bool encrypted() const override { return encrypted_; }

  // Reads messages; runs on the connection's own queue, so `queue` is not used.
  void start(const Executor& queue) override;

  // Bytes queued or being written.
  std::size_t pendingSendBytes() const { return sender_.pendingBytes(); }
  // Of those, what answers to the peer hold (binary messages do not count).
  std::size_t pausingSendBytes() const { return sender_.pausingBytes(); }

 private:
  WebSocketConnection(Environment& env, std::shared_ptr<net::TcpConnection> connection, Options options,
                      std::vector<std::uint8_t> received);

  const bool encrypted_;
  std::vector<std::uint8_t> received_;  // after the upgrade request, until start()
};

}  // namespace jx
