#pragma once
// WebSocket (RFC 6455) client connections over TCP or TLS: whole messages in and out, automatic answers to
// pings, a bound on the size of an incoming message. (The server's side is framed by the system itself.)

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/Executors.h"
#include "core/Expected.h"
#include "platform/crypto/Certificate.h"
#include "platform/net/TcpListener.h"

namespace jx::net {

enum class MessageKind { text, binary };

struct WebSocketOptions {
  // A longer incoming message fails the connection (close code 1009).
  std::size_t maxMessageBytes = 1 << 20;
  // Bounds the connection, the TLS handshake, the upgrade and the closing handshake each.
  std::chrono::steady_clock::duration handshakeTimeout = std::chrono::seconds(20);
};

struct ReadResult {
  enum class Status {
    message,  // kind and bytes hold one whole message
    closed,   // the peer closed: a close message or the end of its stream
    failed,   // error tells why
  };
  Status status = Status::failed;
  MessageKind kind = MessageKind::text;
  std::vector<std::uint8_t> bytes;
  std::error_code error;
};

// One WebSocket connection. Every operation, cancel() included, runs on the stream's executor, and at
// most one read and one write-type operation (write, close, ping) are outstanding at a time.
class WebSocketStream {
 public:
  virtual ~WebSocketStream() = default;

  // Connects to host:port and opens the WebSocket at `target`. With `tls`, TLS 1.3 is spoken and the
  // server's certificate is not judged here: the caller checks peerCertificateChain() (pinning).
  static Task<Expected<std::shared_ptr<WebSocketStream>, std::error_code>> connect(Executor executor, std::string host,
                                                                                   std::uint16_t port, bool tls,
                                                                                   std::string target = "/",
                                                                                   WebSocketOptions options = {});

  virtual Task<ReadResult> read() = 0;
  virtual Task<std::error_code> write(MessageKind kind, std::span<const std::uint8_t> bytes) = 0;
  // Sends a close message with `code` and waits for the peer's answer.
  virtual Task<std::error_code> close(std::uint16_t code) = 0;
  virtual Task<std::error_code> ping() = 0;
  // Closes the socket at once; outstanding operations end with an error.
  virtual void cancel() = 0;
  // While set, the end of what is written may wait in the socket for what is written next, so that messages sent
  // back to back leave as full segments; clearing it sends what waits. Only a TLS stream does anything with it.
  virtual void setMoreFollows(bool) {}

  virtual std::size_t pongsReceived() const = 0;
  virtual bool encrypted() const = 0;
  virtual const std::string& remoteAddress() const = 0;
  // The peer's certificates over TLS, its own (the leaf) first; empty otherwise.
  virtual std::vector<crypto::Certificate> peerCertificateChain() const = 0;
};

}  // namespace jx::net
