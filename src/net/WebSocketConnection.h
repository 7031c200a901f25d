#pragma once
// One accepted WebSocket connection (plain or TLS) as a ClientTransport: whole text and binary messages
// in both directions, a bounded send queue, a normal-closure close with a deadline, one end.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/Environment.h"
#include "core/Log.h"
#include "net/ClientTransport.h"
#include "net/SendQueue.h"
#include "platform/net/TcpListener.h"
#include "platform/net/WebSocketStream.h"

namespace jx {

class WebSocketConnection final : public ClientTransport, public std::enable_shared_from_this<WebSocketConnection> {
 public:
  struct Options {
    // Bytes queued or being written beyond which the peer counts as not reading: the connection ends
    // (with no_buffer_space) instead of buffering without end.
    std::size_t maxPendingSendBytes = kMaxPendingSendBytes;
    // How long close() waits for the peer's answer to the close message.
    Clock::Duration closeTimeout = std::chrono::seconds(5);
    net::WebSocketOptions socket;
  };

  // Made by the listener for each accepted connection; does not start it.
  static std::shared_ptr<WebSocketConnection> make(Environment& env, net::AcceptedSocket socket, Options options);
  static std::shared_ptr<WebSocketConnection> make(Environment& env, net::AcceptedSocket socket) {
    return make(env, std::move(socket), Options());
  }
  ~WebSocketConnection() override;

  const Uuid& id() const override { return id_; }
  const std::string& remoteAddress() const override { return remoteAddress_; }
  bool encrypted() const override { return encrypted_; }

  // Each binary message (the file link's); the viewer server leaves it empty and binary messages are
  // dropped. Set before start().
  std::function<void(std::vector<std::uint8_t> bytes)> onBinary;

  void start(const Executor& queue) override;
  void sendText(std::string text) override;
  void sendBinary(SharedBytes bytes) override;
  // Sends a close message (1000, normal closure) after what is queued, then ends the connection when
  // the peer has answered or the close timeout has passed.
  void close() override;

  // Bytes queued or being written.
  std::size_t pendingSendBytes();

 private:
  struct Outgoing;
  WebSocketConnection(Environment& env, net::AcceptedSocket socket, Options options);

  void enqueue(Outgoing item);
  void startWriter();
  void finish(std::optional<std::error_code> error);
  static Task<void> receive(std::weak_ptr<WebSocketConnection> weak, std::shared_ptr<net::WebSocketStream> stream);
  static Task<void> send(std::weak_ptr<WebSocketConnection> weak, std::shared_ptr<net::WebSocketStream> stream);
  std::string elapsed() const;

  Clock& clock_;
  log::LoggerPtr log_;
  const Uuid id_;
  const std::string remoteAddress_;
  const bool encrypted_;
  const Clock::TimePoint arrivedAt_;
  const Options options_;
  EndOnce end_;
  const std::unique_ptr<SendQueue<Outgoing>> outgoing_;  // opened once the handshake is done

  std::mutex mutex_;                           // guards what follows; held for short steps only
  std::optional<net::AcceptedSocket> socket_;  // until start()
  std::optional<Executor> queue_;
  std::shared_ptr<net::WebSocketStream> stream_;
  std::unique_ptr<Timer> closeDeadline_;
};

}  // namespace jx
