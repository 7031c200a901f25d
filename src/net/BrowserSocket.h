#pragma once
// A browser's WebSocket taken over from the HTTPS listener after an upgrade request, framed by the system
// itself as a ClientTransport: text messages in, text and binary messages out.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/Environment.h"
#include "net/SendQueue.h"
#include "net/ServerWebSocket.h"
#include "platform/net/TcpConnection.h"

namespace jx {

class BrowserSocket final : public ServerWebSocket {
 public:
  struct Options {
    // Bytes queued or being written beyond which the browser counts as not reading: the connection ends
    // with no_buffer_space.
    std::size_t maxPendingSendBytes = kMaxPendingSendBytes;
    Deadlines deadlines{.write = kWriteTimeout, .ping = std::chrono::seconds(15)};
  };

  // `key` is the request's "sec-websocket-key", used as received. Sends nothing yet.
  static std::shared_ptr<BrowserSocket> make(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                             std::string key, Options options);
  static std::shared_ptr<BrowserSocket> make(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                             std::string key) {
    return make(env, std::move(connection), std::move(key), Options());
  }
  // Always: browsers' sockets are taken over only from the HTTPS listener.
  bool encrypted() const override { return true; }

  // Answers the upgrade ("101 Switching Protocols") and reads frames; runs on the connection's own queue,
  // so `queue` is not used.
  void start(const Executor& queue) override;

 private:
  BrowserSocket(Environment& env, std::shared_ptr<net::TcpConnection> connection, std::string key, Options options);

  const std::string key_;
};

}  // namespace jx
