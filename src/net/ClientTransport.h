#pragma once
// One viewer connection as the viewer server sees it, whatever carries it (app WebSocket, browser
// WebSocket, MJPEG stream).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/Executors.h"
#include "core/Uuid.h"

namespace jx {

// The bytes of one outgoing message, shared by every viewer it goes to.
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline SharedBytes shareBytes(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

// Order of use: the owner sets onText and onClose, calls start() once, then may send and close from any
// thread, any number of times. Sends are fire-and-forget; after the end they are silently dropped.
// onClose is called at most once (not at all when the connection is released before it ends); both
// callbacks run on the connection's queue unless a conformer says otherwise.
class ClientTransport {
 public:
  using TextHandler = std::function<void(std::string text)>;
  // No error means an orderly end.
  using CloseHandler = std::function<void(std::optional<std::error_code> error)>;

  virtual ~ClientTransport() = default;

  virtual const Uuid& id() const = 0;
  // "host:port" of the peer.
  virtual const std::string& remoteAddress() const = 0;
  virtual bool encrypted() const = 0;

  // Set before start(); not changed afterwards.
  TextHandler onText;
  CloseHandler onClose;

  // Begins the connection's work on `queue` (a serial executor); conformers already running on a
  // queue of their own ignore it.
  virtual void start(const Executor& queue) = 0;
  virtual void sendText(std::string text) = 0;
  // For what the owner sends on its own and paces itself (video frames within the viewer's window, file chunks
  // within the transfer's): unlike texts, what waits of them does not stop the peer's messages being read.
  virtual void sendBinary(SharedBytes bytes) = 0;
  virtual void close() = 0;
  // Ends the connection because this side goes away (the application quits): where the transport has a word for it
  // the peer is told so, in place of what still waits to be sent. onClose follows as for close().
  virtual void goAway() { close(); }
  // The peer proved a pairing (a code or a token): its connection keeps its place when the server is full.
  virtual void provePairing() {}
};

// A connection's end, taken once: the first path that ends the connection claims it and does the
// ending; every later path finds it taken.
class EndOnce {
 public:
  // True for the first caller only.
  bool claim() {
    std::lock_guard lock(mutex_);
    return !std::exchange(finished_, true);
  }
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }

 private:
  mutable std::mutex mutex_;
  bool finished_ = false;
};

}  // namespace jx
