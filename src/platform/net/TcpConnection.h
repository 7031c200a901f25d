#pragma once
// One accepted TCP connection as a plain byte stream, with TLS spoken over it once its handshake is done. The
// HTTP listener and what takes its connections over (browser WebSocket, MJPEG stream) do their own protocol.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "core/Executors.h"
#include "core/Expected.h"
#include "platform/net/TcpListener.h"

namespace jx::net {

// Every operation except cancel() runs on the connection's executor, with at most one read and one write
// outstanding at a time.
class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  struct Received {
    std::vector<std::uint8_t> bytes;
    // The peer has finished sending (no error): nothing more will arrive.
    bool complete = false;
    std::error_code error;
  };

  // Takes over an accepted connection; it runs on `executor` from now on.
  static std::shared_ptr<TcpConnection> make(AcceptedSocket socket, const Executor& executor);
  ~TcpConnection();

  const Executor& executor() const;
  // "host:port" of the peer, as the accepted socket gave it.
  const std::string& remoteAddress() const;
  // The accepting listener speaks TLS; until handshake() has succeeded, reads and writes go straight to TCP.
  bool encrypted() const;

  // The first byte the peer sends, left in place for the next read or the TLS handshake. Fails with eof
  // when the peer finishes without sending anything.
  Task<Expected<std::uint8_t, std::error_code>> peekFirstByte();
  // The server side of the TLS handshake; nothing to do on a plain connection.
  Task<std::error_code> handshake();
  // At least one byte and at most `maxBytes`, or the end of the peer's stream, or an error.
  Task<Received> read(std::size_t maxBytes);
  struct ReceivedInto {
    std::size_t bytes = 0;
    bool complete = false;
    std::error_code error;
  };
  // The same into the caller's buffer; `into` stays untouched past the bytes reported.
  Task<ReceivedInto> readSome(std::span<std::uint8_t> into);
  // Writes the pieces, in order, as one message.
  Task<std::error_code> write(std::span<const std::span<const std::uint8_t>> pieces);
  Task<std::error_code> write(std::span<const std::uint8_t> bytes) {
    const std::span<const std::uint8_t> pieces[] = {bytes};
    co_return co_await write(pieces);
  }

  // The peer proved a pairing: its place is never taken by a newcomer. Any thread.
  void provePairing();

  // Bytes written to the socket that the peer has not yet acknowledged (TIOCOUTQ); nothing once closed or
  // when the system does not say.
  std::optional<std::size_t> unsentBytes() const;

  // Ends the connection: operations outstanding end with an error at once, then it closes gracefully (a TLS
  // close notification, the end of our stream, the peer's last bytes read and dropped), within a second.
  // Safe from any thread, more than once.
  void cancel();

  struct Impl;

 private:
  explicit TcpConnection(std::unique_ptr<Impl> impl);
  static Task<void> closeGracefully(std::shared_ptr<TcpConnection> self);
  std::unique_ptr<Impl> impl_;
};

}  // namespace jx::net
