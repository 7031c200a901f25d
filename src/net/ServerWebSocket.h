#pragma once
// The server side of a WebSocket (RFC 6455) that the system frames itself (WebSocketFrames) over an accepted
// connection, as a ClientTransport: whole text and binary messages in, text and binary messages out, pings
// answered, a silent peer pinged and in the end dropped, and every write under a deadline. The viewer's app
// WebSocket (WebSocketConnection) and the browser's (BrowserSocket) differ only in how the upgrade is answered
// and how a broken protocol ends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/Environment.h"
#include "net/SendQueue.h"
#include "net/TakenOverTransport.h"
#include "net/WebSocketFrames.h"
#include "platform/net/TcpConnection.h"

namespace jx {

class ServerWebSocket : public TakenOverTransport {
 public:
  static constexpr std::size_t kReadBytes = 65536;
  static constexpr std::uint16_t kNormalClosure = 1000;
  static constexpr std::uint16_t kGoingAway = 1001;
  static constexpr std::uint16_t kProtocolError = 1002;
  static constexpr std::uint16_t kMessageTooBig = 1009;

  struct Behaviour {
    // How the end of the conversation goes: the app WebSocket waits for the peer's answer to its close (up
    // to closeTimeout) and reports a broken protocol as an error; the browser's ends once its close frame is
    // out and reports every end as orderly.
    bool awaitsCloseAnswer = false;
    Clock::Duration closeTimeout = std::chrono::seconds(5);
    std::string_view logCategory = "websocket";
  };

  // Each binary message; without it binary messages are dropped. Set before start().
  std::function<void(std::vector<std::uint8_t> bytes)> onBinary;

  // Text messages and control frames answer the peer: past kReadPauseSendBytes of them unsent, nothing more is read
  // from it. A binary message is what the owner sends on its own and paces itself (a video frame within the
  // viewer's window, a file chunk within the transfer's): it never holds back the peer's messages.
  void sendText(std::string text) override;
  void sendBinary(SharedBytes bytes) override;
  // Sends a close frame (1000) after what is queued; the connection ends as the behaviour says.
  void close() override;
  // Sends a close frame "going away" (1001) right after the message being written, in place of the frames waiting;
  // the connection ends once it is out, without waiting for an answer.
  void goAway() override;

 protected:
  ServerWebSocket(Environment& env, std::shared_ptr<net::TcpConnection> connection, std::size_t maxPendingSendBytes,
                  Deadlines deadlines, Behaviour behaviour);

  // Reads frames from here on, beginning with `received` (bytes that came after the upgrade request). Once.
  void beginReading(std::vector<std::uint8_t> received);
  void letCallbacksGo() override;
  void sendPing() override;

 private:
  static Task<void> read(std::weak_ptr<ServerWebSocket> weak, std::shared_ptr<net::TcpConnection> connection,
                         std::vector<std::uint8_t> received);
  // False once reading must stop.
  bool handle(std::vector<WebSocketFrames::Event>& events);
  void brokeProtocol(WebSocketFrames::Failure failure);
  // Sends a close frame with `status` after what is queued. The connection ends with `endError` once it is
  // out, or, for a normal closure that awaits the answer, when the answer (or the close deadline) comes.
  void sendClose(std::uint16_t status, std::optional<std::error_code> endError);
  void peerClosed();

  const Behaviour behaviour_;
  std::atomic<bool> closeQueued_{false};
  std::atomic<bool> pongWaiting_{false};
  std::mutex closeMutex_;
  std::unique_ptr<Timer> closeDeadline_;  // guarded by closeMutex_
};

}  // namespace jx
