#pragma once
// A stream link's connection, taken over from an HTTP listener, as a ClientTransport: each JPEG frame the
// server sends becomes one part of a never-ending "multipart/x-mixed-replace" response, and is acknowledged
// to the server in the viewer's name once the socket has sent it on, so a slow player gets fewer frames
// rather than a growing backlog.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/Environment.h"
#include "net/SendQueue.h"
#include "net/TakenOverTransport.h"
#include "platform/net/TcpConnection.h"

namespace jx {

class MJPEGConnection final : public TakenOverTransport {
 public:
  static constexpr std::string_view kBoundary = "jxframe";
  // A frame is acknowledged once at most this many bytes wait in the socket.
  static constexpr std::size_t kAckThresholdBytes = 32768;
  static constexpr Clock::Duration kFirstRecheckDelay = std::chrono::milliseconds(2);
  static constexpr Clock::Duration kLongestRecheckDelay = std::chrono::milliseconds(16);
  static constexpr std::size_t kReadBytes = 4096;

  struct Options {
    std::size_t maxPendingSendBytes = kMaxPendingSendBytes;
    Clock::Duration writeTimeout = kWriteTimeout;
  };

  // `encrypted`: the stream was requested over HTTPS. Sends nothing yet.
  static std::shared_ptr<MJPEGConnection> make(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                               bool encrypted, Options options);
  static std::shared_ptr<MJPEGConnection> make(Environment& env, std::shared_ptr<net::TcpConnection> connection,
                                               bool encrypted) {
    return make(env, std::move(connection), encrypted, Options());
  }
  bool encrypted() const override { return encrypted_; }

  // Sends the response head and watches for the player to go away; runs on the connection's own queue, so
  // `queue` is not used.
  void start(const Executor& queue) override;
  // A media player has no use for the viewer protocol.
  void sendText(std::string) override {}
  // One binary video message (frame header and payload): a JPEG frame is written as one part and then
  // acknowledged through onText; other frames are ignored.
  void sendBinary(SharedBytes bytes) override;
  // Ends the connection at once, sending nothing; onClose is called on the caller's thread.
  void close() override;

  // Refuses the stream request instead of start(): a plain-text answer with `status` (404 "Not Found", any
  // other "Forbidden"), then the end.
  void reject(int status, std::string message);

  // The response head with the first boundary line.
  static std::string responseHead();
  // The bytes around a part's JPEG: the part head, and the boundary line that closes it.
  static std::string partHead(std::size_t jpegBytes);
  static std::string partTail();

 private:
  MJPEGConnection(Environment& env, std::shared_ptr<net::TcpConnection> connection, bool encrypted, Options options);

  static Task<void> watchPlayer(std::weak_ptr<MJPEGConnection> weak, std::shared_ptr<net::TcpConnection> connection);
  static Task<void> acknowledge(std::weak_ptr<MJPEGConnection> weak, Clock& clock, std::uint64_t seq);

  Clock& clock_;
  const bool encrypted_;
};

}  // namespace jx
